// Side-by-side dissemination benchmark: a 10-node mesh of our nodes
// (gossipsub_interop_node) and a 10-node mesh of js-libp2p nodes
// (js_node.mjs), each node its own process, the same topology (a ring with
// chords: node i dials i+1 and i+3, so every node has four neighbours), the
// same router parameters, 1 KiB signed messages from one publisher at
// increasing rates.
//
// Per mesh: start the nodes, dial, wait until every node's mesh holds all
// four neighbours and a probe message reached all nine receivers, then send
// unmeasured warm-up traffic at the lowest rate until it is all delivered
// (js compiles its hot paths on the first messages). Then per
// rate step: the publisher node publishes a fixed count of messages on its
// own clock (each carries its sequence number and the publisher's
// CLOCK_MONOTONIC stamp), every receiver times what it gets against the same
// clock, and after the last publish we wait until every receiver has every
// message or the drain period is over. A step reports delivery (and the
// worst receiver's), p50/p99 latency, the publisher's achieved rate and the
// CPU time (user + sys of all ten processes, /proc/<pid>/stat) per
// delivered message, and how much of the nodes' runnable time went waiting
// for a CPU (other load on the machine). A mesh stops after two failed steps
// in a row.
//
// A rate is sustained when every receiver got every message (by the end of
// the drain period) and the publisher kept the rate (>= 95%); it is kept up
// with when, besides, p99 latency stayed under --backlog-ms: a mesh that
// delivers everything seconds late is queueing. The headline gives both.
//
//   node bench.mjs <gossipsub_interop_node> [--rates 10,25,50,...] [--seconds 2]
//        [--min-count 100] [--drain-ms 3000] [--backlog-ms 1000]
//        [--warmup-s 4] [--kinds ours,js] [--json out.json] [--verbose]
//
// Run it inside tests/interop/netns-run. Bounded: 8 minutes in all.
import { spawn, execFileSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { readFileSync, writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'

const argv = process.argv.slice(2)
const BIN = argv[0]
if (!BIN || BIN.startsWith('--')) {
  console.error('usage: node bench.mjs <gossipsub_interop_node> [--rates 10,25,...] [--seconds s] [--min-count n] ' +
    '[--drain-ms ms] [--backlog-ms ms] [--warmup-s s] [--kinds ours,js] [--json file] [--verbose]')
  process.exit(2)
}
function opt (name, dflt) {
  const i = argv.indexOf(name)
  if (i < 0) return dflt
  if (i + 1 >= argv.length) { console.error(`${name} needs a value`); process.exit(2) }
  return argv[i + 1]
}
function numbers (name, dflt) {
  const v = String(opt(name, dflt)).split(',').map(Number)
  if (v.some(x => !(x > 0))) { console.error(`${name}: positive numbers expected, got ${opt(name, dflt)}`); process.exit(2) }
  return v
}
const RATES = numbers('--rates', '10,25,50,75,100,150,200,300,400,600,800,1200,1600,2400,3200,4800,6400,9600,12800,19200,25600,38400,51200')
const [SECONDS] = numbers('--seconds', '2')
const [MIN_COUNT] = numbers('--min-count', '100')
const [DRAIN_MS] = numbers('--drain-ms', '3000')
const [BACKLOG_MS] = numbers('--backlog-ms', '1000')
const KINDS = String(opt('--kinds', 'ours,js')).split(',')
const JSON_OUT = opt('--json', null)
const VERBOSE = argv.includes('--verbose')
const [WARMUP_S] = numbers('--warmup-s', '4')
// Extra flags for the js nodes' node binary, e.g. "--cpu-prof --cpu-prof-dir=/tmp/prof".
const JS_FLAGS = (process.env.JS_NODE_FLAGS ?? '').split(' ').filter(Boolean)
if (KINDS.some(k => k !== 'ours' && k !== 'js')) { console.error('--kinds: ours and/or js'); process.exit(2) }

const N = 10
const DEGREE = 4
const SIZE = 1024
const TOPIC = '/pellum/v1/bench'
const NODE = process.execPath
const HERE = dirname(fileURLToPath(import.meta.url))
const LIFETIME_S = 600

const children = new Set()
function killAll () { for (const c of children) c.kill('SIGKILL') }
process.on('exit', killAll)
setTimeout(() => { console.error('bench: TIMEOUT after 8 minutes'); killAll(); process.exit(2) }, 480_000).unref()

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))
const ticks = (() => { try { return Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100 } catch { return 100 } })()
function cpuSeconds (pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, 'utf8')
    const rest = f.slice(f.lastIndexOf(')') + 2).split(' ')
    return (Number(rest[11]) + Number(rest[12])) / ticks // utime, stime
  } catch { return NaN }
}

