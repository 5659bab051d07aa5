// Side-by-side dissemination benchmark: a 10-node mesh of our nodes and a
// 10-node mesh of js-libp2p nodes, each node its own process, the same
// topology (a ring with chords), 1 KiB messages from one publisher at
// increasing rates. Per rate and mesh: delivery ratio, p50/p99 latency from
// the publish command to each receiver's report, and CPU time of all nodes
// per delivered message. Ends with the ratio of the highest rates each mesh
// sustained at 100% delivery.
//
//   node bench.mjs <gossipsub_interop_node> [rates, e.g. 100,200,400,800] [seconds per rate]
//
// Run it inside tests/interop/netns-run. Latency includes each node's
// stdout pipe, the same for both meshes.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const BIN = process.argv[2]
const RATES = (process.argv[3] ?? '100,200,400,800,1600').split(',').map(Number)
const SECONDS = Number(process.argv[4] ?? 3)
const N = 10
const TOPIC = '/pellum/v1/bench'
const NODE = process.execPath
const HERE = dirname(fileURLToPath(import.meta.url))
const children = []
setTimeout(() => { console.error('TIMEOUT'); for (const c of children) c.kill('SIGKILL'); process.exit(2) }, 600_000).unref()

const ticks = Number(process.env.CLK_TCK ?? 100)
function cpuSeconds (pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return (Number(f[11]) + Number(f[12])) / ticks
  } catch { return 0 }
}

class Proc {
  constructor (cmd, args) {
    this.events = []
    this.onMessage = null
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'ignore'] })
    children.push(this.proc)
    createInterface({ input: this.proc.stdout }).on('line', line => {
      let e
      try { e = JSON.parse(line) } catch { return }
      if (e.event === 'message' && this.onMessage) this.onMessage(e, performance.now())
      else this.events.push(e)
    })
  }
  send (c) { this.proc.stdin.write(JSON.stringify(c) + '\n') }
  async next (pred, ms = 30_000) {
    const end = Date.now() + ms
    for (;;) {
      const i = this.events.findIndex(pred)
      if (i >= 0) return this.events.splice(i, 1)[0]
      if (Date.now() > end) throw new Error('timed out')
      await new Promise(r => setTimeout(r, 20))
    }
  }
}

async function mesh (kind) {
  const nodes = []
  for (let i = 0; i < N; i++) {
    nodes.push(kind === 'ours'
      ? new Proc(BIN, ['--heartbeat-ms', '1000', '--lifetime-s', '590'])
      : new Proc(NODE, [join(HERE, 'js_node.mjs'), '--lifetime-s', '590']))
  }
  for (const n of nodes) { const l = await n.next(e => e.event === 'listening'); n.addr = l.addr; n.peer = l.peer }
  for (const n of nodes) n.send({ cmd: 'subscribe', topic: TOPIC })
  for (let i = 0; i < N; i++) {
    for (const j of [i + 1, i + 3]) if (j < N || j - N !== i) nodes[i].send({ cmd: 'dial', addr: nodes[j % N].addr })
  }
  // Let the meshes settle: every node has mesh peers.
  const end = Date.now() + 30_000
  for (;;) {
    let ok = true
    for (const n of nodes) {
      n.send({ cmd: 'mesh', topic: TOPIC })
      const m = await n.next(e => e.event === 'mesh')
      if (m.peers.length < 2) ok = false
    }
    if (ok || Date.now() > end) break
    await new Promise(r => setTimeout(r, 500))
  }
  await new Promise(r => setTimeout(r, 2000))
  return nodes
}

async function run (nodes, rate) {
  const pub = nodes[0]
  const sent = new Map()
  const lat = []
  let delivered = 0
  for (const n of nodes.slice(1)) {
    n.onMessage = (e, at) => {
      const t = sent.get(e.data.slice(0, 12))
      if (t !== undefined) { delivered++; lat.push(at - t) }
    }
  }
  const cpu0 = nodes.reduce((s, n) => s + cpuSeconds(n.proc.pid), 0)
  const total = rate * SECONDS
  const pad = 'x'.repeat(1024 - 12)
  const start = performance.now()
  for (let k = 0; k < total; k++) {
    const due = start + (k * 1000) / rate
    const wait = due - performance.now()
    if (wait > 1) await new Promise(r => setTimeout(r, wait))
    const key = String(k).padStart(12, '0')
    sent.set(key, performance.now())
    pub.send({ cmd: 'publish', topic: TOPIC, data: key + pad })
  }
  await new Promise(r => setTimeout(r, 3000))
  const cpu = nodes.reduce((s, n) => s + cpuSeconds(n.proc.pid), 0) - cpu0
  for (const n of nodes) n.onMessage = null
  lat.sort((a, b) => a - b)
  const q = p => lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN
  return { rate, ratio: delivered / (total * (N - 1)), p50: q(0.5), p99: q(0.99), cpu_us: delivered ? (cpu * 1e6) / delivered : NaN }
}

const results = {}
for (const kind of ['ours', 'js']) {
  const nodes = await mesh(kind)
  results[kind] = []
  for (const rate of RATES) {
    const r = await run(nodes, rate)
    results[kind].push(r)
    console.log(`${kind.padEnd(4)} rate ${String(rate).padStart(5)}/s  delivery ${(r.ratio * 100).toFixed(2)}%  p50 ${r.p50.toFixed(1)} ms  p99 ${r.p99.toFixed(1)} ms  cpu ${r.cpu_us.toFixed(0)} us/delivered`)
  }
  for (const n of nodes) n.proc.kill('SIGKILL')
}
const best = kind => Math.max(0, ...results[kind].filter(r => r.ratio >= 0.9999).map(r => r.rate))
const [o, j] = [best('ours'), best('js')]
console.log(`highest rate at 100% delivery: ours ${o}/s, js ${j}/s, ratio ${j ? (o / j).toFixed(2) : 'inf'} (goal >= 3)`)
for (let i = 0; i < RATES.length; i++) {
  const a = results.ours[i]; const b = results.js[i]
  console.log(`rate ${RATES[i]}/s: p99 ours/js ${(a.p99 / b.p99).toFixed(2)}, cpu per delivery ours/js ${(a.cpu_us / b.cpu_us).toFixed(2)}`)
}
process.exit(0)
