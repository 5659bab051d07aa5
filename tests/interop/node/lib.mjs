// Helpers of the pellum-node process tests: real node processes on loopback,
// a fake Solana JSON-RPC server, the local API over HTTP and WebSocket.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'
import { check, until } from '../wait.mjs'

export const BIN = process.env.PELLUM_NODE_BIN
if (!BIN) { console.error('PELLUM_NODE_BIN is not set'); process.exit(2) }

const children = new Set()
const cleanups = []
// Every node started, for the sanitizer reports in their standard error.
const nodes = []
export function onCleanup (fn) { cleanups.push(fn) }
// A child started in a process group of its own (`detached`) is signalled
// with the whole group: a wrapper's own children (a node in a namespace of
// its own) would outlive the wrapper, holding the test's output open.
export function signal (proc, sig) {
  try { if (proc.detachedGroup) process.kill(-proc.pid, sig); else proc.kill(sig) } catch {}
}
export function track (proc) {
  children.add(proc)
  proc.on('exit', () => children.delete(proc))
  return proc
}
export async function finish (code) {
  for (const c of children) signal(c, 'SIGKILL')
  for (const fn of cleanups) { try { await fn() } catch {} }
  // What the nodes wrote before they went is still in the pipes.
  await Promise.race([Promise.all(nodes.map(n => n.stderrDone)), new Promise(r => setTimeout(r, 2000))])
  // A node built with a sanitizer reports on its standard error and may carry
  // on (or exit in the middle of a case whose failure then says nothing of
  // why): a report fails the test whatever the checks saw, and is shown.
  for (const n of nodes) {
    if (n.sanitizerReports.length === 0) continue
    console.error(`FAIL ${n.name}: ${n.sanitizerReports.length} sanitizer report(s)`)
    for (const r of n.sanitizerReports) console.error(r.join('\n'))
    code = code || 1
  }
  process.exit(code)
}
// ctest's timeout (and `timeout`) end a test with SIGTERM: its nodes go too.
process.on('SIGTERM', () => { console.error('SIGTERM'); finish(2) })
export function bound (ms) {
  setTimeout(() => { console.error('TIMEOUT'); finish(2) }, ms).unref()
}
export async function main (fn) {
  try { await fn(); await finish(0) } catch (e) { console.error('FAIL', e?.stack ?? e); await finish(1) }
}

export { check, until }

export function scratch (name) {
  const dir = mkdtempSync(join(tmpdir(), `pellum-${name}-`))
  onCleanup(() => rmSync(dir, { recursive: true, force: true }))
  return dir
}

// Below the kernel's ephemeral range (32768 and up): a port taken from there
// may already be the listener or the local end of a js peer, and a node
// that cannot bind exits at start.
let nextPort = 10000 + Math.floor(Math.random() * 20000)
export function port () { return nextPort++ }

// A process's resident memory, in MiB. A sanitizer build (PELLUM_NODE_SANITIZER,
// set by scripts/tsan-test) keeps freed memory in its allocator's own
// quarantine: its resident memory says nothing of the program's, and the
// memory checks only print their figures there (CHECK_RSS false).
export const CHECK_RSS = !process.env.PELLUM_NODE_SANITIZER
// Under the thread checker the node runs many times slower: a flood sized
// for the Release program outruns it, and round trips measure the checker.
// The floods there run slower by at least this factor (still past what one peer may
// hold), and latencies are printed, not judged (CHECK_LATENCY false).
export const SANITIZED_SLOWDOWN = process.env.PELLUM_NODE_SANITIZER ? 10 : 1
export const CHECK_LATENCY = !process.env.PELLUM_NODE_SANITIZER
export function rssMiB (pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)
  return m ? Number(m[1]) / 1024 : NaN
}
export const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

// A Solana JSON-RPC endpoint answering getSlot; `stall` leaves every request unanswered.
export async function fakeRpc ({ stall = false } = {}) {
  let slot = 1000
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', d => { body += d })
    req.on('end', () => {
      if (stall) return
      let id = 1
      try { id = JSON.parse(body).id } catch {}
      res.setHeader('content-type', 'application/json')
      res.end(JSON.stringify({ jsonrpc: '2.0', id, result: slot++ }))
    })
  })
  await new Promise(r => server.listen(0, '127.0.0.1', r))
  onCleanup(() => { server.closeAllConnections(); server.close() })
  return `http://127.0.0.1:${server.address().port}`
}

