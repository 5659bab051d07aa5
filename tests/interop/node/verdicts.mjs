// The node's gossip verdicts as a js-libp2p mesh sees them.
//
//   PELLUM_NODE_BIN=build/pellum-node node verdicts.mjs
//
// Two js peers, each connected to the node only: the publisher sends forged,
// skewed and unknown-sender envelopes, then a valid one. The node takes only
// the valid one, carries on every envelope whose signature verifies under its
// sender (skewed and unknown-sender ones included, since the next hop judges
// those for itself) and holds nothing inside an envelope against the
// publisher, which stays in the node's mesh and keeps being heard.
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const BROADCAST = '/pellum/v1/broadcast'

main(async () => {
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch('verdicts'), p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')
  const publisher = await jsGossipPeer(BROADCAST)
  const observer = await jsGossipPeer(BROADCAST)
  for (const p of [publisher, observer]) await p.peer.dial(multiaddr(n.addr))
  const inMesh = p => p.peer.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(n.peerId)
  await until('both peers in a mesh with the node', () => inMesh(publisher) && inMesh(observer), 40_000)

  const known = ed25519.utils.randomSecretKey()
  const stranger = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(known))
  const pub = bytes => publisher.peer.services.pubsub.publish(BROADCAST, bytes)
  await pub(envelope(known, 13, 1, beaconPayload(known, 'js')))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // Enough bad envelopes that an invalid-message penalty for each would
  // take the publisher below the graylist threshold many times over.
  const body = i => Buffer.from(`{"i":${i}}`)
  const forged = [], skewed = [], unknown = []
  for (let i = 0; i < 6; i++) {
    forged.push(envelope(known, 1, 10 + i, body(i), { forge: true }))
    skewed.push(envelope(known, 1, 20 + i, body(i), { skewSecs: i % 2 ? 120 : -120 }))
    unknown.push(envelope(stranger, 1, 30 + i, body(i)))
  }
  for (const bytes of [...forged, ...skewed, ...unknown]) await pub(bytes)
  const valid = envelope(known, 1, 40, Buffer.from('{"capabilities":["js"]}'))
  await pub(valid)

  await until('the valid envelope in the node inbox',
    () => inbox.find(r => r.msg_type === 'ADVERTISE' && r.sender === agent), 20_000)
  await until('the valid envelope carried on to the other peer', () => observer.has(valid))
  await until('skewed and unknown-sender envelopes carried on',
    () => [...skewed, ...unknown].every(b => observer.has(b)))
  check(!forged.some(b => observer.has(b)), 'forged envelopes stop at the node')
  const mine = inbox.filter(r => r.sender === agent || r.sender === hex(ed25519.getPublicKey(stranger)))
  check(mine.length === 2 && mine.filter(r => r.msg_type === 'ADVERTISE').length === 1,
    `the node took the BEACON and the valid envelope only: ${JSON.stringify(mine)}`)

  // Several heartbeats later the publisher is still in the node's mesh (a
  // pruned peer would hear of it) and still heard.
  await new Promise(r => setTimeout(r, 3000))
  check(inMesh(publisher), 'the publisher stays in the node mesh')
  const later = envelope(known, 1, 41, Buffer.from('{"later":true}'))
  await pub(later)
  await until('a later envelope from the publisher carried on', () => observer.has(later))

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok verdicts')
})
