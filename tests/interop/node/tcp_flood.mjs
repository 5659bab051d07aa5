// pellum-node under a sustained flood of TCP connections that stall their
// upgrade, while fresh js-libp2p peers come one after another:
//
//   PELLUM_NODE_BIN=build/pellum-node node tcp_flood.mjs
//
// For FLOOD_SECONDS, STALL_RATE connections a second connect and send
// nothing, each from an address of its own (127.A.B.C, consecutive ones in
// different /16s, so no per-address bound stops them) and each held open for
// HOLD_MS unless the node closes it; beside them GARBAGE_RATE a second send
// random bytes every 50 ms. Every PEER_EVERY_MS a new js-libp2p peer (a key
// and a connection of its own) dials the node and pings it, once, within
// PEER_MS: every one of them must get its answer. Once the flood is over and
// what it left has timed out, the node's resident memory must be back within
// RSS_GOAL_MIB of what it was before it (not judged under a sanitizer, whose
// allocator keeps what is freed).
import { createConnection } from 'node:net'
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, onCleanup, rssMiB, sleep, CHECK_RSS, SANITIZED_SLOWDOWN } from './lib.mjs'

bound(80_000)
const FLOOD_SECONDS = 18
// Under the thread checker the node accepts and drops connections many times
// slower: the flood comes slower by SANITIZED_SLOWDOWN there, which still
// keeps more connections stalled than the node has upgrade slots (128).
const STALL_RATE = 220 / SANITIZED_SLOWDOWN
const GARBAGE_RATE = 20 / SANITIZED_SLOWDOWN
// The rate the flood must keep up, judged over the whole flood.
const KEPT_RATE = 200 / SANITIZED_SLOWDOWN
const HOLD_MS = 12_000
const PEER_EVERY_MS = 3000
const PEER_MS = 10_000
const SETTLE_MS = 15_000
const RSS_GOAL_MIB = 10

// The i-th flooding address: 127.A.B.C with A moving fastest, so each one
// is in another /16 from the last; 127.0/16 (the peers') is never used.
function floodAddress (i) {
  const a = 1 + (i % 250)
  const b = Math.floor(i / 250) % 250
  const c = 1 + Math.floor(i / 62_500) % 250
  return `127.${a}.${b}.${c}`
}

// Opens `rate` connections a second until stopped; `garbage` ones write
// random bytes every 50 ms. Each is held HOLD_MS unless the node ends it.
function flood ({ rate, garbage, target, first }) {
  const state = { attempted: 0, opened: 0, failed: 0, endedByNode: 0, sockets: new Set(), stopped: false }
  const started = Date.now()
  let next = first
  let made = 0
  const one = () => {
    const s = createConnection({ host: '127.0.0.1', port: target, localAddress: floodAddress(next++) })
    state.sockets.add(s)
    let writer = null
    const hold = setTimeout(() => s.destroy(), HOLD_MS)
    s.resume()  // reads (and drops) what the node says, so its close is seen
    s.on('connect', () => {
      state.opened++
      if (garbage) writer = setInterval(() => s.write(randomBytes(64)), 50)
    })
    s.on('error', () => { state.failed++ })
    s.on('end', () => { state.endedByNode++ })
    s.on('close', () => {
      clearTimeout(hold)
      if (writer) clearInterval(writer)
      state.sockets.delete(s)
    })
  }
  // Catches up with the rate on every tick, however late the tick comes.
  const tick = setInterval(() => {
    const due = Math.floor((Date.now() - started) * rate / 1000)
    while (made < due) { made++; state.attempted++; one() }
  }, 5)
  state.stop = () => {
    state.stopped = true
    clearInterval(tick)
    for (const s of state.sockets) s.destroy()
  }
  return state
}

