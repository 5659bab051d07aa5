// A js-libp2p peer that publishes on the node's topic without subscribing
// to it (a client that only sends).
//
//   PELLUM_NODE_BIN=build/pellum-node node publisher.mjs
//
// It shares no topic with the node, so only its messages hold the
// connection: for 25 s, well past the grace a new connection gets (10 s),
// it publishes an envelope every 1.5 s, and the node takes every one of them
// over the connection it first opened. Once it falls silent, the node lets
// the connection go like any other idle one.
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, onCleanup, sleep } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const BROADCAST = '/pellum/v1/broadcast'
const SPAN_MS = 25_000
const EVERY_MS = 1_500

main(async () => {
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch('publisher'), p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')

  const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true }) }
  }))
  onCleanup(() => peer.stop())
  await peer.dial(multiaddr(n.addr))
  const toNode = () => peer.getConnections().filter(c => c.remotePeer.toString() === n.peerId && c.status === 'open')
  await until('the node subscribed, as the publisher sees it',
    () => peer.services.pubsub.getSubscribers(BROADCAST).map(String).includes(n.peerId), 20_000)
  check(peer.services.pubsub.getTopics().length === 0, 'the publisher subscribes to nothing')
  const [conn] = toNode()
  check(conn, 'connected to the node')
  const opened = Date.now()

  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  const pub = bytes => peer.services.pubsub.publish(BROADCAST, bytes)
  // Its stream to the node opens a moment after the connection: until then a
  // publish reaches nobody.
  const beacon = envelope(key, 13, 1, beaconPayload(key, 'publisher'))
  await until('a BEACON sent to the node', async () =>
    (await pub(beacon)).recipients.map(String).includes(n.peerId), 20_000)
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  const sent = []
  for (let nonce = 2; Date.now() - opened < SPAN_MS; nonce++) {
    await sleep(EVERY_MS)
    const body = `{"capabilities":["publisher"],"n":${nonce}}`
    sent.push(body)
    await pub(envelope(key, 1, nonce, Buffer.from(body))).catch(() => {})
  }
  const last = Date.now()
  const taken = () => inbox.filter(r => r.sender === agent && r.msg_type === 'ADVERTISE')
  await until(`all ${sent.length} envelopes in the node inbox`, () => taken().length === sent.length, 10_000)
    .catch(() => { throw new Error(`${taken().length} of ${sent.length} envelopes taken`) })
  const lived = Date.now() - opened
  check(conn.status === 'open' && toNode().length === 1 && toNode()[0].id === conn.id,
    `the first connection carried them all (${conn.status} after ${lived} ms)`)

  // Silent now: the node closes the connection once the grace is over.
  await until('the silent publisher let go', () => toNode().length === 0, 20_000)
  const silent = Date.now() - last

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok publisher: ${sent.length} of ${sent.length} envelopes, connection open ${lived} ms, closed ${silent} ms after the last`)
})