// One pellum-node process. `ip` is the address it listens on (loopback by
// default); without `apiPort` it serves no API. `wrap` runs it under another
// command (a namespace of its own: dcutr/host NAME IP GATEWAY).
export class Node {
  constructor (name, { dir, p2pPort, apiPort, rpc, ip = '127.0.0.1', bootstrap = [], extra = [], env = {}, wrap = [] }) {
    this.name = name
    this.dir = dir
    this.p2pPort = p2pPort
    this.apiPort = apiPort
    this.lines = []
    this.exited = null
    // Each report: its lines from the warning to the summary.
    this.sanitizerReports = []
    let report = null
    nodes.push(this)
    const args = ['--listen-addr', `/ip4/${ip}/tcp/${p2pPort}`, '--no-default-bootstrap',
      '--keypair-path', join(dir, 'key'), '--log-dir', join(dir, 'logs'), '--rpc-url', rpc,
      '--kora-url', 'none', '--agent-name', name, ...extra]
    if (apiPort) args.push('--api-addr', `127.0.0.1:${apiPort}`)
    for (const b of bootstrap) args.push('--bootstrap', b)
    const [cmd, ...pre] = [...wrap, BIN]
    this.proc = spawn(cmd, [...pre, ...args], {
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: wrap.length > 0,
      env: { ...process.env, NO_COLOR: '1', PELLUM_LOG: 'pellum_node=debug,libp2p=warn', ...env }
    })
    this.proc.detachedGroup = wrap.length > 0
    track(this.proc)
    const take = line => {
      this.lines.push(line)
      if (process.env.VERBOSE) console.log(`[${name}] ${line}`)
    }
    const stdout = createInterface({ input: this.proc.stdout })
    stdout.on('line', take)
    const stderr = createInterface({ input: this.proc.stderr })
    this.stderrDone = new Promise(resolve => stderr.on('close', resolve))
    // Every line the node wrote has been read.
    this.silent = false
    Promise.all([new Promise(resolve => stdout.on('close', resolve)), this.stderrDone]).then(() => { this.silent = true })
    stderr.on('line', line => {
      take(line)
      if (/^WARNING: ThreadSanitizer/.test(line)) {
        report = [line]
        this.sanitizerReports.push(report)
      } else if (report) {
        report.push(line)
        if (/^SUMMARY: /.test(line) || report.length > 400) report = null
      }
    })
    this.exit = new Promise(resolve => this.proc.on('exit', (code, sig) => {
      this.exited = { code, signal: sig }
      resolve(this.exited)
    }))
  }

  find (re) { for (const l of this.lines) { const m = l.match(re); if (m) return m } return null }
  count (re) { return this.lines.filter(l => re.test(l)).length }
  // A node that has gone will print nothing more: say so at once, with its
  // last words, instead of waiting out the time.
  async line (re, ms = 20_000) {
    return until(`${this.name}: ${re}`, () => {
      const m = this.find(re)
      if (!m && this.exited && this.silent) {
        throw new Error(`${this.name} exited (${JSON.stringify(this.exited)}) before ${re}: ${this.lines.slice(-3).join(' | ')}`)
      }
      return m
    }, ms)
  }

  async ready () {
    const m = await this.line(/Pellum bootstrap multiaddr: (\S+)/)
    this.addr = m[1]
    this.peerId = this.addr.split('/p2p/')[1]
    this.agentId = (await this.line(/Pellum node starting.*agent_id=([0-9a-f]{64})/))[1]
    if (this.apiPort) await this.line(/API listening on/)
    return this
  }

  async post (path, body) {
    const res = await fetch(`http://127.0.0.1:${this.apiPort}${path}`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body)
    })
    return { status: res.status, body: await res.text() }
  }

  // Records arriving on a WebSocket stream of the API.
  async stream (path) {
    const ws = new WebSocket(`ws://127.0.0.1:${this.apiPort}${path}`)
    const records = []
    ws.onmessage = ev => { try { records.push(JSON.parse(ev.data)) } catch {} }
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject })
    onCleanup(() => ws.close())
    return records
  }

  async stop (sig = 'SIGTERM') {
    signal(this.proc, sig)
    return this.exit
  }
}

export function b64 (text) { return Buffer.from(text).toString('base64') }
export function hex (bytes) { return Buffer.from(bytes).toString('hex') }

// A js-libp2p gossipsub peer on loopback (TCP, Noise, yamux) subscribed to
// `topic` and stopped when the test ends: `got` holds the data (Buffers) of
// the messages on `topic` it received, `has(bytes)` whether one is `bytes`.
// `rest`: more options of the node (a connection gater, say).
export async function jsGossipPeer (topic, rest = {}) {
  const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    ...rest,
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true }) }
  }))
  onCleanup(() => peer.stop())
  const got = []
  peer.services.pubsub.addEventListener('gossipsub:message', e => {
    if (e.detail.msg.topic === topic) got.push(Buffer.from(e.detail.msg.data))
  })
  peer.services.pubsub.subscribe(topic)
  return { peer, got, has: bytes => got.some(d => Buffer.compare(d, Buffer.from(bytes)) === 0) }
}

// One request over "/pellum/bilateral/1.0.0" (u32 little-endian length, then
// the body), and everything the node sends back before closing the stream.
export const BILATERAL_PROTOCOL = '/pellum/bilateral/1.0.0'
export async function bilateral (peer, target, bytes) {
  return bilateralOver(await peer.dialProtocol(target, BILATERAL_PROTOCOL), bytes)
}
// The same exchange over a stream already open on the protocol.
export async function bilateralOver (stream, bytes) {
  const len = Buffer.alloc(4)
  len.writeUInt32LE(bytes.length)
  stream.send(Buffer.concat([len, Buffer.from(bytes)]))
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
  return Buffer.concat(parts)
}
