// A default js-libp2p gossipsub peer that keeps the node outside its mesh.
//
//   PELLUM_NODE_BIN=build/pellum-node node foreign_ids.mjs outside|relay
//
// The peer's mesh is full at no peers at all (D = 0), so the two reach each
// other by flood publishing and by gossip: each advertises in IHAVE what it
// holds, in its own message ids. The js peer names a message by its key's
// protobuf bytes and the sequence number, the node by the author's peer id
// bytes and the sequence number: the same message under two names. For 40 s
// the peer publishes an envelope every 500 ms and the node (through its API)
// one every 2 s.
//   outside  the node takes at least 95% of the peer's envelopes, the peer
//            gets at least 90% of the node's, and the peer's score of the
//            node never drops below 0 (sampled every 100 ms).
//   relay    5 s in, the peer relays 3 envelopes with forged signatures (it
//            cannot judge them; the node can): the node scores it below its
//            graylist for a while and hears nothing from it. Once the
//            penalty has decayed, the node takes its envelopes again: at
//            least 95% of those of the last 15 s. The peer's score of the
//            node stays at 0 or above throughout.
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, b64, onCleanup, sleep } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const BROADCAST = '/pellum/v1/broadcast'
const which = process.argv[2] ?? 'outside'
const SPAN_MS = 40_000
const PEER_EVERY_MS = 500
const NODE_EVERY_MS = 2_000

main(async () => {
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch(`foreign-ids-${which}`), p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')

  // gossipsub's defaults but for the mesh degree: the message id function
  // is js-libp2p's own.
  const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    services: {
      identify: identify(),
      pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true, D: 0, Dlo: 0, Dhi: 0, Dout: 0, Dscore: 0 })
    }
  }))
  onCleanup(() => peer.stop())
  const ps = peer.services.pubsub
  const fromNode = []
  ps.addEventListener('gossipsub:message', e => {
    if (e.detail.msg.topic !== BROADCAST) return
    try {
      const f = decode(Buffer.from(e.detail.msg.data))
      if (f[1] === 1 && hex(f[2]) === n.agentId) fromNode.push(Buffer.from(f[10]).toString())
    } catch {}
  })
  ps.subscribe(BROADCAST)
  await peer.dial(multiaddr(n.addr))
  await until('the node subscribed, as the peer sees it',
    () => ps.getSubscribers(BROADCAST).map(String).includes(n.peerId), 20_000)

  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  const pub = bytes => ps.publish(BROADCAST, bytes)
  // Its stream to the node opens a moment after the connection: until then
  // a publish reaches nobody.
  const beacon = envelope(key, 13, 1, beaconPayload(key, 'js'))
  await until('a BEACON sent to the node', async () =>
    (await pub(beacon)).recipients.map(String).includes(n.peerId), 20_000)
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // The peer's score of the node, from now to the end.
  let lowest = Infinity
  let lowestAt = 0
  const started = Date.now()
  const sampler = setInterval(() => {
    const s = ps.getScore(n.peerId)
    if (s < lowest) { lowest = s; lowestAt = Date.now() - started }
  }, 100)
  onCleanup(() => clearInterval(sampler))

  const sent = []  // [ms since start, body]
  const nodeSent = []
  let nonce = 2
  const forgedAt = 5_000
  let forged = false
  const peerLoop = (async () => {
    while (Date.now() - started < SPAN_MS) {
      if (which === 'relay' && !forged && Date.now() - started >= forgedAt) {
        forged = true
        for (let i = 0; i < 3; i++) await pub(envelope(key, 1, nonce++, Buffer.from(`{"forged":${i}}`), { forge: true })).catch(() => {})
      }
      const body = `{"capabilities":["js"],"n":${nonce}}`
      sent.push([Date.now() - started, body])
      await pub(envelope(key, 1, nonce++, Buffer.from(body))).catch(() => {})
      await sleep(PEER_EVERY_MS)
    }
  })()
  const nodeLoop = (async () => {
    for (let i = 0; Date.now() - started < SPAN_MS; i++) {
      const body = `{"capabilities":["node"],"i":${i}}`
      const r = await n.post('/envelopes/send', {
        msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64(body)
      })
      check(r.status === 200, `send answered 200: ${r.status} ${r.body}`)
      nodeSent.push(body)
      await sleep(NODE_EVERY_MS)
    }
  })()
  await Promise.all([peerLoop, nodeLoop])
  await sleep(2_000)  // what is on its way
  clearInterval(sampler)

  const takenBodies = new Set(inbox.filter(r => r.sender === agent && r.msg_type === 'ADVERTISE')
    .map(r => Buffer.from(r.payload_b64 ?? '', 'base64').toString()))
  const judged = which === 'relay' ? sent.filter(([at]) => at >= SPAN_MS - 15_000) : sent
  const taken = judged.filter(([, body]) => takenBodies.has(body)).length
  const got = nodeSent.filter(b => fromNode.includes(b)).length
  const summary = `node took ${taken} of ${judged.length} peer envelopes${which === 'relay' ? ' of the last 15 s' : ''} ` +
    `(${takenBodies.size} of ${sent.length} in all), peer got ${got} of ${nodeSent.length} node envelopes, ` +
    `peer's lowest score of the node ${lowest} at ${lowestAt} ms`
  console.log(summary)
  check(taken >= 0.95 * judged.length, `the node takes the peer's envelopes: ${summary}`)
  if (which === 'outside') check(got >= 0.9 * nodeSent.length, `the peer gets the node's envelopes: ${summary}`)
  check(lowest >= 0, `the peer never scores the node down: ${summary}`)
  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok foreign_ids ${which}`)
})
