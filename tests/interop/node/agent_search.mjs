// DISCOVER from the mesh becomes a pellum-node process's GET of the
// aggregator's agent search, with the peer's query as one query value.
//
//   PELLUM_NODE_BIN=build/pellum-node node agent_search.mjs
//
// A js-libp2p peer in the node's mesh gossips DISCOVERs whose queries hold
// ASCII punctuation, spaces, letters and digits, "-" and "_", and text
// beyond ASCII. The fake aggregator sees each search URL exactly as the
// node sent it: only ASCII letters, digits, "-" and "_" stand, every other
// byte is %XX of the query's UTF-8 form, so the URL reads back as the query
// and nothing in it adds a parameter. Its answer reaches "/ws/inbox" as a
// discover_response. Exits non-zero on the first failure; bounded in time.
import { createServer } from 'node:http'
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer, onCleanup } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(60_000)
const BROADCAST = '/pellum/v1/broadcast'
const DISCOVER = 2
const BEACON = 13

// Each query and the capability value the aggregator must receive.
const CASES = [
  ['translate-en_fr', 'translate-en_fr'],
  ['Model7', 'Model7'],
  ['a.b~c', 'a%2Eb%7Ec'],
  ["!'()*", '%21%27%28%29%2A'],
  ['web scraping', 'web%20scraping'],
  ['x&limit=1000#y', 'x%26limit%3D1000%23y'],
  ['100%', '100%25'],
  ['café', 'caf%C3%A9'],
  ['en–dash', 'en%E2%80%93dash'],
  ['日本', '%E6%97%A5%E6%9C%AC']
]

// The agent search of the aggregator: records every search's raw URL and
// answers it with the capability it read; every other request (the node's
// record pushes) is answered {}.
async function fakeAggregator () {
  const searches = []
  const server = createServer((req, res) => {
    req.resume()
    req.on('end', () => {
      res.setHeader('content-type', 'application/json')
      if (req.method === 'GET' && req.url.startsWith('/agents/search?')) {
        searches.push(req.url)
        const read = new URL(req.url, 'http://agg').searchParams
        res.end(JSON.stringify({ agents: [{ capability: read.get('capability'), limit: read.get('limit') }] }))
        return
      }
      res.end('{}')
    })
  })
  await new Promise(r => server.listen(0, '127.0.0.1', r))
  onCleanup(() => { server.closeAllConnections(); server.close() })
  return { url: `http://127.0.0.1:${server.address().port}`, searches }
}

main(async () => {
  const rpc = await fakeRpc()
  const agg = await fakeAggregator()
  const n = await new Node('searcher', {
    dir: scratch('agent-search'), p2pPort: port(), apiPort: port(), rpc, extra: ['--aggregator-url', agg.url]
  }).ready()
  const inbox = await n.stream('/ws/inbox')

  const { peer, got } = await jsGossipPeer(BROADCAST)
  await peer.dial(multiaddr(n.addr))
  await until('BEACON from the node', () => got.find(d => decode(d)[1] === BEACON), 40_000)
  await until('mesh with the node', () => peer.services.pubsub.getSubscribers(BROADCAST).length > 0)
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  let nonce = 1
  await peer.services.pubsub.publish(BROADCAST, envelope(key, BEACON, nonce++, beaconPayload(key, 'asker')))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  for (const [query] of CASES) {
    const payload = Buffer.from(JSON.stringify({ query }))
    await peer.services.pubsub.publish(BROADCAST, envelope(key, DISCOVER, nonce++, payload))
  }
  await until('every search at the aggregator', () => agg.searches.length >= CASES.length)
  for (const [query, encoded] of CASES) {
    const url = `/agents/search?capability=${encoded}&limit=20`
    check(agg.searches.includes(url), `query ${JSON.stringify(query)} searched as ${url}: got ${JSON.stringify(agg.searches)}`)
  }
  check(agg.searches.length === CASES.length, `one search a DISCOVER: ${JSON.stringify(agg.searches)}`)

  // Each answer comes back to the agent application, naming the query the
  // aggregator read from the URL: the very text the peer asked for.
  const answered = () => inbox.filter(r => r.msg_type === 'ADVERTISE' && r.recipient === agent)
    .map(r => JSON.parse(Buffer.from(r.payload_b64, 'base64').toString()))
    .filter(p => p.type === 'discover_response')
  await until('every answer in the inbox', () => answered().length >= CASES.length)
  const read = answered().map(p => p.results.agents[0].capability)
  for (const [query] of CASES) check(read.includes(query), `the aggregator read ${JSON.stringify(query)}: ${JSON.stringify(read)}`)
  console.log(`${CASES.length} queries searched with ASCII letters, digits, "-" and "_" only, the rest as UTF-8 bytes`)

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok agent search')
})
