// A js-libp2p peer against a real pellum-node.
//
//   PELLUM_NODE_BIN=build/pellum-node node jspeer.mjs
//
// The peer joins "/pellum/v1/broadcast", receives the node's BEACON and
// checks its signature and payload. Then it sends hand-built envelopes by
// gossip and over "/pellum/bilateral/1.0.0": valid, forged signature,
// replayed nonce, wrong clock, oversized, garbage. Only the valid ones reach
// the node's "/ws/inbox", each once; every bilateral request is answered "ACK".
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { keccak_256 } from '@noble/hashes/sha3.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, bilateral, jsGossipPeer } from './lib.mjs'
import { signingBytes, envelope, beaconPayload } from './envelopes.mjs'

bound(90_000)
const BROADCAST = '/pellum/v1/broadcast'

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('js')
  const n = await new Node('alpha', { dir, p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')

  const { peer, got } = await jsGossipPeer(BROADCAST)
  await peer.dial(multiaddr(n.addr))

  // The node's BEACON, checked as any receiver checks it.
  const raw = await until('BEACON from the node', () => got.find(d => decode(d)[1] === 13), 40_000)
  const f = decode(raw)
  const b = { version: f[0], type: f[1], sender: Buffer.from(f[2]), recipient: Buffer.from(f[3]), timestamp: f[4],
    slot: f[5], nonce: f[6], conv: Buffer.from(f[7]), payloadHash: Buffer.from(f[8]), payloadLen: f[9],
    payload: Buffer.from(f[10]), signature: Buffer.from(f[11]) }
  check(hex(b.sender) === n.agentId, 'BEACON sender is the node agent id')
  check(ed25519.verify(b.signature, signingBytes(b), b.sender), 'BEACON signature verifies')
  check(Buffer.compare(Buffer.from(keccak_256(b.payload)), b.payloadHash) === 0, 'payload hash')
  check(hex(b.payload.subarray(0, 32)) === n.agentId && hex(b.payload.subarray(32, 64)) === n.agentId, 'payload keys')
  check(b.payload.subarray(64).toString() === 'alpha', 'payload name')

  // Hand-built envelopes by gossip.
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  await until('mesh with the node', () => peer.services.pubsub.getSubscribers(BROADCAST).length > 0)
  const pub = bytes => peer.services.pubsub.publish(BROADCAST, bytes)
  await pub(envelope(key, 13, 1, beaconPayload(key, 'js')))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))
  const valid = envelope(key, 1, 2, Buffer.from('{"capabilities":["js"]}'))
  for (const bytes of [
    valid,
    valid,  // replayed
    envelope(key, 1, 3, Buffer.from('{}'), { forge: true }),
    envelope(key, 1, 4, Buffer.from('{}'), { skewSecs: -120 }),
    Buffer.from([0xff, 0x00, 0x01]),
    Buffer.concat([envelope(key, 1, 5, Buffer.alloc(65540))])
  ]) await pub(bytes).catch(() => {})

  // Bilateral: every request gets "ACK", only the valid one gets through.
  const good = envelope(key, 3, 6, Buffer.alloc(16))
  for (const bytes of [good, good, envelope(key, 3, 7, Buffer.alloc(16), { forge: true }), Buffer.from([1, 2, 3])]) {
    const ack = await bilateral(peer, multiaddr(n.addr), bytes)
    check(ack.length === 7 && ack.readUInt32LE(0) === 3 && ack.subarray(4).toString() === 'ACK',
      `bilateral answered one "ACK" frame, got ${ack.toString('hex')}`)
  }
  await until('PROPOSE in inbox', () => inbox.find(r => r.msg_type === 'PROPOSE' && r.sender === agent))
  await new Promise(r => setTimeout(r, 500))
  const mine = inbox.filter(r => r.sender === agent)
  check(mine.filter(r => r.msg_type === 'ADVERTISE').length === 1, `one ADVERTISE, got ${JSON.stringify(mine)}`)
  check(mine.filter(r => r.msg_type === 'PROPOSE').length === 1, 'one PROPOSE')
  check(mine.length === 3, `beacon, advertise, propose only: ${mine.map(r => r.msg_type)}`)

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok jspeer')
})