// Main-thread time on a CPU and waiting for one (ns), /proc/<pid>/schedstat:
// a node that waits longer than it runs is starved by other load on the
// machine, and its figures say more about the machine than about the node.
function sched (pid) {
  try {
    const [run, wait] = readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ').map(Number)
    return { run, wait }
  } catch { return { run: NaN, wait: NaN } }
}

// One node process speaking JSON lines.
class Proc {
  constructor (name, cmd, args) {
    this.name = name
    this.events = []
    this.proc = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'] })
    children.add(this.proc)
    this.exited = null
    this.proc.on('exit', (code, sig) => {
      this.exited = sig ?? code
      children.delete(this.proc)
      // A node that fails (or a sanitizer report at exit) is shown, not hidden.
      if (code) console.error(`${name} exited with ${code}: ${this.stderr.trim().split('\n').slice(-20).join('\n')}`)
    })
    this.stderr = ''
    this.proc.stderr.on('data', d => { this.stderr = (this.stderr + d).slice(-4000) })
    this.proc.stdin.on('error', () => {})
    createInterface({ input: this.proc.stdout }).on('line', line => {
      try { this.events.push(JSON.parse(line)) } catch { /* log lines */ }
    })
  }
  send (c) { this.proc.stdin.write(JSON.stringify(c) + '\n') }
  take (pred) {
    const i = this.events.findIndex(pred)
    return i < 0 ? undefined : this.events.splice(i, 1)[0]
  }
  async next (what, pred, ms = 30_000) {
    const end = Date.now() + ms
    for (;;) {
      const e = this.take(pred)
      if (e) return e
      if (this.exited !== null) throw new Error(`${this.name} ended (${this.exited}) waiting for ${what}: ${this.stderr.trim().split('\n').pop() ?? ''}`)
      if (Date.now() > end) throw new Error(`${this.name}: timed out waiting for ${what}`)
      await sleep(10)
    }
  }
  async ask (cmd, event, ms) { this.send(cmd); return this.next(event, e => e.event === event, ms) }
  cpu () { return cpuSeconds(this.proc.pid) }
  sched () { return sched(this.proc.pid) }
}

// Starts a step of sequence numbers first .. first+count-1 on every node.
// Commands are answered in order, so after one report round trip every node
// has started it before the first message can reach it.
async function record (nodes, first, count) {
  for (const n of nodes) n.send({ cmd: 'record', topic: TOPIC, first, count })
  for (const n of nodes) await n.ask({ cmd: 'report' }, 'report')
}

function neighbours (i) {
  return [(i + 1) % N, (i + N - 1) % N, (i + 3) % N, (i + N - 3) % N]
}

