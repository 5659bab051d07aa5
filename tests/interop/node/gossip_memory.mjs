// pellum-node's gossip memory under attack, beside an honest pair of js-libp2p
// peers:
//
//   PELLUM_NODE_BIN=build/pellum-node node gossip_memory.mjs topics|cache
//
// The honest peers: a gossipsub peer subscribed to the broadcast topic, a
// publisher (subscribed to nothing) that sends PUBLISH_RATE validly signed
// envelopes a second, which the node must carry on to the first, and a peer
// that pings the node every PING_MS from a worker thread of its own
// (pinger.mjs). The subscriber takes the attackers' envelopes too, about
// 13 MB a second, which it decrypts and checks on its own event loop: pings
// from it would time that loop (on two cores up to 1.1 s), not the node.
// Each attacker is a js-libp2p peer of its own, in a worker thread
// (gossip_attacker.mjs), connected to the node only.
//
// Cases:
//   topics  four peers churn subscriptions to 999 topics with names of
//           65,000 bytes each, for ATTACK_MS (each is subscribed to the
//           broadcast topic too, which keeps its connection open).
//   cache   three peers publish valid envelopes of 60,000 bytes, 88 a second
//           each (the node judges at most 100 a second of one peer), for
//           ATTACK_MS.
// While they attack, the subscriber loses none of the publisher's envelopes
// and the pinger's p99 stays under a second, and the node's resident
// memory stays within the case's bound of what it was before; SETTLE_MS
// after the attackers have gone, it is back within AFTER_MIB of that (not
// judged under a sanitizer, whose allocator keeps what is freed).
import { Worker } from 'node:worker_threads'
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, onCleanup, rssMiB, sleep, CHECK_RSS, CHECK_LATENCY, SANITIZED_SLOWDOWN } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const BROADCAST = '/pellum/v1/broadcast'
// A topic of the node's that no one publishes on here: the pinger's
// subscription keeps its connection from being closed as idle.
const QUIET = '/pellum/v1/notary'
const which = process.argv[2]
const PING_MS = 250
const PUBLISH_RATE = 5
const BEFORE_MS = 3000
const ATTACK_MS = 20_000
const SETTLE_MS = 12_000
const AFTER_MIB = 32
const CASES = {
  topics: {
    peers: 4, duringMiB: 64,
    worker: { kind: 'topics', names: 999, nameBytes: 65_000, keep: BROADCAST }
  },
  cache: {
    peers: 3, duringMiB: 128,
    // Under the thread checker a tenth of the rate: the checked node takes
    // envelopes many times slower.
    worker: { kind: 'cache', rate: 88 / SANITIZED_SLOWDOWN, payloadBytes: 60_000, topic: BROADCAST }
  }
}

function percentile (values, p) {
  const v = [...values].sort((a, b) => a - b)
  return v.length ? v[Math.min(v.length - 1, Math.floor(v.length * p))] : NaN
}

function attacker (data) {
  const worker = new Worker(new URL('./gossip_attacker.mjs', import.meta.url), { workerData: data })
  const a = { worker, done: null, ready: false, stopped: false, error: null }
  worker.on('message', m => {
    if (m === 'ready') a.ready = true
    else if (m === 'stopped') a.stopped = true
    else if (m?.done) a.done = m.done
  })
  worker.on('error', e => { a.error = e })
  onCleanup(() => worker.terminate())
  return a
}

