// pellum-node after a crowd of connections that never read
// (PELLUM_YAMUX_HOSTILE_BIN in its "stuck" mode):
//
//   PELLUM_NODE_BIN=build/pellum-node PELLUM_YAMUX_HOSTILE_BIN=build/tests/yamux_hostile node yamux_stalled.mjs
//
// 96 connections from 6 addresses (16 each, the most one address may hold),
// for 40 s, each filling the node's writes to it and opening 128 request
// streams of 250 KiB every 10.5 s. The node keeps closing what it finds idle
// while they still open streams. Once they have gone, the node must serve a
// peer it has never seen within 5 s (dial and ping), hand its memory back
// to within 64 MiB of what it held before the attack (not judged under a
// sanitizer) and end within 10 s of SIGTERM. Under the attack its resident
// memory must stay within what the README gives for so many connections.
// Before, a stream the node took from a connection it was closing could
// loop in its write without ever waiting, and held the node's network
// thread for good.
import { spawn } from 'node:child_process'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, onCleanup, track, signal, rssMiB, sleep, CHECK_RSS, CHECK_LATENCY } from './lib.mjs'

bound(85_000)
const HOSTILE = process.env.PELLUM_YAMUX_HOSTILE_BIN
if (!HOSTILE) { console.error('usage: PELLUM_YAMUX_HOSTILE_BIN=... yamux_stalled.mjs'); process.exit(2) }
const ADDRESSES = 6
// The thread-checked node, many times slower, gets a quarter of the crowd,
// and the connections it cannot upgrade within 10 s while the first ones
// flood it are only counted: the run is there for what the checker reports.
const SANITIZED = Boolean(process.env.PELLUM_NODE_SANITIZER)
const PER_ADDRESS = SANITIZED ? 4 : 16
const SECONDS = 40
// The thread-checked node is many times slower: it gets more time for its
// first answer (its memory is not judged there).
const FRESH_PING_MS = CHECK_LATENCY ? 5000 : 20_000
const RSS_AFTER_MIB = 64
// What the README says N connections may make the node hold: max(64, N) MiB
// of stream data, max(16, N / 8) MiB of requests not yet answered, and each
// connection's buffers (704 KiB) and streams (256 of 1.2 KiB); a fifth more
// for the allocator's own overhead.
const N = ADDRESSES * PER_ADDRESS
const RSS_DURING_MIB = 1.2 * (Math.max(64, N) + Math.max(16, N / 8) + N * (704 + 256 * 1.2) / 1024)
// The node hands freed memory back every 10 s: two rounds at the most.
const RSS_BACK_MS = 22_000
const STOP_MS = 10_000

main(async () => {
  const rpc = await fakeRpc()
  const p2pPort = port()
  const n = await new Node('stalled', {
    dir: scratch('stalled'), p2pPort, apiPort: port(), rpc, env: { PELLUM_LOG: 'pellum_node=info,libp2p=warn' }
  }).ready()
  const pid = n.proc.pid
  const target = multiaddr(n.addr)
  await sleep(2000)
  const rssBefore = rssMiB(pid)
  let rssPeak = rssBefore
  const sampler = setInterval(() => { rssPeak = Math.max(rssPeak, rssMiB(pid)) }, 500)
  onCleanup(() => clearInterval(sampler))

  const attacks = []
  for (let i = 0; i < ADDRESSES; i++) {
    const a = track(spawn(HOSTILE, ['stuck', '127.0.0.1', String(p2pPort), `127.0.0.${2 + i}`, String(SECONDS), String(PER_ADDRESS)],
      { stdio: ['ignore', 'pipe', 'inherit'] }))
    onCleanup(() => signal(a, 'SIGKILL'))
    let summary = ''
    a.stdout.on('data', d => { summary += d })
    attacks.push(new Promise(resolve => a.on('exit', (code, sig) => resolve(summary.trim() || `no summary: exit ${code ?? sig}`))))
  }
  const summaries = await Promise.all(attacks)
  clearInterval(sampler)
  const rssEnd = rssMiB(pid)
  for (const s of summaries) console.log(`attack: ${s}`)
  const connected = summaries.reduce((sum, s) => sum + Number(s.match(/connections (\d+)/)?.[1] ?? 0), 0)

  // A peer the node has never seen, as soon as the attackers have gone.
  const fresh = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', { services: { identify: identify(), ping: ping() } }))
  onCleanup(() => fresh.stop())
  const started = Date.now()
  let pingMs = null
  let pingError = null
  try {
    await fresh.services.ping.ping(target, { signal: AbortSignal.timeout(FRESH_PING_MS) })
    pingMs = Date.now() - started
  } catch (e) {
    pingError = e?.message ?? String(e)
  }
  console.log(`fresh peer: ${pingMs !== null ? `dialled and pinged in ${pingMs} ms` : `no ping within ${FRESH_PING_MS} ms: ${pingError}`}`)

  // The memory the attack took, given back.
  const backBy = Date.now() + RSS_BACK_MS
  let rssAfter = rssMiB(pid)
  while (CHECK_RSS && rssAfter - rssBefore > RSS_AFTER_MIB && Date.now() < backBy && !n.exited) {
    await sleep(500)
    rssAfter = rssMiB(pid)
  }
  console.log(`node rss: ${rssBefore.toFixed(1)} MiB before, peak ${rssPeak.toFixed(1)} under the attack, ` +
    `${rssEnd.toFixed(1)} as it ended, ${rssAfter.toFixed(1)} after`)

  const stopAt = Date.now()
  const exit = await Promise.race([n.stop('SIGTERM'), sleep(STOP_MS).then(() => null)])
  const stopMs = Date.now() - stopAt
  console.log(`SIGTERM: ${exit ? `ended in ${stopMs} ms, ${JSON.stringify(exit)}` : `still running after ${STOP_MS} ms`}`)

  check(SANITIZED ? connected > 0 : connected === N, `the attack connected ${N} times: ${connected}`)
  check(pingMs !== null, `a fresh peer pings within ${FRESH_PING_MS} ms of the attack's end: ${pingError}`)
  check(!CHECK_RSS || rssPeak - rssBefore <= RSS_DURING_MIB,
    `resident memory within ${RSS_DURING_MIB.toFixed(0)} MiB under the attack: ${rssBefore.toFixed(1)} -> ${rssPeak.toFixed(1)} MiB`)
  check(!CHECK_RSS || rssAfter - rssBefore <= RSS_AFTER_MIB,
    `resident memory back within ${RSS_AFTER_MIB} MiB: ${rssBefore.toFixed(1)} -> ${rssAfter.toFixed(1)} MiB`)
  check(exit !== null, `the node ends within ${STOP_MS} ms of SIGTERM`)
  check(exit?.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok yamux stalled')
})
