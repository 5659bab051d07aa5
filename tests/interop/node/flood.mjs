// A pellum-node under a flood of hostile TCP connections, with a js-libp2p
// peer that behaves:
//
//   PELLUM_NODE_BIN=build/pellum-node node flood.mjs
//
// 5000 connections that never send a byte and 1000 that send garbage hammer
// the node's libp2p port (each one reopened as soon as the node closes it);
// meanwhile a js-libp2p peer connects, pings and sends a bilateral request,
// which must be answered "ACK". Then the flood stops, and a minute later the
// node's resident memory must be back within 10 MiB of what it was before.
// Then the same over QUIC: half-open handshakes, 64 a second from each of two
// addresses (PELLUM_QUIC_FLOOD_BIN, one of them answering the node's Retry),
// while a QUIC js-libp2p peer connects, pings and gets its bilateral answer;
// once the flood is over and its handshakes timed out, the node's resident
// memory must again be within 10 MiB of what it was before it.
// The figures come out as lines of "name: value" with "met" or "MISSED" for
// each goal; the exit status is 0 only when every goal is met.
import { createConnection } from 'node:net'
import { spawn } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { Node, fakeRpc, scratch, port, main, bound, onCleanup, bilateral, rssMiB, sleep } from './lib.mjs'

const IDLE = 5000
const GARBAGE = 1000
// The crowd comes from a handful of addresses of its own (all of 127/8 is
// loopback); the peer that behaves connects from 127.0.0.1.
const IDLE_SOURCES = ['127.0.1.1', '127.0.1.2', '127.0.1.3', '127.0.1.4']
const GARBAGE_SOURCES = ['127.0.2.1', '127.0.2.2']
const SETTLE_MS = 60_000
const RSS_GOAL_MIB = 10
// The QUIC flood: rate and length per flooding address, and the wait for
// its half-open handshakes to time out (10 s) before memory is measured.
const QUIC_FLOOD_RATE = 64
const QUIC_FLOOD_SECONDS = 25
const QUIC_SOURCES = [['127.0.3.1', false], ['127.0.3.2', true]]
const QUIC_SETTLE_MS = 20_000

bound(360_000)

function fds (pid) { return readdirSync(`/proc/${pid}/fd`).length }

// Keeps `count` connections open from `sources`, each reopened when closed;
// `garbage` ones write random bytes every 50 ms.
function crowd ({ count, sources, garbage, target }) {
  const state = { opened: 0, closedByNode: 0, stopped: false, sockets: new Set() }
  const one = i => {
    if (state.stopped) return
    const s = createConnection({ host: '127.0.0.1', port: target, localAddress: sources[i % sources.length] })
    state.sockets.add(s)
    let timer = null
    s.on('connect', () => {
      state.opened++
      if (garbage) timer = setInterval(() => s.write(randomBytes(64)), 50)
    })
    s.on('error', () => {})
    s.on('close', () => {
      if (timer) clearInterval(timer)
      state.sockets.delete(s)
      if (!state.stopped) {
        state.closedByNode++
        setTimeout(() => one(i), 100)
      }
    })
  }
  for (let i = 0; i < count; i++) one(i)
  state.stop = () => {
    state.stopped = true
    for (const s of state.sockets) s.destroy()
  }
  return state
}

// Retries as a real client does: a refused attempt is tried again shortly.
async function attempt (what, fn, ms = 30_000) {
  const end = Date.now() + ms
  let tries = 0
  for (;;) {
    tries++
    const started = Date.now()
    try {
      const v = await fn(AbortSignal.timeout(Math.max(1000, Math.min(10_000, end - Date.now()))))
      return { v, ms: Date.now() - started, tries }
    } catch (e) {
      if (Date.now() > end) throw new Error(`${what}: ${e?.message ?? e} after ${tries} tries`)
      await sleep(200)
    }
  }
}