// A fresh js-libp2p peer: dials the node and pings it once, within PEER_MS.
async function freshPeer (target) {
  const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', { services: { identify: identify(), ping: ping() } }))
  const started = Date.now()
  try {
    const rtt = await peer.services.ping.ping(target, { signal: AbortSignal.timeout(PEER_MS) })
    return { ok: true, ms: Date.now() - started, rtt }
  } catch (e) {
    return { ok: false, ms: Date.now() - started, error: e?.message ?? String(e) }
  } finally {
    await peer.stop()
  }
}

main(async () => {
  const rpc = await fakeRpc()
  const p2pPort = port()
  const n = await new Node('tcp-flood', {
    dir: scratch('tcp-flood'), p2pPort, apiPort: port(), rpc, env: { PELLUM_LOG: 'pellum_node=info,libp2p=warn' }
  }).ready()
  const pid = n.proc.pid
  await sleep(2000)
  const rssBefore = rssMiB(pid)
  const target = multiaddr(n.addr)

  const stalls = flood({ rate: STALL_RATE, garbage: false, target: p2pPort, first: 0 })
  const junk = flood({ rate: GARBAGE_RATE, garbage: true, target: p2pPort, first: 5_000_000 })
  onCleanup(() => { stalls.stop(); junk.stop() })
  const floodStarted = Date.now()
  const peers = []
  await sleep(PEER_EVERY_MS)
  while (Date.now() - floodStarted < FLOOD_SECONDS * 1000 - PEER_EVERY_MS) {
    const r = await freshPeer(target)
    peers.push(r)
    console.log(`fresh peer ${peers.length} under the flood: ${r.ok ? `pinged in ${r.ms} ms (rtt ${r.rtt} ms)` : `failed after ${r.ms} ms: ${r.error}`}`)
    await sleep(Math.max(0, PEER_EVERY_MS - r.ms))
  }
  const rssDuring = rssMiB(pid)
  await sleep(Math.max(0, FLOOD_SECONDS * 1000 - (Date.now() - floodStarted)))
  const seconds = (Date.now() - floodStarted) / 1000
  stalls.stop()
  junk.stop()
  console.log(`flood: ${stalls.attempted} stalled connections in ${seconds.toFixed(1)} s (${(stalls.attempted / seconds).toFixed(0)} a second, ` +
    `${stalls.opened} connected, ${stalls.endedByNode} ended by the node, ${stalls.failed} failed or reset), ${junk.attempted} sending garbage ` +
    `(${junk.endedByNode} ended by the node, ${junk.failed} failed or reset)`)
  const pinged = peers.filter(p => p.ok).length
  console.log(`fresh peers pinging under the flood: ${pinged} of ${peers.length}`)
  check(stalls.attempted >= KEPT_RATE * FLOOD_SECONDS * 0.9,
    `the flood kept up ${KEPT_RATE} stalled connections a second: ${stalls.attempted} in ${seconds.toFixed(1)} s`)
  check(peers.length >= 4, `at least four fresh peers came during the flood: ${peers.length}`)
  check(pinged === peers.length, `every fresh peer connected and pinged within ${PEER_MS} ms: ${pinged} of ${peers.length}`)

  // What the flood left upgrading times out (the upgrade's 10 s at most).
  await sleep(SETTLE_MS)
  const rssAfter = rssMiB(pid)
  console.log(`node rss: ${rssBefore.toFixed(1)} MiB before the flood, ${rssDuring.toFixed(1)} under it, ${rssAfter.toFixed(1)} ${SETTLE_MS / 1000} s after it`)
  check(!CHECK_RSS || rssAfter - rssBefore <= RSS_GOAL_MIB,
    `resident memory back within ${RSS_GOAL_MIB} MiB: ${rssBefore.toFixed(1)} -> ${rssAfter.toFixed(1)} MiB`)
  // And a peer still gets in once it is over.
  const last = await freshPeer(target)
  check(last.ok, `a fresh peer pings after the flood: ${last.error ?? `${last.ms} ms`}`)
  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok tcp flood')
})
