// pellum-node beside hostile raw-yamux peers (PELLUM_YAMUX_HOSTILE_BIN),
// with a js-libp2p peer that behaves:
//
//   PELLUM_NODE_BIN=build/pellum-node PELLUM_YAMUX_HOSTILE_BIN=build/tests/yamux_hostile node yamux_buffers.mjs CASE
//
// CASE is one of
//   stuck     two connections that never read while every 10.5 s each opens
//             128 streams of 250 KiB (bilateral requests of 64 KiB and more);
//   requests  16 connections keeping 100 bilateral streams each that send
//             only a length prefix of 65,536;
//   identify  one connection with 32 identify pushes in flight, each with a
//             7,000-byte agent version.
// Meanwhile the honest peer pings the node every 250 ms and receives the
// gossip a second js peer publishes through the node every 500 ms. It must
// lose no ping and no message, and its pings' p99 must stay under a second;
// the node's resident memory must stay within 64 MiB of its level before the
// attack and come back within 32 MiB of it once the attack is over (not
// judged under a sanitizer); the node must write no more than 64 KiB of log
// lines in any second. Under the thread checker the pings' times (and a
// ping that outwaits its 5 s) are printed, not judged: the checked node is
// many times slower, and the run is there for what the checker reports.
import { spawn } from 'node:child_process'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpPeer } from '../peers.mjs'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, onCleanup, track, signal, rssMiB, sleep, CHECK_RSS, CHECK_LATENCY } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(100_000)
const CASES = {
  stuck: { connections: 2, seconds: 32 },
  requests: { connections: 16, seconds: 30 },
  identify: { connections: 1, seconds: 20 }
}
const CASE = process.argv[2]
const HOSTILE = process.env.PELLUM_YAMUX_HOSTILE_BIN
if (!CASES[CASE] || !HOSTILE) { console.error('usage: PELLUM_YAMUX_HOSTILE_BIN=... yamux_buffers.mjs stuck|requests|identify'); process.exit(2) }
const BROADCAST = '/pellum/v1/broadcast'
const PING_EVERY_MS = 250
const PUBLISH_EVERY_MS = 500
// Request streams left by the attack time out within 10 s.
const SETTLE_MS = 12_000
const RSS_DURING_MIB = 64
const RSS_AFTER_MIB = 32
const LOG_BYTES_PER_SECOND = 64 * 1024

// A js peer that talks to the node alone (no direct link between the two
// js peers, so all gossip the honest one gets came through the node).
function jsPeer (nodeAddr) {
  const only = ma => !ma.toString().includes(`/tcp/${nodeAddr.split('/')[4]}`)
  return createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    connectionGater: { denyDialMultiaddr: only, denyInboundConnection: () => true },
    services: {
      identify: identify(), ping: ping({ maxOutboundStreams: 4 }),
      pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true })
    }
  }))
}

