// Large DELIVER contents through the aggregator's blob store, between two
// pellum-node processes on loopback.
//
//   PELLUM_NODE_BIN=build/pellum-node node blobs.mjs
//
// A, configured with a fake aggregator, sends B a DELIVER of 49153 bytes:
// the store receives them signed by A's key (body followed by the 8
// little-endian bytes of "X-Pellum-Timestamp"), and B's "/ws/inbox" shows a
// DELIVER that names "agg://<cid>", its size and content type, whose blob
// holds exactly the bytes sent. A DELIVER of 49152 bytes goes inline.
// Exits non-zero on the first failure; bounded in time.
import { createServer } from 'node:http'
import { createHash, randomBytes } from 'node:crypto'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from './lib.mjs'

bound(100_000)

// The blob store of the aggregator: POST /blobs checks the signature and
// answers 201 {"cid"}; GET /blobs/{cid} serves the bytes. Every other
// request of the node (its record pushes) is answered 200.
async function fakeAggregator () {
  const blobs = new Map()
  const uploads = []
  const server = createServer((req, res) => {
    const parts = []
    req.on('data', d => parts.push(d))
    req.on('end', () => {
      const body = Buffer.concat(parts)
      if (req.method === 'POST' && req.url === '/blobs') {
        const ts = req.headers['x-pellum-timestamp']
        const signer = req.headers['x-pellum-signer']
        const signed = Buffer.concat([body, Buffer.alloc(8)])
        signed.writeBigUInt64LE(BigInt(ts), body.length)
        const ok = /^[0-9a-f]{128}$/.test(req.headers['x-pellum-signature'] ?? '') &&
          ed25519.verify(Buffer.from(req.headers['x-pellum-signature'], 'hex'), signed, Buffer.from(signer, 'hex'))
        uploads.push({ headers: req.headers, size: body.length, ok })
        if (!ok) { res.statusCode = 401; res.end('bad signature'); return }
        const cid = createHash('sha256').update(body).digest('hex')
        blobs.set(cid, body)
        res.statusCode = 201
        res.setHeader('content-type', 'application/json')
        res.end(JSON.stringify({ cid }))
        return
      }
      const m = req.method === 'GET' && req.url.match(/^\/blobs\/([0-9a-f]{64})$/)
      if (m && blobs.has(m[1])) { res.end(blobs.get(m[1])); return }
      res.setHeader('content-type', 'application/json')
      res.end('{}')
    })
  })
  await new Promise(r => server.listen(0, '127.0.0.1', r))
  onCleanup(() => { server.closeAllConnections(); server.close() })
  return { url: `http://127.0.0.1:${server.address().port}`, blobs, uploads }
}

function start (name, rpc, opts = {}) {
  return new Node(name, { dir: scratch(name), p2pPort: port(), apiPort: port(), rpc, ...opts })
}

main(async () => {
  const rpc = await fakeRpc()
  const agg = await fakeAggregator()
  const a = await start('alpha', rpc, { extra: ['--aggregator-url', agg.url] }).ready()
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  for (const [x, y] of [[a, b], [b, a]]) {
    await x.line(new RegExp(`BEACON: registered agent ${y.agentId} \\(peer ${y.peerId}\\)`), 40_000)
  }
  const inbox = await b.stream('/ws/inbox')

  const send = async (conv, bytes) => {
    const sent = await a.post('/envelopes/send', {
      msg_type: 'DELIVER', recipient: b.agentId, conversation_id: conv, payload_b64: bytes.toString('base64')
    })
    check(sent.status === 200, `DELIVER answered 200: ${sent.status} ${sent.body}`)
    return until(`DELIVER ${conv} in B's inbox`, () => inbox.find(r => r.msg_type === 'DELIVER' && r.conversation_id === conv))
  }

  const big = randomBytes(49153)
  const offloaded = (await send('22'.repeat(16), big)).deliver
  check(offloaded && offloaded.inline_b64 === null, `no inline bytes: ${JSON.stringify(offloaded)}`)
  check(/^agg:\/\/[0-9a-f]{64}$/.test(offloaded.payload_uri ?? ''), `an agg:// URI: ${offloaded.payload_uri}`)
  check(offloaded.payload_size === 49153, `size 49153: ${offloaded.payload_size}`)
  check(offloaded.content_type === 'application/octet-stream', `content type: ${offloaded.content_type}`)
  const blob = agg.blobs.get(offloaded.payload_uri.slice('agg://'.length))
  check(blob && blob.equals(big), 'the blob holds the bytes sent')
  check(agg.uploads.length === 1 && agg.uploads[0].ok, 'one signed upload')
  const h = agg.uploads[0].headers
  check(h['x-pellum-agent-id'] === a.agentId && h['x-pellum-signer'] === a.agentId, 'signed as A')
  check(h['content-type'] === 'application/octet-stream', `upload content type: ${h['content-type']}`)
  check(/^[1-9][0-9]*$/.test(h['x-pellum-timestamp']), `timestamp: ${h['x-pellum-timestamp']}`)

  const edge = randomBytes(49152)
  const inline = (await send('33'.repeat(16), edge)).deliver
  check(inline && inline.payload_uri === null, `no URI at the threshold: ${JSON.stringify(inline)}`)
  check(Buffer.from(inline.inline_b64, 'base64').equals(edge), 'the inline bytes are the ones sent')
  check(agg.uploads.length === 1, 'nothing uploaded at the threshold')
  console.log('ok blobs')
})
