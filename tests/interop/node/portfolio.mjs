// A js-libp2p peer makes a pellum-node process record bounties as fast as
// its gossip window lets it, and the node's portfolio file keeps up
// without a write per event.
//
//   PELLUM_NODE_BIN=build/pellum-node node portfolio.mjs
//
// The node starts with a full history (1000 events, about a quarter of a
// MiB on disk); the peer sends positive FEEDBACK about the node at about 80
// a second for a few seconds. The bytes the node writes to disk
// (write_bytes of /proc/<pid>/io) stay within a few files a second, not one
// file per event, and within a second of the last event the file holds the
// history the API serves: the newest first, 1000 kept. Exits non-zero on
// the first failure; bounded in time.
import { readFileSync, mkdirSync, writeFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { encode, decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(90_000)
const BROADCAST = '/pellum/v1/broadcast'
const REPUTATION = '/pellum/v1/reputation'
const FEEDBACK = 11
const RATE = 50  // a second: well below the node's window for one forwarding peer
const SECONDS = 8

function writeBytes (pid) {
  const m = readFileSync(`/proc/${pid}/io`, 'utf8').match(/^write_bytes: (\d+)$/m)
  return Number(m[1])
}

// FEEDBACK payload: [conversation id, target, score, outcome, dispute, role].
function feedback (conv, target, score) {
  return Buffer.from(encode([conv, target, score, 2, false, 0]))
}

main(async () => {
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
  const served = async () => JSON.parse(await (await fetch(`http://127.0.0.1:${n.apiPort}/portfolio/history`)).text())
  check((await served()).events.length === 1000, 'the history file was loaded')

  // As every peer does: in the mesh once the node's BEACON has come.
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
  const total = RATE * SECONDS
  const convs = []
  const before = writeBytes(n.proc.pid)
  const began = Date.now()
  for (let i = 0; i < total; i++) {
    const conv = Buffer.alloc(16)
    conv.writeUInt32BE(i + 1, 12)
    conv.writeUInt32BE(0xfeed, 0)
    convs.push(hex(conv))
    await peer.services.pubsub.publish(REPUTATION, envelope(key, FEEDBACK, nonce++, feedback(conv, target, 50)))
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
  check(lag <= 1000, `the file took ${lag} ms after the last event`)
  // A few whole files a second at most, however many events came.
  check(written <= allowed, `wrote ${written} bytes for ${seen} events, more than ${Math.round(allowed)}`)

  const exit = await n.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok portfolio')
})
