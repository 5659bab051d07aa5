// A js-libp2p peer makes a pellum-node process record bounties as fast as
// its gossip window lets it: the node's portfolio file keeps up without a
// write per event, and what the API has shown is in the file once the node
// has gone.
//
//   PELLUM_NODE_BIN=build/pellum-node node portfolio.mjs [load|sigterm]
//
// Cases:
//   load     (the default) the node starts with a full history (1000
//            events, about a quarter of a MiB on disk); the peer sends
//            positive FEEDBACK about the node at 50 a second for a few
//            seconds. The bytes the node writes to disk (write_bytes of
//            /proc/<pid>/io) stay within a few files a second, not one file
//            per event, and within a second of the last event the file
//            holds the history the API serves: the newest first, 1000 kept.
//   sigterm  several runs of one node (the same key and log directory):
//            FEEDBACK at 40 a second, and in the middle of it the history
//            is read from the API and the node gets SIGTERM (SIGINT in one
//            run) at once. It exits 0, and the file then holds every event
//            the API showed, those of the earlier runs included.
// Exits non-zero on the first failure; bounded in time.
import { readFileSync, mkdirSync, writeFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { encode, decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer, CHECK_LATENCY } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

const which = process.argv[2] ?? 'load'
bound(90_000)
const BROADCAST = '/pellum/v1/broadcast'
const REPUTATION = '/pellum/v1/reputation'
const FEEDBACK = 11
const RATE = 50  // a second: well below the node's window for one forwarding peer
const SECONDS = 8
// The sigterm case: its rate, and how many runs it makes.
const STOP_RATE = 40
const STOP_RUNS = 4

function writeBytes (pid) {
  const m = readFileSync(`/proc/${pid}/io`, 'utf8').match(/^write_bytes: (\d+)$/m)
  return Number(m[1])
}

// FEEDBACK payload: [conversation id, target, score, outcome, dispute, role].
function feedback (conv, target, score) {
  return Buffer.from(encode([conv, target, score, 2, false, 0]))
}

// A js-libp2p peer in the node's mesh, whose agent the node has registered
// from its BEACON: `rate(conv, score)` publishes a FEEDBACK of that agent
// about the node.
async function rater (n) {
  const { peer, got } = await jsGossipPeer(BROADCAST)
  peer.services.pubsub.subscribe(REPUTATION)
  await peer.dial(multiaddr(n.addr))
  await until('BEACON from the node', () => got.find(d => decode(d)[1] === 13), 40_000)
  await until('mesh with the node', () => peer.services.pubsub.getSubscribers(REPUTATION).length > 0 &&
    peer.services.pubsub.getSubscribers(BROADCAST).length > 0)
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  let nonce = 1
  await peer.services.pubsub.publish(BROADCAST, envelope(key, 13, nonce++, beaconPayload(key, 'rater')))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))
  const target = Buffer.from(n.agentId, 'hex')
  const rate = (conv, score) =>
    peer.services.pubsub.publish(REPUTATION, envelope(key, FEEDBACK, nonce++, feedback(conv, target, score)))
  return { peer, rate }
}

const servedBy = n => async () => JSON.parse(await (await fetch(`http://127.0.0.1:${n.apiPort}/portfolio/history`)).text())