main(async () => {
  const c = CASES[which]
  if (!c) throw new Error(`unknown case ${which}`)
  const rpc = await fakeRpc()
  const n = await new Node('alpha', { dir: scratch('gossip-memory'), p2pPort: port(), apiPort: port(), rpc }).ready()

  // The honest peers.
  const honest = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true }) }
  }))
  onCleanup(() => honest.stop())
  // The publisher's envelopes are small; the attackers' large ones, which
  // the node carries on too, are only counted.
  const got = new Set()
  let large = 0
  honest.services.pubsub.addEventListener('gossipsub:message', e => {
    if (e.detail.msg.topic !== BROADCAST) return
    if (e.detail.msg.data.length > 1024) large++
    else got.add(Buffer.from(e.detail.msg.data).toString('hex'))
  })
  honest.services.pubsub.subscribe(BROADCAST)
  const publisher = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true }) }
  }))
  onCleanup(() => publisher.stop())
  for (const p of [honest, publisher]) await p.dial(multiaddr(n.addr))
  await until('the honest peer in a mesh with the node',
    () => honest.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(n.peerId), 40_000)
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  const pub = bytes => publisher.services.pubsub.publish(BROADCAST, bytes)
  const beacon = envelope(key, 13, 1, beaconPayload(key, 'publisher'))
  await until('a BEACON sent to the node', async () =>
    (await pub(beacon)).recipients.map(String).includes(n.peerId), 20_000)
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // Pings and envelopes from now to the end, each noted with its phase.
  const pinger = new Worker(new URL('./pinger.mjs', import.meta.url),
    { workerData: { addr: n.addr, everyMs: PING_MS, keepTopic: QUIET } })
  onCleanup(() => pinger.terminate())
  const pinged = new Promise((resolve, reject) => {
    pinger.on('message', m => { if (m?.pings) resolve(m) })
    pinger.on('error', reject)
  })
  let phase = 'before'
  const setPhase = p => { phase = p; pinger.postMessage({ phase }) }
  const sent = []
  let running = true
  const publishing = (async () => {
    for (let nonce = 2; running; nonce++) {
      const bytes = envelope(key, 1, nonce, Buffer.from(`{"capabilities":["honest"],"n":${nonce}}`))
      sent.push({ at: phase, hex: Buffer.from(bytes).toString('hex') })
      await pub(bytes).catch(() => {})
      await sleep(1000 / PUBLISH_RATE)
    }
  })()

  await sleep(BEFORE_MS)
  const base = rssMiB(n.proc.pid)

  const attackers = []
  for (let i = 0; i < c.peers; i++) {
    attackers.push(attacker({ ...c.worker, index: i, addr: n.addr, nodePeerId: n.peerId, seconds: ATTACK_MS / 1000 }))
  }
  await until('the attackers connected', () => {
    const failed = attackers.find(a => a.error)
    if (failed) throw failed.error
    return attackers.every(a => a.ready)
  }, 30_000)
  setPhase('during')
  let peak = base
  const attackEnds = Date.now() + ATTACK_MS
  while (!attackers.every(a => a.done) && Date.now() < attackEnds + 10_000) {
    peak = Math.max(peak, rssMiB(n.proc.pid))
    await sleep(250)
  }
  for (const a of attackers) a.worker.postMessage('stop')
  await until('the attackers gone', () => attackers.every(a => a.stopped), 20_000)
  setPhase('after')
  await sleep(SETTLE_MS)
  const after = rssMiB(n.proc.pid)
  running = false
  pinger.postMessage('stop')
  const { pings, failures } = await pinged
  await publishing
  await until('every envelope at the honest peer', () => sent.every(s => got.has(s.hex)), 10_000).catch(() => {})

  const lost = sent.filter(s => !got.has(s.hex))
  const during = pings.filter(p => p.at === 'during').map(p => p.rtt)
  const p99 = percentile(during, 0.99)
  const figures = `RSS ${base.toFixed(0)} MiB before, ${peak.toFixed(0)} at most during, ${after.toFixed(0)} after; ` +
    `${during.length} pings during, p99 ${p99} ms, max ${Math.max(...during)} ms; ` +
    `${sent.length - lost.length} of ${sent.length} envelopes carried on (${sent.filter(s => s.at === 'during').length} during), ` +
    `${large} large ones; ` +
    `attackers ${JSON.stringify(attackers.map(a => a.done))}`
  console.log(figures)
  check(lost.length === 0, `the honest peer lost ${lost.length} envelopes (${lost.map(s => s.at).join(' ')})`)
  check(during.length > 0 && (!CHECK_LATENCY || p99 < 1000), `p99 of the honest pings under a second: ${p99} ms (${failures.join('; ')})`)
  if (CHECK_RSS) {
    check(peak - base <= c.duringMiB, `RSS within ${c.duringMiB} MiB during the attack: +${(peak - base).toFixed(0)} MiB`)
    check(after - base <= AFTER_MIB, `RSS back within ${AFTER_MIB} MiB after the attack: +${(after - base).toFixed(0)} MiB`)
  }
  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok gossip_memory ${which}`)
})