async function startMesh (kind) {
  const nodes = []
  for (let i = 0; i < N; i++) {
    nodes.push(kind === 'ours'
      ? new Proc(`ours[${i}]`, BIN, ['--heartbeat-ms', '1000', '--lifetime-s', String(LIFETIME_S)])
      : new Proc(`js[${i}]`, NODE, [...JS_FLAGS, join(HERE, 'js_node.mjs'), '--lifetime-s', String(LIFETIME_S)]))
  }
  for (const n of nodes) {
    const l = await n.next('listening', e => e.event === 'listening')
    n.addr = l.addr; n.peer = l.peer
  }
  for (const n of nodes) {
    n.send({ cmd: 'subscribe', topic: TOPIC })
    n.send({ cmd: 'record', topic: TOPIC, first: 0, count: 1 })
  }
  for (let i = 0; i < N; i++) for (const j of [i + 1, i + 3]) nodes[i].send({ cmd: 'dial', addr: nodes[j % N].addr })

  // Warm-up 1: every node's mesh holds all its neighbours (D_lo is above the
  // degree, so both routers graft every subscribed neighbour).
  const t0 = Date.now()
  let short = []
  for (;;) {
    short = []
    for (let i = 0; i < N; i++) {
      const m = await nodes[i].ask({ cmd: 'mesh', topic: TOPIC }, 'mesh', 5000)
      const want = neighbours(i).map(j => nodes[j].peer)
      if (!want.every(p => m.peers.includes(p))) short.push(`${i}: ${m.peers.length}/${DEGREE}`)
    }
    if (short.length === 0) break
    if (Date.now() - t0 > 30_000) throw new Error(`${kind} mesh not formed after 30 s (node: mesh peers) ${short.join(', ')}`)
    await sleep(250)
  }
  const meshMs = Date.now() - t0
  // Warm-up 2: a probe reaches all nine receivers.
  let seq = 0
  for (let attempt = 0; ; attempt++) {
    await record(nodes, seq, 1)
    const done = await nodes[0].ask({ cmd: 'publish_run', topic: TOPIC, first: seq, count: 1, rate: 1, size: SIZE }, 'publish_done')
    seq++
    if (done.published === 1) {
      const end = Date.now() + 5000
      const got = new Array(N).fill(0)
      while (Date.now() < end && got.slice(1).some(x => x < 1)) {
        await sleep(50)
        for (let i = 1; i < N; i++) got[i] += (await nodes[i].ask({ cmd: 'report' }, 'report')).received
      }
      if (got.slice(1).every(x => x >= 1)) break
    }
    if (attempt === 4) throw new Error(`${kind} mesh: a probe did not reach every node (${done.error || 'lost'})`)
  }
  // Warm-up 3: traffic at the lowest rate, unmeasured, so that neither mesh
  // is timed while it is still compiling its hot paths (js's JIT) or growing
  // its buffers and windows; we wait (up to 15 s) until it is all delivered.
  const wrate = Math.min(RATES[0], 100)
  const wcount = Math.max(1, Math.round(wrate * WARMUP_S))
  await record(nodes, seq, wcount)
  const wdone = await nodes[0].ask({ cmd: 'publish_run', topic: TOPIC, first: seq, count: wcount, rate: wrate, size: SIZE },
    'publish_done', WARMUP_S * 1000 + 30_000)
  seq += wcount
  {
    const got = new Array(N).fill(0)
    const end = Date.now() + 15_000
    while (got.slice(1).some(x => x < wdone.published) && Date.now() < end) {
      await sleep(100)
      for (let i = 1; i < N; i++) got[i] += (await nodes[i].ask({ cmd: 'report' }, 'report')).received
    }
    if (got.slice(1).some(x => x < wdone.published)) {
      console.log(`${kind}: warm-up traffic not fully delivered (${got.slice(1).join(' ')} of ${wdone.published})`)
    }
  }
  // Idle cost (heartbeats, gossip, timers) over two seconds, for the record;
  // main-thread run time, finer than the clock ticks of /proc/<pid>/stat.
  const r0 = nodes.reduce((s, n) => s + n.sched().run, 0)
  await sleep(2000)
  const idleCpu = (nodes.reduce((s, n) => s + n.sched().run, 0) - r0) / 2e9
  return { nodes, seq, meshMs, idleCpu }
}

