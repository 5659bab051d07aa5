// A full envelope log costs the disk's record, never the mesh. Node alpha
// runs with a day's log of 2 MB; a js-libp2p peer fills it with 60 KB
// ADVERTISEs, then another js peer's agent sends 20 small ones while the
// flood goes on. Node beta is connected to alpha alone (the node behind it).
//
//   PELLUM_NODE_BIN=build/pellum-node node log_shares.mjs
//
// Every honest envelope reaches alpha's app (/ws/inbox) and, relayed, beta's,
// though none of their records is written; the day's file stays within its
// bound; what was left out is said with its count, at a bounded rate of
// lines. Then alpha restarts on the same folder: the honest agent's last
// envelope, delivered but never written, sent again is refused as a replay,
// while a fresh one is taken.
// Exits non-zero on the first failure; bounded in time.
import { readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer, sleep, bilateral, SANITIZED_SLOWDOWN } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(110_000)
const BROADCAST = '/pellum/v1/broadcast'
const ADVERTISE = 1
const BEACON = 13
const DAY = 2_000_000
const HONEST = 20
// The thread-checked node takes envelopes many times slower: the flood's
// rounds are spaced out three times (the day then fills in about ten
// seconds there).
const ROUND_MS = SANITIZED_SLOWDOWN > 1 ? 300 : 100

