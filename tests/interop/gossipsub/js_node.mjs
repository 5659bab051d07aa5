// A js-libp2p gossipsub node speaking the JSON-lines protocol of
// gossipsub_interop_node (dial, subscribe, publish, mesh, record, report,
// publish_run, quit; events listening, message, published, publish_error,
// report, publish_done), so bench.mjs can drive a js mesh exactly as it
// drives ours. Ends by itself after --lifetime-s.
//
// The router parameters are set to the values our node runs with (D 6,
// D_lo 5, D_hi 12, D_lazy 6, D_out 2, D_score 4, 1 s heartbeat, history 5/3,
// gossip factor 0.25, flood publish, strict signing, 2 min seen cache), so
// the two meshes differ only in the implementation.
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i < 0 ? dflt : Number(process.argv[i + 1]) }
setTimeout(() => process.exit(3), arg('--lifetime-s', 120) * 1000).unref()
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: {
    identify: identify(),
    pubsub: gossipsub({
      emitSelf: false,
      globalSignaturePolicy: 'StrictSign',
      D: 6,
      Dlo: 5,
      Dhi: 12,
      Dlazy: 6,
      Dout: 2,
      Dscore: 4,
      heartbeatInterval: 1000,
      mcacheLength: 5,
      mcacheGossip: 3,
      gossipFactor: 0.25,
      seenTTL: 120_000,
      fanoutTTL: 60_000,
      floodPublish: true
    })
  }
})

// The machine's monotonic clock (CLOCK_MONOTONIC, as our node reads it).
const monoUs = () => Number(process.hrtime.bigint() / 1000n)

// Benchmark message: "pb <seq, 10 digits> <publish time in us, 16 digits> "
// padded with 'x' to the requested size.
const HEADER = 31
function benchPayload (seq, atUs, size) {
  const head = `pb ${String(seq).padStart(10, '0')} ${String(atUs).padStart(16, '0')} `
  return new TextEncoder().encode(head.padEnd(Math.max(size, HEADER), 'x'))
}

// What this receiver saw of the benchmark messages of the current step
// (sequence numbers first .. first+count-1); the seen set lives for the step,
// the counts and latencies since the last report.
const record = { topic: null, first: 0, count: Infinity, seen: new Set(), lat: [], duplicates: 0, stale: 0, malformed: 0 }
function recordMessage (data) {
  const now = monoUs()
  const head = Buffer.from(data.buffer, data.byteOffset, Math.min(data.byteLength, HEADER)).toString('latin1')
  const m = /^pb (\d{10}) (\d{16}) $/.exec(head)
  if (m == null) { record.malformed++; return }
  const seq = Number(m[1])
  if (seq < record.first || seq - record.first >= record.count) { record.stale++; return }
  if (record.seen.has(seq)) { record.duplicates++; return }
  record.seen.add(seq)
  record.lat.push(now - Number(m[2]))
}
function takeReport () {
  const r = { event: 'report', received: record.lat.length, duplicates: record.duplicates, stale: record.stale, malformed: record.malformed, lat_us: record.lat }
  record.lat = []; record.duplicates = 0; record.stale = 0; record.malformed = 0
  return r
}
function startRecord ({ topic, first = 0, count = Infinity }) {
  Object.assign(record, { topic, first, count: count ?? Infinity, seen: new Set() })
  takeReport()
}

// Publishes on this node's own clock; messages that fall due while we are
// busy go out at once, so a publisher that falls behind shows as a lower
// achieved rate. Publishes are not awaited one by one: the router queues
// them, as ours does.
async function publishRun ({ topic, first = 0, count = 0, rate = 100, size = 1024 }) {
  const pubsub = node.services.pubsub
  let published = 0; let errors = 0; let error = ''; let slowest = 0
  const pending = []
  const start = performance.now()
  for (let k = 0; k < count; k++) {
    const due = start + (k * 1000) / rate
    const wait = due - performance.now()
    if (wait >= 1) await new Promise(resolve => setTimeout(resolve, wait))
    const at = monoUs()
    pending.push(pubsub.publish(topic, benchPayload(first + k, at, size)).then(
      () => { published++; slowest = Math.max(slowest, monoUs() - at) },
      e => { if (errors++ === 0) error = String(e.message ?? e) }))
  }
  await Promise.all(pending)
  out({ event: 'publish_done', published, errors, error, elapsed_us: Math.round((performance.now() - start) * 1000), slowest_publish_us: slowest })
}

node.services.pubsub.addEventListener('gossipsub:message', e => {
  const { propagationSource, msg } = e.detail
  if (record.topic != null && msg.topic === record.topic) { recordMessage(msg.data); return }
  out({ event: 'message', source: propagationSource.toString(), author: msg.from?.toString(), topic: msg.topic,
    data: new TextDecoder().decode(msg.data) })
})
out({ event: 'listening', addr: node.getMultiaddrs()[0].toString(), peer: node.peerId.toString() })

// The driver going away (its end of our stdin closes) ends us too, so no
// node outlives a run.
const input = createInterface({ input: process.stdin })
input.on('close', () => process.exit(0))
input.on('line', async line => {
  let cmd
  try { cmd = JSON.parse(line) } catch { out({ event: 'bad_command', line }); return }
  try {
    if (cmd.cmd === 'dial') await node.dial(multiaddr(cmd.addr))
    else if (cmd.cmd === 'subscribe') node.services.pubsub.subscribe(cmd.topic)
    else if (cmd.cmd === 'mesh') out({ event: 'mesh', topic: cmd.topic, peers: node.services.pubsub.getMeshPeers(cmd.topic) })
    else if (cmd.cmd === 'publish') {
      await node.services.pubsub.publish(cmd.topic, new TextEncoder().encode(cmd.data))
      out({ event: 'published' })
    } else if (cmd.cmd === 'record') startRecord(cmd)
    else if (cmd.cmd === 'report') out(takeReport())
    else if (cmd.cmd === 'publish_run') await publishRun(cmd)
    else if (cmd.cmd === 'quit') { await node.stop(); process.exit(0) }
  } catch (e) {
    out({ event: cmd.cmd === 'publish' ? 'publish_error' : 'error', error: String(e.message ?? e) })
  }
})
