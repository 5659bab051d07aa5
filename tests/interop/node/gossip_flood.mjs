// One peer floods the node's gossip queues while an honest pair goes on.
//
//   PELLUM_NODE_BIN=build/pellum-node node gossip_flood.mjs churn|garbage
//
// The honest pair: a js-libp2p gossipsub peer in the node's mesh that pings
// the node every 250 ms, and a publisher that sends it 5 envelopes a second
// through the node (the two are connected to the node only). Beside them a
// raw peer speaks "/meshsub/1.1.0" frames of its own, as fast as the node
// reads them:
//   churn    for 30 s, RPCs of 9,200 subscribe and unsubscribe entries;
//   garbage  60,000 messages with valid gossipsub signatures whose data is
//            no envelope, in a few seconds.
// The honest pair's connections to the node stay up, every honest envelope
// reaches the honest peer, its p99 from publish to arrival and the ping's
// p99 stay under a second, the node's resident memory grows by less than
// 64 MiB, and no second of the node's output holds more than 64 KiB of log
// lines.
import { createHash, createPrivateKey, sign } from 'node:crypto'
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads'
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup, sleep, rssMiB, CHECK_RSS, CHECK_LATENCY, SANITIZED_SLOWDOWN, jsGossipPeer }
  from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

if (isMainThread) bound(110_000)
const BROADCAST = '/pellum/v1/broadcast'
const MESHSUB = '/meshsub/1.1.0'
const which = process.argv[2]
const CHURN_MS = 30_000
// Five churn RPCs a tick. Under the thread checker a twentieth of the pace
// (on two busy cores a tenth still starved the checked node for seconds),
// which still folds thousands of entries a frame.
const CHURN_TICK_MS = SANITIZED_SLOWDOWN > 1 ? 20 * 2 * SANITIZED_SLOWDOWN : 20
const GARBAGE = 60_000

// ---- protobuf, as much of the pubsub RPC as the flood needs

function varint (n) {
  const out = []
  while (n >= 0x80) { out.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) }
  out.push(n)
  return Buffer.from(out)
}
const field = (no, bytes) => Buffer.concat([varint((no << 3) | 2), varint(bytes.length), bytes])
const frame = rpc => Buffer.concat([varint(rpc.length), rpc])

// RPC.subscriptions entries: a one-letter topic each, subscribe set or
// left out (false), so that 9,200 of them fit in a 64 KiB frame.
function churnRpc (entries) {
  const parts = []
  for (let i = 0; i < entries; i++) {
    const topic = field(2, Buffer.from(String.fromCharCode(97 + (i >> 1) % 26)))
    parts.push(field(1, i % 2 ? topic : Buffer.concat([Buffer.from([0x08, 0x01]), topic])))
  }
  return Buffer.concat(parts)
}

// The raw peer's key, in the forms the flood signs and names its messages with.
async function rawIdentity () {
  const privateKey = await generateKeyPair('Ed25519')
  const seed = Buffer.from(privateKey.raw.subarray(0, 32))
  const signer = createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8'
  })
  const pub = Buffer.from(privateKey.publicKey.raw)
  const from = Buffer.concat([Buffer.from([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]), pub])
  return { privateKey, signer, from }
}

// Signed messages whose data decodes as nothing, packed into frames.
function garbageFrames (id, count) {
  const frames = []
  let batch = []
  for (let seq = 1; seq <= count; seq++) {
    const seqno = Buffer.alloc(8)
    seqno.writeBigUInt64BE(BigInt(seq))
    const data = createHash('sha256').update(`garbage ${seq}`).digest()
    const body = Buffer.concat([field(1, id.from), field(2, data), field(3, seqno), field(4, Buffer.from(BROADCAST))])
    const sig = sign(null, Buffer.concat([Buffer.from('libp2p-pubsub:'), body]), id.signer)
    batch.push(field(2, Buffer.concat([body, field(5, sig)])))
    if (batch.length === 300 || seq === count) {
      frames.push(frame(Buffer.concat(batch)))
      batch = []
    }
  }
  return frames
}