// The records of the day's file: [sender hex, nonce, type].
function records (file) {
  const buf = readFileSync(file)
  const out = []
  for (let at = 0; at + 4 <= buf.length;) {
    const len = buf.readUInt32LE(at)
    const env = decode(buf.subarray(at + 4, at + 4 + len))
    out.push({ sender: hex(env[2]), nonce: Number(env[6]), type: env[1] })
    at += 4 + len
  }
  return out
}

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('log-shares')
  const a = new Node('alpha', { dir, p2pPort: port(), apiPort: port(), rpc, env: { PELLUM_LOG: 'info', PELLUM_LOG_DAY_MAX: String(DAY) } })
  // Bytes alpha writes, by second.
  const perSecond = new Map()
  for (const s of [a.proc.stdout, a.proc.stderr]) {
    s.on('data', d => {
      const sec = Math.floor(Date.now() / 1000)
      perSecond.set(sec, (perSecond.get(sec) ?? 0) + d.length)
    })
  }
  await a.ready()
  const b = await new Node('beta', { dir: scratch('log-shares-beta'), p2pPort: port(), apiPort: port(), rpc, bootstrap: [a.addr], env: { PELLUM_LOG: 'info' } }).ready()
  await a.line(new RegExp(`BEACON: registered agent ${b.agentId}`), 40_000)
  await b.line(new RegExp(`BEACON: registered agent ${a.agentId}`), 40_000)
  const inboxA = await a.stream('/ws/inbox')
  const inboxB = await b.stream('/ws/inbox')

  // The js peers reach beta only through alpha: they neither dial beta nor
  // take its connections (it learns of them from alpha), so what beta's app
  // gets, alpha relayed.
  const notBeta = {
    connectionGater: {
      denyDialPeer: p => p.toString() === b.peerId,
      denyInboundEncryptedConnection: p => p.toString() === b.peerId
    }
  }
  const flooder = await jsGossipPeer(BROADCAST, notBeta)
  const honest = await jsGossipPeer(BROADCAST, notBeta)
  for (const p of [flooder, honest]) await p.peer.dial(multiaddr(a.addr))
  const inMesh = p => p.peer.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(a.peerId)
  await until('both peers in a mesh with alpha', () => inMesh(flooder) && inMesh(honest), 40_000)

  const fkey = ed25519.utils.randomSecretKey()
  const hkey = ed25519.utils.randomSecretKey()
  const fagent = hex(ed25519.getPublicKey(fkey))
  const hagent = hex(ed25519.getPublicKey(hkey))
  await flooder.peer.services.pubsub.publish(BROADCAST, envelope(fkey, BEACON, 1, beaconPayload(fkey, 'flood')))
  await honest.peer.services.pubsub.publish(BROADCAST, envelope(hkey, BEACON, 1, beaconPayload(hkey, 'honest')))
  for (const n of [a, b]) {
    await n.line(new RegExp(`BEACON: registered agent ${fagent}`))
    await n.line(new RegExp(`BEACON: registered agent ${hagent}`))
  }

  // Rounds of 60 KB, 6 KB, 600 B and 1 B payloads, well inside the rate
  // window: the large ones fill the day, the smaller ones its last bytes, so
  // that no honest record fits once they are left out too.
  const sizes = [60_000, 6_000, 600, 1].map(n => Buffer.alloc(n, 0x5a))
  let stop = false
  let flooded = 0
  let floodBytes = 0
  const flood = (async () => {
    for (let nonce = 2; !stop; nonce += sizes.length) {
      const next = Date.now() + ROUND_MS
      for (let i = 0; i < sizes.length; i++) {
        await flooder.peer.services.pubsub.publish(BROADCAST, envelope(fkey, ADVERTISE, nonce + i, sizes[i])).catch(() => {})
        flooded++
        floodBytes += sizes[i].length
      }
      await sleep(Math.max(0, next - Date.now()))
    }
  })()
  const full = /(\d+) envelope records \((\d+) bytes\) not written to the envelope log.*--log-day-max/
  const t0 = Date.now()
  // Either line of a full day (one that refused envelopes at the gate too),
  // so that what follows judges what a full day does.
  const fullDay = await a.line(new RegExp(`${full.source}|refused: the day's envelope log holds`), 45_000)
  console.log(`log_shares: the day's log full after ${Date.now() - t0} ms and ${flooded} flood envelopes: ${fullDay[0]}`)
  await sleep(20 * ROUND_MS)  // the smaller flood envelopes take the day's last bytes

  // The honest agent's envelopes, while the flood goes on against the full day.
  for (let nonce = 2; nonce < 2 + HONEST; nonce++) {
    await honest.peer.services.pubsub.publish(BROADCAST, envelope(hkey, ADVERTISE, nonce, Buffer.from(JSON.stringify({ n: nonce }))))
    await sleep(150)
  }
  const honestIn = inbox => inbox.filter(r => r.sender === hagent && r.msg_type === 'ADVERTISE').length
  await until('every honest envelope in both apps', () => honestIn(inboxA) >= HONEST && honestIn(inboxB) >= HONEST, 15_000).catch(() => {})
  stop = true
  await flood
  await sleep(1_500)

  const file = join(dir, 'logs', `pellum-epoch-${String(Math.floor(Date.now() / 86_400_000)).padStart(6, '0')}.cbor`)
  const size = statSync(file).size
  const logged = records(file)
  const honestLogged = logged.filter(r => r.sender === hagent && r.type === ADVERTISE).length
  const peak = Math.max(...perSecond.values())
  const lines = a.count(full)
  console.log(`log_shares: ${flooded} flood envelopes (${Math.round(floodBytes / 1e6)} MB) published; ` +
    `day's file ${size} bytes (${logged.length} records, ${honestLogged} honest); honest in alpha's app ` +
    `${honestIn(inboxA)} of ${HONEST}, in beta's ${honestIn(inboxB)}; ${lines} left-out line(s) for the day; ` +
    `peak log output ${peak} bytes in a second`)
  check(honestIn(inboxA) === HONEST, `every honest envelope reaches alpha's app: ${honestIn(inboxA)} of ${HONEST}`)
  check(honestIn(inboxB) === HONEST, `every honest envelope is relayed to beta's app: ${honestIn(inboxB)} of ${HONEST}`)
  check(honestLogged === 0, `the honest records were left out of the full day: ${honestLogged} written`)
  // What alpha sends itself (its BEACONs) is logged past the bound: a few
  // hundred bytes in a test of this length.
  check(size <= DAY + 8 * 1024, `the day's file stays within its bound: ${size} bytes`)
  check(size >= DAY - 2 * 60_100, `the flood had the day: ${size} bytes`)
  const said = a.find(full)
  check(said, 'what was left out is said')
  check(Number(said[1]) >= 1 && Number(said[2]) >= Number(said[1]) * 4, `the line counts records and bytes: ${said[0]}`)
  check(lines === 1, `one line a minute at most for the day's bound: ${lines}`)
  check(peak < 64 * 1024, `under 64 KiB of log lines a second: ${peak}`)

  // The restart: alpha's log has none of the honest records, yet their
  // nonces are still marked. The one replayed is sent last, just before the
  // stop, so that its clock still passes after the restart and only its
  // nonce can refuse it.
  const last = 2 + HONEST
  const replay = envelope(hkey, ADVERTISE, last, Buffer.from(JSON.stringify({ n: last })))
  await honest.peer.services.pubsub.publish(BROADCAST, replay)
  await until('the last honest envelope in alpha\'s app', () => inboxA.find(r => r.sender === hagent && r.payload_b64 === Buffer.from(JSON.stringify({ n: last })).toString('base64')), 15_000)
  const exit = await a.stop('SIGTERM')
  check(exit.code === 0, `alpha exits 0 after SIGTERM: ${JSON.stringify(exit)}`)
  const a2 = await new Node('alpha', { dir, p2pPort: port(), apiPort: port(), rpc, env: { PELLUM_LOG_DAY_MAX: String(DAY) } }).ready()
  const restored = await a2.line(/Nonce marks restored of envelopes taken but not logged: (\d+) envelopes/)
  check(Number(restored[1]) >= HONEST + 1, `the unlogged marks are read back: ${restored[0]}`)
  const inbox2 = await a2.stream('/ws/inbox')
  const fresh = envelope(hkey, ADVERTISE, 100, Buffer.from(JSON.stringify({ n: 100 })))
  for (const bytes of [replay, fresh]) {
    const ack = await bilateral(honest.peer, multiaddr(a2.addr), bytes)
    check(ack.subarray(4).toString() === 'ACK', `answered ACK: ${ack.toString('hex')}`)
  }
  const nOf = r => JSON.parse(Buffer.from(r.payload_b64, 'base64').toString()).n
  await until('the fresh envelope in the app', () => inbox2.find(r => r.sender === hagent && nOf(r) === 100), 15_000)
  await sleep(500)  // the replay went first; anything it made is in by now
  const again = inbox2.filter(r => r.sender === hagent && nOf(r) === last).length
  console.log(`log_shares: after the restart ${restored[0]}; the replayed envelope taken ${again} times, the fresh one once`)
  check(again === 0, `the delivered, unwritten envelope is not taken twice: ${again}`)
  await a2.line(new RegExp(`Bilateral validation failed from \\S+: nonce replay: received ${last}`))
  console.log('ok log_shares')
})