async function step (mesh, rate) {
  const { nodes } = mesh
  const count = Math.max(MIN_COUNT, Math.round(rate * SECONDS))
  const first = mesh.seq
  mesh.seq += count
  await record(nodes, first, count)
  const cpu0 = nodes.reduce((s, n) => s + n.cpu(), 0)
  const sched0 = nodes.map(n => n.sched())
  const done = await nodes[0].ask({ cmd: 'publish_run', topic: TOPIC, first, count, rate, size: SIZE },
    'publish_done', (count / rate) * 1000 + 60_000)
  const lat = []
  const nodeLat = nodes.map(() => [])
  const got = new Array(N).fill(0)
  let duplicates = 0
  const drainEnd = Date.now() + DRAIN_MS
  for (;;) {
    for (let i = 1; i < N; i++) {
      const r = await nodes[i].ask({ cmd: 'report' }, 'report')
      got[i] += r.received
      duplicates += r.duplicates
      for (const l of r.lat_us) { lat.push(l); nodeLat[i].push(l) }
    }
    if (got.slice(1).every(x => x >= done.published) || Date.now() > drainEnd) break
    await sleep(100)
  }
  const cpu = nodes.reduce((s, n) => s + n.cpu(), 0) - cpu0
  const sched1 = nodes.map(n => n.sched())
  const ran = sched1.reduce((a, x, i) => a + x.run - sched0[i].run, 0)
  const waited = sched1.reduce((a, x, i) => a + x.wait - sched0[i].wait, 0)
  const delivered = got.slice(1).reduce((a, b) => a + b, 0)
  lat.sort((a, b) => a - b)
  const q = p => lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] / 1000 : NaN
  // Publish intervals per second: the rate the publisher actually kept.
  const elapsed = done.elapsed_us / 1e6
  const r = {
    rate,
    count,
    published: done.published,
    publish_errors: done.errors,
    publish_error: done.error,
    slowest_publish_ms: (done.slowest_publish_us ?? NaN) / 1000,
    achieved_rate: done.published > 1 && elapsed > 0 ? (done.published - 1) / elapsed : rate,
    delivery: delivered / (count * (N - 1)),
    worst_node_delivery: Math.min(...got.slice(1)) / count,
    p50_ms: q(0.5),
    p99_ms: q(0.99),
    max_ms: q(1),
    duplicates,
    cpu_us_per_delivery: delivered ? (cpu * 1e6) / delivered : NaN,
    // Share of the nodes' runnable time spent waiting for a CPU.
    starved_pct: 100 * waited / (ran + waited),
    per_node: got.slice(1).map((g, k) => {
      const l = nodeLat[k + 1].sort((a, b) => a - b)
      return { node: k + 1, delivery: g / count, p50_ms: l.length ? l[Math.floor(l.length / 2)] / 1000 : NaN }
    })
  }
  r.sustained = r.delivery === 1 && r.achieved_rate >= 0.95 * rate
  r.kept_up = r.sustained && r.p99_ms <= BACKLOG_MS
  return r
}

function fmt (r) {
  return `rate ${String(r.rate).padStart(5)}/s (published ${r.achieved_rate.toFixed(0).padStart(5)}/s)  ` +
    `delivery ${(r.delivery * 100).toFixed(2).padStart(6)}% (worst node ${(r.worst_node_delivery * 100).toFixed(1)}%)  ` +
    `p50 ${r.p50_ms.toFixed(1).padStart(7)} ms  p99 ${r.p99_ms.toFixed(1).padStart(7)} ms  ` +
    `cpu ${r.cpu_us_per_delivery.toFixed(0).padStart(6)} us/delivered  starved ${r.starved_pct.toFixed(0).padStart(2)}%` +
    (r.publish_errors ? `  publish errors ${r.publish_errors} (${r.publish_error})` : '') +
    (r.kept_up ? '' : r.sustained ? '  [backlog]' : r.delivery === 1 ? '  [publisher behind]' : '  [loss]')
}