// The attacker, in a thread of its own so that its loop never holds up the
// honest peers': a libp2p peer without a gossipsub service that reads away
// whatever the node sends on "/meshsub/1.1.0" and writes its own frames on
// a stream of its own, waiting only when the stream's buffer is full.
async function attack ({ which, addr }) {
  const id = await rawIdentity()
  const frames = which === 'garbage' ? garbageFrames(id, GARBAGE) : [frame(churnRpc(9_200))]
  const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', { privateKey: id.privateKey, services: { identify: identify() } }))
  await peer.handle(MESHSUB, async stream => { for await (const _ of stream) {} })
  const stream = await peer.dialProtocol(multiaddr(addr), MESHSUB)
  const subscribe = field(1, Buffer.concat([Buffer.from([0x08, 0x01]), field(2, Buffer.from(BROADCAST))]))
  stream.send(frame(subscribe))
  const send = async bytes => {
    if (stream.writeStatus !== 'writable' && stream.writeStatus !== 'paused') {
      throw new Error(`the node closed the attacker's stream (${stream.status}, ${stream.writeStatus})`)
    }
    if (!stream.send(bytes)) await stream.onDrain()
  }
  parentPort.postMessage({ started: true, frameBytes: frames[0].length })
  const started = Date.now()
  let sent = 0
  if (which === 'churn') {
    // 250 RPCs a second, 2.3 M entries: the stream's own backpressure does
    // not hold the sender back (its window comes back as the node's
    // transport takes the bytes), so the pace is the attack's own.
    for (let tick = 0; Date.now() - started < CHURN_MS; tick++) {
      for (let k = 0; k < 5; k++) {
        await send(frames[0])
        sent += 9_200
      }
      const next = started + (tick + 1) * CHURN_TICK_MS
      if (next > Date.now()) await sleep(next - Date.now())
    }
  } else {
    for (const f of frames) await send(f)
    sent = GARBAGE
  }
  await stream.close().catch(() => {})
  await peer.stop()
  parentPort.postMessage({ done: true, sent, seconds: (Date.now() - started) / 1000 })
}

function p99 (values) {
  const v = [...values].sort((a, b) => a - b)
  return v.length ? v[Math.min(v.length - 1, Math.floor(v.length * 0.99))] : NaN
}

