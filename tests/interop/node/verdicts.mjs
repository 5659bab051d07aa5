// The node's gossip verdicts as a js-libp2p mesh sees them.
//
//   PELLUM_NODE_BIN=build/pellum-node node verdicts.mjs [case]
//
// Cases:
//   envelopes (the default) three js peers, each connected to the node only:
//            the publisher sends skewed and unknown-sender envelopes, then a
//            valid one; a forger sends envelopes whose signatures fail under
//            their own sender. The node takes only the valid one, carries on
//            every envelope whose signature verifies under its sender (skewed
//            and unknown-sender ones included, since the next hop judges those
//            for itself) and holds nothing that depends on its own state
//            against the publisher, which stays in the node's mesh and keeps
//            being heard. What no node could take is held against its relay:
//            the forger is scored down until the node stops hearing it.
//   busy     a relay whose rate window is full brings each of 15 envelopes
//            first, and an honest relay's copy follows it at once, while the
//            first still waits for its verdict. The node takes all 15, each
//            once, from the honest relay, each within half a second (the
//            refused relay's window opens again only a second later).
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer, sleep, CHECK_LATENCY } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const BROADCAST = '/pellum/v1/broadcast'
const which = process.argv[2] ?? 'envelopes'

async function envelopes () {
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch('verdicts'), p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')
  const publisher = await jsGossipPeer(BROADCAST)
  const observer = await jsGossipPeer(BROADCAST)
  const forger = await jsGossipPeer(BROADCAST)
  for (const p of [publisher, observer, forger]) await p.peer.dial(multiaddr(n.addr))
  const inMesh = p => p.peer.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(n.peerId)
  await until('the peers in a mesh with the node', () => inMesh(publisher) && inMesh(observer) && inMesh(forger),
    40_000)

  const known = ed25519.utils.randomSecretKey()
  const stranger = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(known))
  const pub = bytes => publisher.peer.services.pubsub.publish(BROADCAST, bytes)
  await pub(envelope(known, 13, 1, beaconPayload(known, 'js')))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // Enough refused envelopes that an invalid-message penalty for each would
  // take the publisher below the graylist threshold many times over.
  const body = i => Buffer.from(`{"i":${i}}`)
  const forged = [], skewed = [], unknown = []
  for (let i = 0; i < 6; i++) {
    forged.push(envelope(known, 1, 10 + i, body(i), { forge: true }))
    skewed.push(envelope(known, 1, 20 + i, body(i), { skewSecs: i % 2 ? 120 : -120 }))
    unknown.push(envelope(stranger, 1, 30 + i, body(i)))
  }
  for (const bytes of [...skewed, ...unknown]) await pub(bytes)
  for (const bytes of forged) await forger.peer.services.pubsub.publish(BROADCAST, bytes)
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
  // The forger's six invalid deliveries took it past the graylist: what it
  // sends now, valid or not, the node no longer hears.
  const fromForger = envelope(known, 1, 42, Buffer.from('{"forger":true}'))
  await forger.peer.services.pubsub.publish(BROADCAST, fromForger)
  const after = envelope(known, 1, 43, Buffer.from('{"after":true}'))
  await pub(after)
  await until('an envelope from the publisher sent after it carried on', () => observer.has(after))
  await sleep(1000)
  check(!observer.has(fromForger), 'the node no longer hears the forger')

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok verdicts')
}

async function busy () {
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch('verdicts-busy'), p2pPort: port(), apiPort: port(), rpc }).ready()
  const inbox = await n.stream('/ws/inbox')
  const hostile = await jsGossipPeer(BROADCAST)
  const honest = await jsGossipPeer(BROADCAST)
  for (const p of [hostile, honest]) await p.peer.dial(multiaddr(n.addr))
  const subscribed = p => p.peer.services.pubsub.getSubscribers(BROADCAST).map(String).includes(n.peerId)
  await until('both relays see the node subscribed', () => subscribed(hostile) && subscribed(honest), 40_000)

  const known = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(known))
  // A relay's stream to the node opens a moment after the connection: until
  // then a publish reaches nobody.
  const beacon = envelope(known, 13, 1, beaconPayload(known, 'js'))
  await until('a BEACON sent to the node', async () =>
    (await honest.peer.services.pubsub.publish(BROADCAST, beacon)).recipients.map(String).includes(n.peerId))
  // A probe the node refuses for its own reasons (an unknown sender), so
  // that it costs the relay nothing.
  const stranger = envelope(ed25519.utils.randomSecretKey(), 1, 1, Buffer.from('{}'))
  const probe = p => p.peer.services.pubsub.publish(BROADCAST, stranger)
  await until('the hostile relay\'s stream to the node open', async () =>
    (await probe(hostile)).recipients.map(String).includes(n.peerId))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // Whatever the hostile relay sends the node, the honest one sends too, in
  // the same turn: the same message (its id is its author and sequence
  // number), a copy 0 ms behind the first.
  const hs = hostile.peer.services.pubsub
  const relay = hs.sendRpc.bind(hs)
  let echo = false
  hs.sendRpc = (id, rpc) => {
    const sent = relay(id, rpc)
    if (echo && id === n.peerId) honest.peer.services.pubsub.sendRpc(n.peerId, { subscriptions: [], messages: rpc.messages })
    return sent
  }
  // Envelopes of a sender the node does not know count in the relay's window
  // (their signatures verify) and are not taken: 100 of them fill it.
  const filler = envelope(ed25519.utils.randomSecretKey(), 1, 1, Buffer.from('{}'))
  const sent = []
  const taken = () => inbox.filter(r => r.sender === agent && r.msg_type === 'ADVERTISE')
  // The honest copy is judged as soon as the refused one is: well before the
  // refused relay's window opens again, a second later.
  const late = []
  for (let i = 0; i < 15; i++) {
    await sleep(1100)  // a new window
    for (let k = 0; k < 100; k++) await hs.publish(BROADCAST, filler)
    const body = `{"capabilities":["js"],"i":${i}}`
    sent.push(body)
    echo = true
    const t = Date.now()
    await hs.publish(BROADCAST, envelope(known, 1, 2 + i, Buffer.from(body)))
    echo = false
    await until(`envelope ${i} in the node inbox`, () => taken().length > i, 500).catch(() => late.push(i))
    if (late.at(-1) === i) console.log(`envelope ${i} not taken within 500 ms`)
    else console.log(`envelope ${i} taken in ${Date.now() - t} ms`)
  }
  await until('every envelope in the node inbox', () => taken().length >= sent.length, 10_000)
    .catch(() => { throw new Error(`${taken().length} of ${sent.length} envelopes taken`) })
  await sleep(1000)
  check(taken().length === sent.length, `each taken once: ${taken().length}`)
  // A sanitizer build (PELLUM_NODE_SANITIZER, set by scripts/tsan-test) may
  // judge fewer than 100 envelopes a second: the window never fills there,
  // its half second measures the checker (printed above, not judged), and
  // what is left to check is that nothing is lost.
  check(late.length === 0 || !CHECK_LATENCY, `every envelope taken within 500 ms of its first copy: late ${late}`)
  const refused = n.count(/Rate limit exceeded for pubsub peer/)
  check(refused > 0 || process.env.PELLUM_NODE_SANITIZER, 'the hostile relay was refused')
  console.log(`ok verdicts busy: ${taken().length} of ${sent.length} envelopes, ${refused} copies refused`)
}

main(async () => {
  if (which === 'envelopes') await envelopes()
  else if (which === 'busy') await busy()
  else throw new Error(`unknown case ${which}`)
})