const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number)
for (const ev of ['unhandledRejection', 'uncaughtException']) {
  process.on(ev, e => { console.error(`bench: ${e?.message ?? e}`); killAll(); process.exit(1) })
}
const results = {}
const meta = { cpus: (await import('node:os')).cpus().length, loadavg_start: loadavg() }
console.log(`machine: ${meta.cpus} cpus, load average ${meta.loadavg_start.join(' ')} (other load on the machine skews the figures)`)
for (const kind of KINDS) {
  const mesh = await startMesh(kind)
  meta[kind] = { mesh_formed_ms: mesh.meshMs, idle_cpu_ms_per_s: mesh.idleCpu * 1000 }
  console.log(`${kind}: mesh formed in ${mesh.meshMs} ms, probe reached all ${N - 1}; idle CPU ${(mesh.idleCpu * 1000).toFixed(1)} ms/s for ${N} nodes`)
  results[kind] = []
  let failed = 0
  for (const rate of RATES) {
    const r = await step(mesh, rate)
    results[kind].push(r)
    console.log(`${kind.padEnd(4)} ${fmt(r)}`)
    if (VERBOSE) console.log(`     slowest publish call ${r.slowest_publish_ms.toFixed(1)} ms; per node: ` + r.per_node.map(x => `${x.node}:${(x.delivery * 100).toFixed(0)}%/${x.p50_ms.toFixed(0)}ms`).join(' '))
    // A step with losses may leave stragglers and a backlog behind; two in a
    // row and higher rates say nothing more.
    failed = r.sustained ? 0 : failed + 1
    if (failed === 2) break
    await sleep(500)
  }
  for (const n of mesh.nodes) n.send({ cmd: 'quit' })
  for (let t = 0; t < 30 && mesh.nodes.some(n => n.exited === null); t++) await sleep(100)
  for (const n of mesh.nodes) n.proc.kill('SIGKILL')
}

meta.loadavg_end = loadavg()
console.log(`load average at the end ${meta.loadavg_end.join(' ')}`)
const best = (kind, key = 'sustained') => {
  const ok = (results[kind] ?? []).filter(r => r[key])
  return ok.length ? ok[ok.length - 1] : null
}
const summary = { rates: RATES, seconds: SECONDS, min_count: MIN_COUNT, drain_ms: DRAIN_MS, backlog_ms: BACKLOG_MS, meta, results }
for (const kind of KINDS) {
  summary[`${kind}_max_rate`] = best(kind)?.rate ?? 0
  summary[`${kind}_max_kept_up_rate`] = best(kind, 'kept_up')?.rate ?? 0
}
if (KINDS.includes('ours') && KINDS.includes('js')) {
  const o = best('ours'); const j = best('js')
  summary.ratio = j ? (o?.rate ?? 0) / j.rate : null
  console.log(`highest rate at 100% delivery: ours ${o?.rate ?? 0}/s, js ${j?.rate ?? 0}/s, ` +
    `ratio ours/js = ${summary.ratio === null ? 'n/a (js reached 100% at no rate)' : summary.ratio.toFixed(2)} (goal >= 6)`)
  const ok = best('ours', 'kept_up'); const jk = best('js', 'kept_up')
  summary.ratio_kept_up = jk ? (ok?.rate ?? 0) / jk.rate : null
  console.log(`highest rate kept up with (100% delivery, p99 <= ${BACKLOG_MS} ms): ours ${ok?.rate ?? 0}/s, js ${jk?.rate ?? 0}/s, ` +
    `ratio ours/js = ${summary.ratio_kept_up === null ? 'n/a (js kept up with no rate)' : summary.ratio_kept_up.toFixed(2)} (goal >= 6)`)
  if (j) {
    const same = results.ours.find(r => r.rate === j.rate)
    if (same) {
      summary.p99_at_js_max = { rate: j.rate, ours_ms: same.p99_ms, js_ms: j.p99_ms }
      summary.cpu_at_js_max = { rate: j.rate, ours_us: same.cpu_us_per_delivery, js_us: j.cpu_us_per_delivery }
      console.log(`at ${j.rate}/s (js's highest): p99 ours ${same.p99_ms.toFixed(1)} ms vs js ${j.p99_ms.toFixed(1)} ms ` +
        `(${same.p99_ms <= j.p99_ms ? 'no higher: goal met' : 'higher: goal missed'}); ` +
        `cpu per delivery ours ${same.cpu_us_per_delivery.toFixed(0)} us vs js ${j.cpu_us_per_delivery.toFixed(0)} us ` +
        `(ours/js = ${(same.cpu_us_per_delivery / j.cpu_us_per_delivery).toFixed(2)})`)
    }
  }
}
if (JSON_OUT) writeFileSync(JSON_OUT, JSON.stringify(summary, null, 1))
process.exit(0)