if (!isMainThread) {
  attack(workerData).catch(e => parentPort.postMessage({ error: e.message }))
} else main(async () => {
  if (which !== 'churn' && which !== 'garbage') throw new Error(`unknown case ${which}`)
  const rpc = await fakeRpc()
  const n = new Node('alpha', { dir: scratch(`gossip-flood-${which}`), p2pPort: port(), apiPort: port(), rpc })
  // The node's output, in bytes a second.
  const written = new Map()
  for (const out of [n.proc.stdout, n.proc.stderr]) {
    out.on('data', chunk => {
      const s = Math.floor(Date.now() / 1000)
      written.set(s, (written.get(s) ?? 0) + chunk.length)
    })
  }
  await n.ready()
  const target = multiaddr(n.addr)

  // js-libp2p's connection monitor pings every connection every 10 s on the
  // ping protocol too, and js-libp2p refuses a second outbound ping stream
  // at its default limit of one, after the node has taken it: the test's
  // ping then fails, or the monitor's does and it aborts the connection, and
  // the envelopes published until the peer has dialled again are lost to
  // it. The longer a round trip takes (a flood on two cores), the likelier
  // the two overlap. The node echoes two inbound ping streams a peer.
  const honest = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    services: { identify: identify(), ping: ping({ maxOutboundStreams: 4 }), pubsub: gossipsub({ emitSelf: false }) }
  }))
  onCleanup(() => honest.stop())
  const arrived = new Map()
  honest.services.pubsub.addEventListener('gossipsub:message', e => {
    if (e.detail.msg.topic !== BROADCAST) return
    const key = Buffer.from(e.detail.msg.data).toString('hex')
    if (!arrived.has(key)) arrived.set(key, Date.now())
  })
  honest.services.pubsub.subscribe(BROADCAST)
  const publisher = await jsGossipPeer(BROADCAST)
  let running = false
  // Connections of the honest pair to the node that closed while it ran: a
  // node that drops an honest peer under a flood loses it what came meanwhile.
  let closed = 0
  for (const p of [honest, publisher.peer]) {
    p.addEventListener('connection:close', e => { if (running && String(e.detail.remotePeer) === n.peerId) closed++ })
  }
  for (const p of [honest, publisher.peer]) await p.dial(target)
  await until('the honest peer in a mesh with the node',
    () => honest.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(n.peerId), 40_000)
  const agent = ed25519.utils.randomSecretKey()
  const pub = bytes => publisher.peer.services.pubsub.publish(BROADCAST, bytes)
  await until('the publisher\'s stream to the node open', async () =>
    (await pub(envelope(agent, 13, 1, beaconPayload(agent, 'js')))).recipients.map(String).includes(n.peerId))

  // The honest traffic, from before the attack to after it.
  const sent = new Map()
  const rtts = []
  running = true
  let pingError = null
  let nonce = 2
  const publishing = (async () => {
    while (running) {
      const bytes = envelope(agent, 1, nonce++, Buffer.from(`{"i":${nonce}}`))
      sent.set(Buffer.from(bytes).toString('hex'), Date.now())
      await pub(bytes)
      await sleep(200)
    }
  })()
  const pinging = (async () => {
    while (running) {
      const t = Date.now()
      const rtt = await honest.services.ping.ping(target, { signal: AbortSignal.timeout(5_000) })
        .catch(e => { if (!pingError) { pingError = e; console.log(`ping: ${e.message}`) } return Infinity })
      rtts.push(rtt === Infinity ? Infinity : Date.now() - t)
      await sleep(250)
    }
  })()
  await sleep(2_000)
  const rssBefore = rssMiB(n.proc.pid)
  let rssPeak = rssBefore
  const sampling = setInterval(() => { rssPeak = Math.max(rssPeak, rssMiB(n.proc.pid)) }, 200)
  onCleanup(() => clearInterval(sampling))

  const attackStart = Date.now()
  const worker = new Worker(new URL(import.meta.url), { workerData: { which, addr: n.addr }, argv: [which] })
  onCleanup(() => worker.terminate())
  const report = await new Promise((resolve, reject) => {
    worker.on('message', m => {
      if (m.error) reject(new Error(m.error))
      else if (m.started) check(m.frameBytes <= 65_536 + 3, `the attacker's frames fit: ${m.frameBytes} bytes`)
      else if (m.done) resolve(m)
    })
    worker.on('error', reject)
  })
  const entries = report.sent
  const took = report.seconds
  await sleep(which === 'garbage' ? 10_000 : 3_000)
  running = false
  await Promise.all([publishing, pinging])
  await sleep(1_000)
  clearInterval(sampling)

  const lost = [...sent.keys()].filter(k => !arrived.has(k))
  const delays = [...sent].filter(([k]) => arrived.has(k)).map(([k, t]) => arrived.get(k) - t)
  const loudest = Math.max(...written.values())
  const figures = `${entries} ${which === 'churn' ? 'entries' : 'messages'} in ${took.toFixed(1)} s; ` +
    `${lost.length} of ${sent.size} honest envelopes lost, p99 ${p99(delays)} ms, ping p99 ${p99(rtts)} ms; ` +
    `${rtts.filter(r => r === Infinity).length} of ${rtts.length} pings failed; ${closed} honest connections closed; RSS ${rssBefore.toFixed(0)} -> peak ${rssPeak.toFixed(0)} MiB; loudest second ${loudest} bytes of log`
  console.log(figures)
  if (lost.length) console.log(`lost, sent at (s after the attack began): ${lost.map(k => ((sent.get(k) - attackStart) / 1000).toFixed(1))}`)
  // libp2p's connection monitor drops a connection whose ping takes 5 s: a
  // latency, judged where latencies are.
  check(!CHECK_LATENCY || closed === 0, `the honest pair's connections stay up: ${figures}`)
  check(lost.length === 0, `no honest envelope lost: ${figures}`)
  check(!CHECK_LATENCY || (p99(delays) < 1_000 && p99(rtts) < 1_000), `honest p99 under a second: ${figures}`)
  check(!CHECK_RSS || rssPeak - rssBefore < 64, `memory within 64 MiB: ${figures}`)
  check(loudest < 64 * 1024, `under 64 KiB of log a second: ${figures}`)
  if (which === 'garbage') check(n.count(/gossipsub: .* holds \d+ messages/) < 10, 'refusals said once a minute a peer')
  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok gossip flood ${which}`)
})