async function load () {
  const rpc = await fakeRpc()
  const dir = scratch('portfolio')
  const logs = join(dir, 'logs')
  mkdirSync(logs, { recursive: true })
  const file = join(logs, 'portfolio_history.json')
  const old = Array.from({ length: 1000 }, (_, i) => ({
    type: 'bounty', amount_usdc: 1.5, from_agent: 'ee'.repeat(32), conversation_id: i.toString(16).padStart(32, '0'), timestamp: 1000 + i
  }))
  writeFileSync(file, JSON.stringify({ events: old }, null, 2))
  const fileSize = statSync(file).size

  const n = await new Node('bounties', { dir, p2pPort: port(), apiPort: port(), rpc }).ready()
  const served = servedBy(n)
  check((await served()).events.length === 1000, 'the history file was loaded')

  // As every peer does: in the mesh once the node's BEACON has come.
  const { rate } = await rater(n)

  const total = RATE * SECONDS
  const convs = []
  const before = writeBytes(n.proc.pid)
  const began = Date.now()
  for (let i = 0; i < total; i++) {
    const conv = Buffer.alloc(16)
    conv.writeUInt32BE(i + 1, 12)
    conv.writeUInt32BE(0xfeed, 0)
    convs.push(hex(conv))
    await rate(conv, 50)
    const due = began + ((i + 1) * 1000) / RATE
    if (due > Date.now()) await new Promise(r => setTimeout(r, due - Date.now()))
  }
  const sentMs = Date.now() - began
  // Handled once no more come (a burst past the node's window is dropped).
  const feedbackLines = () => n.count(/FEEDBACK from .* score=50/)
  let seen = -1
  let handled = Date.now()
  await until('the FEEDBACK handled', () => {
    const now = feedbackLines()
    if (now !== seen) { seen = now; handled = Date.now() }
    return Date.now() - handled > 300
  }, 30_000)
  console.log(`${seen} of ${total} FEEDBACK handled`)
  check(seen >= total / 2, `only ${seen} of ${total} FEEDBACK handled`)

  // The file follows the table: within a second it holds what the API serves.
  let latest = null
  let onDisk = null
  await until('the file holds the served history', async () => {
    latest = (await served()).events
    try { onDisk = JSON.parse(readFileSync(file, 'utf8')).events } catch { return false }
    return JSON.stringify(onDisk) === JSON.stringify(latest)
  }, 30_000).catch(() => {})
  const lag = Date.now() - handled
  if (Date.now() - handled < 1200) await new Promise(r => setTimeout(r, 1200 - (Date.now() - handled)))
  const written = writeBytes(n.proc.pid) - before
  const seconds = (Date.now() - began) / 1000
  const allowed = fileSize * (3 * seconds + 4)
  console.log(`${seen} events in ${sentMs} ms: ${written} bytes written (${(written / fileSize).toFixed(1)} files of ${fileSize}), ` +
    `allowed ${Math.round(allowed)}; the file followed ${lag} ms after the last event was handled`)

  const fresh = latest.filter(e => e.conversation_id.startsWith('0000feed'))
  check(latest.length === 1000 && fresh.length === seen && latest[seen].conversation_id === old[0].conversation_id,
    `the API serves the newest 1000: ${fresh.length} new of ${latest.length}`)
  check(fresh.every((e, i) => i === 0 || convs.indexOf(e.conversation_id) < convs.indexOf(fresh[i - 1].conversation_id)),
    'newest first')
  check(JSON.stringify(onDisk) === JSON.stringify(latest), 'the file holds the served history')
  // A latency: under the thread checker the node's writer and API answer
  // many times slower, and the lag (the test's own API and file reads
  // included) measures the checker, so it is printed there, not judged.
  check(!CHECK_LATENCY || lag <= 1000, `the file took ${lag} ms after the last event`)
  // A few whole files a second at most, however many events came.
  check(written <= allowed, `wrote ${written} bytes for ${seen} events, more than ${Math.round(allowed)}`)

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok portfolio')
}

// Each run: FEEDBACK at STOP_RATE a second; after a second or two (a
// different moment of the writer's spacing each run) the history is read
// and the node signalled at once, while the FEEDBACK goes on.
async function sigterm () {
  const rpc = await fakeRpc()
  const dir = scratch('portfolio-stop')
  const file = join(dir, 'logs', 'portfolio_history.json')
  const key = e => `${e.conversation_id}/${e.timestamp}`
  let shownBefore = 0
  for (let run = 0; run < STOP_RUNS; run++) {
    const n = await new Node(`stop${run}`, { dir, p2pPort: port(), apiPort: port(), rpc }).ready()
    const served = servedBy(n)
    check((await served()).events.length === shownBefore, `run ${run}: the history of the runs before was loaded`)
    const { rate } = await rater(n)
    const readAt = 1000 + run * 125
    const began = Date.now()
    const sending = (async () => {
      for (let i = 0; n.exited === null && Date.now() - began < readAt + 2000; i++) {
        const conv = Buffer.alloc(16)
        conv.writeUInt32BE(0x5709 + run, 0)
        conv.writeUInt32BE(i + 1, 12)
        await rate(conv, 40).catch(() => {})
        const due = began + ((i + 1) * 1000) / STOP_RATE
        if (due > Date.now()) await new Promise(r => setTimeout(r, due - Date.now()))
      }
    })()
    await new Promise(r => setTimeout(r, readAt))
    // The history as the agent application saw it, and the signal right after.
    const shown = (await served()).events
    const sig = run === STOP_RUNS - 1 ? 'SIGINT' : 'SIGTERM'
    const exit = await n.stop(sig)
    await sending
    check(exit.code === 0, `run ${run}: exit 0 after ${sig}: ${JSON.stringify(exit)}`)
    const onDisk = new Set(JSON.parse(readFileSync(file, 'utf8')).events.map(key))
    const lost = shown.filter(e => !onDisk.has(key(e)))
    const fresh = shown.length - shownBefore
    console.log(`run ${run}: ${fresh} new events shown, ${shown.length} in all, ${onDisk.size} in the file after ${sig}, ` +
      `${lost.length} shown but not in the file`)
    check(fresh > 0, `run ${run}: the API showed no new event`)
    check(lost.length === 0, `run ${run}: ${lost.length} of the ${shown.length} events shown are not in the file`)
    shownBefore = onDisk.size
  }
  console.log('ok portfolio sigterm')
}

main(async () => {
  if (which === 'load') await load()
  else if (which === 'sigterm') await sigterm()
  else throw new Error(`unknown case ${which}`)
})
