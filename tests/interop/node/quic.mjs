// pellum-node over QUIC with a QUIC-only js-libp2p peer:
//
//   PELLUM_NODE_BIN=build/pellum-node node quic.mjs inbound|outbound|flood|crowd
//
// inbound:  the peer dials the node's /udp/P/quic-v1 address.
// outbound: the node is started with the peer's QUIC address as its
//           bootstrap and dials it.
// flood:    as inbound, while half-open handshakes pour in from two other
//           addresses (PELLUM_QUIC_FLOOD_BIN, 64 a second each, one of them
//           answering the node's Retry); afterwards the node's resident memory
//           must come back to within 10 MiB of what it was before.
// crowd:    first a crowd of 16 addresses, each answering the Retry, fills
//           every pending handshake the node allows and leaves them to time
//           out. While it does, the peer dials the node again and again (a
//           new connection each time, which it closes): every dial must
//           connect, however long its handshake waits behind the crowd's.
//           The node's resident memory must then be back within 10 MiB of
//           what it was before, and the peer dials as in inbound.
// Every case, over its one QUIC connection: each side identifies the other
// (the node logs it, the peer learns the node's protocols), the peer pings the
// node, and a run of bilateral requests is answered "ACK" each.
//
// The node runs as shipped, with one worker thread per core: its QUIC
// endpoints resume on whichever worker runs the strand next, which a
// single-threaded run never shows.
import { spawn } from 'node:child_process'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup, bilateralOver, BILATERAL_PROTOCOL, rssMiB, sleep, CHECK_RSS } from './lib.mjs'

bound(100_000)
const REQUESTS = 10
const mode = process.argv[2]
if (!['inbound', 'outbound', 'flood', 'crowd'].includes(mode)) {
  console.error('usage: quic.mjs inbound|outbound|flood|crowd')
  process.exit(2)
}
const FLOOD_RATE = 64
const CROWD_DIALS = 10
// Each source of the crowd refills a freed slot within 1/rate s. Under a
// sanitizer the node cannot read 2,000 datagrams a second, and what the
// kernel then drops says nothing of the node's bounds: a slower crowd still
// holds every slot.
const CROWD_RATE = process.env.PELLUM_NODE_SANITIZER ? 8 : FLOOD_RATE
const FLOOD_SECONDS = 25
const RSS_GOAL_MIB = 10