main(async () => {
  const { connections, seconds } = CASES[CASE]
  const rpc = await fakeRpc()
  const p2pPort = port()
  const n = await new Node('buffers', {
    dir: scratch('buffers'), p2pPort, apiPort: port(), rpc, env: { PELLUM_LOG: 'pellum_node=info,libp2p=warn' }
  }).ready()
  const pid = n.proc.pid
  const target = multiaddr(n.addr)

  const honest = await jsPeer(n.addr)
  const publisher = await jsPeer(n.addr)
  onCleanup(() => honest.stop())
  onCleanup(() => publisher.stop())
  const got = new Set()
  honest.services.pubsub.addEventListener('gossipsub:message', e => {
    if (e.detail.msg.topic === BROADCAST) got.add(Buffer.from(e.detail.msg.data).toString('hex'))
  })
  honest.services.pubsub.subscribe(BROADCAST)
  await honest.dial(target)
  await publisher.dial(target)
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  await until('the BEACON reaches the honest peer through the node', async () => {
    const beacon = envelope(key, 13, 1, beaconPayload(key, 'publisher'))
    await publisher.services.pubsub.publish(BROADCAST, beacon).catch(() => {})
    await sleep(300)
    return got.has(Buffer.from(beacon).toString('hex'))
  }, 30_000)
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))

  // The honest peer's traffic, from now to the end.
  const pings = []
  let pinging = true
  const pinger = (async () => {
    while (pinging) {
      const started = Date.now()
      try {
        await honest.services.ping.ping(target, { signal: AbortSignal.timeout(5000) })
        pings.push({ ok: true, ms: Date.now() - started })
      } catch (e) {
        pings.push({ ok: false, ms: Date.now() - started, error: e?.message ?? String(e) })
      }
      await sleep(Math.max(0, PING_EVERY_MS - (Date.now() - started)))
    }
  })()
  const published = []
  let nonce = 2
  const publish = setInterval(() => {
    const body = `{"capabilities":["buffers"],"n":${nonce}}`
    const env = envelope(key, 1, nonce++, Buffer.from(body))
    published.push(Buffer.from(env).toString('hex'))
    publisher.services.pubsub.publish(BROADCAST, env).catch(() => {})
  }, PUBLISH_EVERY_MS)
  onCleanup(() => clearInterval(publish))

  await sleep(3000)
  const rssBefore = rssMiB(pid)
  // What the node writes, in bytes a second.
  let seen = n.lines.length
  let logPeak = 0
  let rssPeak = rssBefore
  const sampler = setInterval(() => {
    let bytes = 0
    for (; seen < n.lines.length; seen++) bytes += n.lines[seen].length + 1
    logPeak = Math.max(logPeak, bytes)
    rssPeak = Math.max(rssPeak, rssMiB(pid))
  }, 1000)
  onCleanup(() => clearInterval(sampler))

  const attack = track(spawn(HOSTILE, [CASE, '127.0.0.1', String(p2pPort), '127.0.0.2', String(seconds), String(connections)],
    { stdio: ['ignore', 'pipe', 'inherit'] }))
  onCleanup(() => signal(attack, 'SIGKILL'))
  let summary = ''
  attack.stdout.on('data', d => { summary += d })
  const attackDone = new Promise(resolve => attack.on('exit', resolve))
  await attackDone
  const rssEnd = rssMiB(pid)
  console.log(`attack: ${summary.trim()}`)
  await sleep(SETTLE_MS)
  clearInterval(sampler)
  const rssAfter = rssMiB(pid)
  pinging = false
  clearInterval(publish)
  await pinger
  await sleep(2000)  // the last messages on their way

  const failed = pings.filter(p => !p.ok)
  const sorted = pings.filter(p => p.ok).map(p => p.ms).sort((a, b) => a - b)
  const p99 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))] ?? NaN
  const lost = published.filter(m => !got.has(m))
  console.log(`honest peer: ${pings.length} pings, ${failed.length} failed, p99 ${p99} ms; ` +
    `${published.length} messages published, ${lost.length} lost`)
  console.log(`node rss: ${rssBefore.toFixed(1)} MiB before, peak ${rssPeak.toFixed(1)} under the attack, ` +
    `${rssEnd.toFixed(1)} as it ended, ${rssAfter.toFixed(1)} ${SETTLE_MS / 1000} s after`)
  console.log(`node log: at most ${logPeak} bytes in a second`)
  check(summary.includes(`connections ${connections}`), `the attack connected ${connections} time(s): ${summary.trim()}`)
  check(!CHECK_LATENCY || failed.length === 0,
    `every ping answered: ${failed.length} of ${pings.length} failed (${failed[0]?.error} after ${failed[0]?.ms} ms)`)
  check(!CHECK_LATENCY || p99 < 1000, `pings' p99 under a second: ${p99} ms`)
  check(lost.length === 0, `every message came through: ${lost.length} of ${published.length} lost`)
  check(logPeak <= LOG_BYTES_PER_SECOND, `at most ${LOG_BYTES_PER_SECOND} bytes of log a second: ${logPeak}`)
  check(!CHECK_RSS || rssPeak - rssBefore <= RSS_DURING_MIB,
    `resident memory within ${RSS_DURING_MIB} MiB under the attack: ${rssBefore.toFixed(1)} -> ${rssPeak.toFixed(1)} MiB`)
  check(!CHECK_RSS || rssAfter - rssBefore <= RSS_AFTER_MIB,
    `resident memory back within ${RSS_AFTER_MIB} MiB: ${rssBefore.toFixed(1)} -> ${rssAfter.toFixed(1)} MiB`)
  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok yamux buffers ${CASE}`)
})