const results = []
function goal (name, value, ok, unit = '') {
  results.push(ok)
  console.log(`${name}: ${value}${unit} ${ok ? 'met' : 'MISSED'}`)
}

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('flood')
  const p2pPort = port()
  const n = await new Node('flood', { dir, p2pPort, apiPort: port(), rpc, env: { PELLUM_LOG: 'pellum_node=info,libp2p=warn' } }).ready()
  const pid = n.proc.pid
  await sleep(2000)
  const rssStart = rssMiB(pid)
  console.log(`node before the flood: rss ${rssStart.toFixed(1)} MiB, ${fds(pid)} fds`)

  const idle = crowd({ count: IDLE, sources: IDLE_SOURCES, garbage: false, target: p2pPort })
  const junk = crowd({ count: GARBAGE, sources: GARBAGE_SOURCES, garbage: true, target: p2pPort })
  onCleanup(() => { idle.stop(); junk.stop() })
  await sleep(5000)
  console.log(`flood: ${IDLE} idle connections from ${IDLE_SOURCES.length} addresses, ${GARBAGE} sending garbage from ${GARBAGE_SOURCES.length}; ` +
    `${idle.opened + junk.opened} connections made in 5 s, ${idle.closedByNode + junk.closedByNode} closed by the node (each reopened)`)
  console.log(`node under the flood: rss ${rssMiB(pid).toFixed(1)} MiB, ${fds(pid)} fds`)

  const peer = await createLibp2p({
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() }
  })
  onCleanup(() => peer.stop())
  const target = multiaddr(n.addr)
  let ok = true
  try {
    const conn = await attempt('connect', signal => peer.dial(target, { signal }))
    console.log(`peer connected under the flood in ${conn.ms} ms (${conn.tries} tries)`)
    const rtt = await attempt('ping', signal => peer.services.ping.ping(target, { signal }))
    console.log(`peer pinged under the flood: rtt ${rtt.v} ms (${rtt.tries} tries)`)
    const ack = await attempt('bilateral', () => bilateral(peer, target, Buffer.from([1, 2, 3])))
    const acked = ack.v.length === 7 && ack.v.readUInt32LE(0) === 3 && ack.v.subarray(4).toString() === 'ACK'
    console.log(`peer's bilateral request under the flood answered in ${ack.ms} ms: ${acked ? 'ACK' : ack.v.toString('hex')}`)
    ok = acked
  } catch (e) {
    console.log(`peer under the flood: ${e.message}`)
    ok = false
  }
  goal('a well-behaved js-libp2p peer connects, pings and gets its bilateral answer under the flood', ok ? 'yes' : 'no', ok)
  console.log(`node at the end of the flood: rss ${rssMiB(pid).toFixed(1)} MiB, ${fds(pid)} fds`)
  await peer.stop()
  idle.stop()
  junk.stop()

  await sleep(SETTLE_MS)
  const rssAfter = rssMiB(pid)
  console.log(`node ${SETTLE_MS / 1000} s after the flood: rss ${rssAfter.toFixed(1)} MiB, ${fds(pid)} fds`)
  goal(`resident memory ${SETTLE_MS / 1000} s after the flood against before it (goal: within ${RSS_GOAL_MIB} MiB)`,
    `${(rssAfter - rssStart).toFixed(1)}`, rssAfter - rssStart <= RSS_GOAL_MIB, ' MiB')

  // Half-open QUIC handshakes, and a QUIC peer that behaves.
  const floodBin = process.env.PELLUM_QUIC_FLOOD_BIN
  if (!floodBin) throw new Error('PELLUM_QUIC_FLOOD_BIN is not set')
  const quicStart = rssMiB(pid)
  console.log(`node before the QUIC flood: rss ${quicStart.toFixed(1)} MiB`)
  const floods = QUIC_SOURCES.map(([source, followRetry]) => {
    const args = ['127.0.0.1', String(p2pPort), source, String(QUIC_FLOOD_RATE), String(QUIC_FLOOD_SECONDS)]
    if (followRetry) args.push('follow-retry')
    const proc = spawn(floodBin, args, { stdio: ['ignore', 'pipe', 'inherit'] })
    onCleanup(() => proc.kill('SIGKILL'))
    let out = ''
    proc.stdout.on('data', d => { out += d })
    return new Promise(resolve => proc.on('close', () => resolve(`${source}${followRetry ? ' (following Retry)' : ''}: ${out.trim()}`)))
  })
  await sleep(5000)
  console.log(`node under the QUIC flood: rss ${rssMiB(pid).toFixed(1)} MiB`)
  const qpeer = await createLibp2p({ transports: [quic()], services: { identify: identify(), ping: ping() } })
  onCleanup(() => qpeer.stop())
  const qtarget = multiaddr(`/ip4/127.0.0.1/udp/${p2pPort}/quic-v1/p2p/${n.addr.split('/p2p/')[1]}`)
  let qok = true
  try {
    const conn = await attempt('connect', signal => qpeer.dial(qtarget, { signal }))
    console.log(`QUIC peer connected under the flood in ${conn.ms} ms (${conn.tries} tries)`)
    const rtt = await attempt('ping', signal => qpeer.services.ping.ping(qtarget, { signal }))
    console.log(`QUIC peer pinged under the flood: rtt ${rtt.v} ms (${rtt.tries} tries)`)
    const ack = await attempt('bilateral', () => bilateral(qpeer, qtarget, Buffer.from([1, 2, 3])))
    qok = ack.v.length === 7 && ack.v.readUInt32LE(0) === 3 && ack.v.subarray(4).toString() === 'ACK'
    console.log(`QUIC peer's bilateral request under the flood answered in ${ack.ms} ms: ${qok ? 'ACK' : ack.v.toString('hex')}`)
  } catch (e) {
    console.log(`QUIC peer under the flood: ${e.message}`)
    qok = false
  }
  goal('a js-libp2p QUIC peer connects, pings and gets its bilateral answer under the handshake flood', qok ? 'yes' : 'no', qok)
  await qpeer.stop()
  for (const line of await Promise.all(floods)) console.log(`QUIC flood from ${line}`)
  await sleep(QUIC_SETTLE_MS)
  const quicAfter = rssMiB(pid)
  console.log(`node ${QUIC_SETTLE_MS / 1000} s after the QUIC flood: rss ${quicAfter.toFixed(1)} MiB`)
  goal(`resident memory ${QUIC_SETTLE_MS / 1000} s after the QUIC handshake flood against before it (goal: within ${RSS_GOAL_MIB} MiB)`,
    `${(quicAfter - quicStart).toFixed(1)}`, quicAfter - quicStart <= RSS_GOAL_MIB, ' MiB')
  if (results.some(r => !r)) throw new Error('a goal was missed')
})