// One flooding process; resolves to its summary line, once its output is
// all read ('close', not 'exit', which may come first).
function flood (target, source, followRetry, seconds = FLOOD_SECONDS, rate = FLOOD_RATE) {
  const bin = process.env.PELLUM_QUIC_FLOOD_BIN
  if (!bin) throw new Error('PELLUM_QUIC_FLOOD_BIN is not set')
  const args = ['127.0.0.1', String(target), source, String(rate), String(seconds)]
  if (followRetry) args.push('follow-retry')
  const proc = spawn(bin, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  onCleanup(() => proc.kill('SIGKILL'))
  let out = ''
  proc.stdout.on('data', d => { out += d })
  return new Promise(resolve => proc.on('close', (code, signal) => resolve(out.trim() || `exited ${code ?? signal} without a summary`)))
}

// One bilateral request on a new stream of `conn`.
async function bilateralOn (conn, bytes) {
  return bilateralOver(await conn.newStream(BILATERAL_PROTOCOL), bytes)
}

main(async () => {
  const rpc = await fakeRpc()
  const peer = await createLibp2p({
    addresses: { listen: mode === 'outbound' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() }
  })
  onCleanup(() => peer.stop())
  const identified = []
  peer.addEventListener('peer:identify', e => identified.push(e.detail))

  const p2pPort = port()
  const bootstrap = mode === 'outbound' ? [peer.getMultiaddrs().find(a => a.toString().includes('/quic-v1')).toString()] : []
  const n = await new Node('quic', {
    dir: scratch('quic'), p2pPort, apiPort: port(), rpc, bootstrap, env: { PELLUM_LOG: 'pellum_node=debug,libp2p=debug' }
  }).ready()
  await n.line(/Also listening on QUIC: \/ip4\/127\.0\.0\.1\/udp\/\d+\/quic-v1/)
  const nodeId = peerIdFromString(n.peerId)

  let floods = null
  let rssBefore = 0
  if (mode === 'flood') {
    await sleep(2000)
    rssBefore = rssMiB(n.proc.pid)
    floods = Promise.all([flood(p2pPort, '127.0.3.1', false), flood(p2pPort, '127.0.3.2', true)])
    // Long enough for the half-open handshakes to reach every bound.
    await sleep(5000)
    console.log(`node under the flood: rss ${rssMiB(n.proc.pid).toFixed(1)} MiB (before: ${rssBefore.toFixed(1)})`)
  }

  if (mode === 'crowd') {
    await sleep(2000)
    const before = rssMiB(n.proc.pid)
    const crowd = []
    const sources = []
    for (let i = 1; i <= 16; i++) sources.push(`127.0.4.${i}`)
    for (const source of sources) crowd.push(flood(p2pPort, source, true, 12, CROWD_RATE))
    // The dials come once the node has taken on the crowd's handshakes and
    // drops what else most sources send (a node under the thread checker
    // takes seconds for the handshakes' first flights).
    const atShare = source => n.find(new RegExp(`handshakes in progress from ${source.replaceAll('.', '\\.')},`))
    await until('most sources of the crowd at their share', () => sources.filter(atShare).length >= 12, 15_000)
    const dialled = []
    for (let i = 0; i < CROWD_DIALS; i++) {
      const started = Date.now()
      try {
        const c = await peer.dial(multiaddr(`/ip4/127.0.0.1/udp/${p2pPort}/quic-v1/p2p/${n.peerId}`),
          { signal: AbortSignal.timeout(15_000) })
        dialled.push({ ok: true, ms: Date.now() - started })
        await c.close()
      } catch (e) {
        dialled.push({ ok: false, ms: Date.now() - started, error: e.message })
      }
      await sleep(800)
    }
    const connected = dialled.filter(d => d.ok).length
    console.log(`dials through the crowd: ${connected} of ${CROWD_DIALS} connected, in ${dialled.map(d => d.ms).join(', ')} ms`)
    check(connected === CROWD_DIALS, `every dial through the crowd connects: ${JSON.stringify(dialled.filter(d => !d.ok))}`)
    const during = rssMiB(n.proc.pid)
    const lines = await Promise.all(crowd)
    check(lines.every(l => /answers [1-9]/.test(l)), `the node took on handshakes from each of the crowd: ${lines}`)
    // Every handshake the crowd began times out (10 s) and is let go.
    await sleep(15_000)
    const after = rssMiB(n.proc.pid)
    console.log(`node before the crowd: rss ${before.toFixed(1)} MiB, under it ${during.toFixed(1)}, 15 s after it ${after.toFixed(1)}`)
    check(!CHECK_RSS || after - before <= RSS_GOAL_MIB,
      `resident memory back within ${RSS_GOAL_MIB} MiB after the crowd: ${before.toFixed(1)} -> ${after.toFixed(1)} MiB`)
  }

  let conn
  if (mode !== 'outbound') {
    conn = await peer.dial(multiaddr(`/ip4/127.0.0.1/udp/${p2pPort}/quic-v1/p2p/${n.peerId}`),
      { signal: AbortSignal.timeout(15_000) })
  } else {
    conn = await until('the node dials the peer over QUIC', () => peer.getConnections(nodeId)[0], 30_000)
  }
  check(conn.remoteAddr.toString().includes('/quic-v1'), `connection over QUIC: ${conn.remoteAddr}`)
  check(conn.direction === (mode === 'outbound' ? 'inbound' : 'outbound'), `the ${mode} side dialled: ${conn.direction}`)
  await n.line(new RegExp(`Connected to ${peer.peerId} via .*/quic-v1`), 15_000)

  // Identify, both ways.
  const id = await until('the peer identifies the node',
    () => identified.find(i => i.peerId.equals(nodeId)), 15_000)
  check(id.protocols.includes(BILATERAL_PROTOCOL), `the node announces ${BILATERAL_PROTOCOL}: ${id.protocols}`)
  await n.line(new RegExp(`Identified ${peer.peerId}`), 15_000)

  const rtt = await peer.services.ping.ping(nodeId, { signal: AbortSignal.timeout(10_000) })
  check(typeof rtt === 'number' && rtt >= 0, `ping answered: ${rtt}`)

  for (let i = 0; i < REQUESTS; i++) {
    const ack = await bilateralOn(conn, Buffer.from([1, 2, 3, i]))
    check(ack.length === 7 && ack.readUInt32LE(0) === 3 && ack.subarray(4).toString() === 'ACK',
      `bilateral request ${i} answered one "ACK" frame, got ${ack.toString('hex')}`)
  }
  // All of it went over the one QUIC connection the case made.
  const conns = peer.getConnections(nodeId)
  check(conns.length === 1 && conns[0].id === conn.id, `one connection to the node: ${conns.map(c => c.remoteAddr)}`)
  check(!n.find(/quic socket .*: /), `no QUIC socket error in the node's log: ${n.find(/quic socket .*/)}`)

  if (mode === 'flood') {
    await peer.stop()
    const [plain, following] = await floods
    console.log(`flood from 127.0.3.1: ${plain}; following Retry from 127.0.3.2: ${following}`)
    check(/retries [1-9]/.test(plain), `the node answered the busy flood with Retry: ${plain}`)
    // What the flood left half-open times out with the handshake timeout.
    await sleep(15_000)
    const rssAfter = rssMiB(n.proc.pid)
    console.log(`node 15 s after the flood: rss ${rssAfter.toFixed(1)} MiB (before: ${rssBefore.toFixed(1)})`)
    check(!CHECK_RSS || rssAfter - rssBefore <= RSS_GOAL_MIB,
      `resident memory back within ${RSS_GOAL_MIB} MiB: ${rssBefore.toFixed(1)} -> ${rssAfter.toFixed(1)} MiB`)
  }

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log(`ok quic ${mode}`)
})
