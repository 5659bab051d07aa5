// pellum-node processes killed with SIGKILL and started again with the same
// key, log directory and ports.
//
//   PELLUM_NODE_BIN=build/pellum-node node restart.mjs <case>
//
// Cases:
//   replay  a js-libp2p peer's BEACON, ADVERTISE (gossip) and PROPOSE
//           (bilateral) are taken once; after a kill -9 and a restart the
//           same bytes sent again are refused as replays, newer ones are
//           taken, and the inbox and the envelope log hold each envelope once.
//   torn    the day's envelope log ends in a torn record (cut inside its
//           length, inside its CBOR, or zeros a crashed file system left):
//           the restarted node cuts it back to the last whole record, says
//           so, and appends after it.
//   damaged the day's envelope log is damaged where no interrupted write
//           leaves it (the fourth record's length overwritten, a length far
//           past the end): the restarted node sets the file aside whole,
//           says so in an ERROR naming both files, and logs the day on in a
//           fresh file; no record is lost.
//   salvage a js-libp2p peer's BEACON and twenty ADVERTISEs are taken; the
//           node is killed -9 and one length of the day's file is damaged:
//           the sixth record's, so that the file is set aside, or the
//           fifth-from-last one's by one bit, so that it runs past the end
//           and reads as a torn tail. The restarted node loses no byte (the
//           tail goes to a ".cut" copy, named in the WARN with the bytes
//           moved) and reads the whole records past the damage: the same
//           bytes sent again are all refused as replays.
//   midnight the node's clock (libfaketime) a few seconds before a UTC
//           midnight: a js peer's ADVERTISE and PROPOSE are taken, the node
//           is killed -9 and started again just after midnight. The same
//           bytes sent again are refused as replays: the marks come from the
//           day before's file too, while the replay horizon reaches into it.
//   shared  a second node started on a running node's log folder exits with
//           status 1 and an "Error: " naming the folder, and the running
//           node's day file holds each of its records once.
//   long    five nodes for more than five minutes, each sending two
//           envelopes a second through its API and reading every other's on
//           "/ws/inbox"; one is killed -9 half-way and restarted. No stream
//           ends before the run does, every envelope of a live sender reaches
//           every live reader exactly once, and the restarted node's log and
//           inbox hold no envelope twice.
// Exits non-zero on the first failure; bounded in time.
import { appendFileSync, existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { decode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, b64, hex, bilateral, jsGossipPeer, onCleanup, sleep } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

const which = process.argv[2]
// The long run: its streams must outlive the five minutes that once ended
// them, and the kill comes half-way.
const RUN_MS = 330_000
const KILL_AT_MS = 160_000
bound(which === 'long' ? RUN_MS + 80_000 : 140_000)

const BROADCAST = '/pellum/v1/broadcast'

function start (name, rpc, opts = {}) {
  return new Node(name, { dir: opts.dir ?? scratch(name), p2pPort: opts.p2pPort ?? port(), apiPort: opts.apiPort ?? port(), rpc, ...opts })
}
// The same node again: its key, log directory and ports.
function restart (n, rpc, bootstrap = []) {
  return start(n.name, rpc, { dir: n.dir, p2pPort: n.p2pPort, apiPort: n.apiPort, bootstrap })
}

// The records of every envelope log file of a node, raw and decoded; a torn
// record fails the check.
function readLog (dir) {
  const out = []
  const logs = join(dir, 'logs')
  if (!existsSync(logs)) return out
  for (const f of readdirSync(logs).filter(f => /^pellum-epoch-\d{6,}\.cbor$/.test(f)).sort()) {
    const buf = readFileSync(join(logs, f))
    let at = 0
    while (at < buf.length) {
      check(buf.length - at >= 4, `${f}: whole length prefix at ${at}`)
      const len = buf.readUInt32LE(at)
      check(buf.length - at - 4 >= len, `${f}: whole record at ${at}`)
      const raw = buf.subarray(at + 4, at + 4 + len)
      const env = decode(raw)
      check(Array.isArray(env) && env.length === 12, `${f}: record at ${at} is a 12-field envelope`)
      out.push({ raw: Buffer.from(raw), type: env[1], sender: hex(env[2]), nonce: BigInt(env[6]) })
      at += 4 + len
    }
  }
  return out
}
function dayFile (dir) {
  return join(dir, 'logs', `pellum-epoch-${String(Math.floor(Date.now() / 86_400_000)).padStart(6, '0')}.cbor`)
}
// How many times each key occurs more than once.
function duplicates (keys) {
  const seen = new Map()
  for (const k of keys) seen.set(k, (seen.get(k) ?? 0) + 1)
  return [...seen].filter(([, n]) => n > 1)
}

// An inbox stream that remembers when each record came and when it closed.
async function reader (n) {
  const ws = new WebSocket(`ws://127.0.0.1:${n.apiPort}/ws/inbox`)
  const r = { node: n, records: [], opened: 0, closed: null }
  ws.onmessage = ev => { try { r.records.push({ ...JSON.parse(ev.data), at: Date.now() }) } catch {} }
  ws.onclose = () => { r.closed = Date.now() }
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject })
  r.opened = Date.now()
  onCleanup(() => ws.close())
  return r
}

// A js-libp2p gossip peer with an agent key of its own, and how it meshes
// with a node.
async function gossipAgent () {
  const { peer } = await jsGossipPeer(BROADCAST)
  const key = ed25519.utils.randomSecretKey()
  const agent = hex(ed25519.getPublicKey(key))
  const meshed = async node => {
    await peer.dial(multiaddr(node.addr))
    await until('mesh with the node', () => peer.services.pubsub.getSubscribers(BROADCAST).length > 0, 30_000)
  }
  return { peer, key, agent, meshed }
}

async function replay () {
  const rpc = await fakeRpc()
  const n = await start('alpha', rpc).ready()
  const { peer, key, agent, meshed } = await gossipAgent()
  const bilateralAck = async (node, bytes) => {
    const ack = await bilateral(peer, multiaddr(node.addr), bytes)
    check(ack.subarray(4).toString() === 'ACK', 'bilateral answered ACK')
  }
  await meshed(n)
  let inbox = await n.stream('/ws/inbox')
  const beacon = envelope(key, 13, 1, beaconPayload(key, 'js'))
  const advertise = envelope(key, 1, 2, Buffer.from('{"capabilities":["js"]}'))
  const propose = envelope(key, 3, 3, Buffer.alloc(16, 7))
  await peer.services.pubsub.publish(BROADCAST, beacon)
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))
  await peer.services.pubsub.publish(BROADCAST, advertise)
  await bilateralAck(n, propose)
  await until('ADVERTISE and PROPOSE taken', () => inbox.filter(r => r.sender === agent && r.msg_type !== 'BEACON').length === 2)
  await sleep(1_500)  // the log is written once a second

  const exit = await n.stop('SIGKILL')
  check(exit.signal === 'SIGKILL', `killed: ${JSON.stringify(exit)}`)
  await until('the js peer saw the node go', () => peer.services.pubsub.getSubscribers(BROADCAST).length === 0)
  const n2 = await restart(n, rpc).ready()
  const before = inbox.length
  inbox = await n2.stream('/ws/inbox')
  await meshed(n2)
  // A newer BEACON teaches the restarted node the key again; then the old
  // bytes, by gossip and bilaterally, then newer envelopes.
  const newer = envelope(key, 13, 4, beaconPayload(key, 'js'))
  await until('the newer BEACON taken', async () => {
    await peer.services.pubsub.publish(BROADCAST, newer).catch(() => {})
    await sleep(500)
    return n2.find(new RegExp(`BEACON: registered agent ${agent}`))
  })
  for (const bytes of [beacon, advertise]) await peer.services.pubsub.publish(BROADCAST, bytes).catch(() => {})
  await bilateralAck(n2, propose)
  await peer.services.pubsub.publish(BROADCAST, envelope(key, 1, 5, Buffer.from('{"capabilities":["again"]}')))
  await bilateralAck(n2, envelope(key, 3, 6, Buffer.alloc(16, 8)))
  await until('the newer envelopes taken', () => inbox.filter(r => r.sender === agent && r.msg_type !== 'BEACON').length >= 2)
  await sleep(1_500)
  const again = inbox.filter(r => r.sender === agent).map(r => `${r.msg_type}/${r.nonce}`)
  check(JSON.stringify(again.sort()) === JSON.stringify(['ADVERTISE/5', 'BEACON/4', 'PROPOSE/6']),
    `after the restart only the newer envelopes are taken, got ${again} (before: ${before} records)`)
  check(n2.count(/validation failed from .*nonce replay: received/) >= 3, 'each replay refused for its nonce')
  await n2.stop('SIGKILL')
  const logged = readLog(n.dir).filter(r => r.sender === agent)
  const dups = duplicates(logged.map(r => `${r.type}/${r.nonce}`))
  check(dups.length === 0, `the log holds each envelope once: ${JSON.stringify(dups)}`)
  check(logged.length === 6, `the log holds the six envelopes taken: ${logged.map(r => `${r.type}/${r.nonce}`)}`)
  console.log('ok replay')
}

// A's ADVERTISEs until B takes one (B may join A's mesh a little after it
// knows A); the nonce of the first taken goes to `taken`. A restarted B
// comes back on a new connection while A's QUIC connection to the killed
// process still looks alive for its idle timeout: A's gossip must move to
// the new one at once, well within the wait (it takes a second or two even
// under the thread checker).
function advertiser (a, b, taken) {
  return async () => {
    await b().line(new RegExp(`Identify: mapping agent ${a.agentId}`), 40_000)
    const inbox = await b().stream('/ws/inbox')
    let posted = 0
    const first = await until('ADVERTISE taken', async () => {
      if (Date.now() - posted > 5_000) {
        posted = Date.now()
        const res = await a.post('/envelopes/send', { msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{}') })
        check(res.status === 200, `send answered 200: ${res.body}`)
      }
      return inbox.find(r => r.msg_type === 'ADVERTISE')
    }, 20_000)
    taken.push(BigInt(first.nonce))
    await sleep(1_500)  // the log is written once a second
  }
}

async function torn () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  let b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  // What each torn tail appends: the first bytes of a copy of the last
  // record (inside its length, inside its CBOR), or bytes of no record.
  const tails = [
    ['inside the length', last => last.subarray(0, 3)],
    ['inside the CBOR', last => last.subarray(0, last.length - 9)],
    ['zeros', () => Buffer.alloc(4096)]
  ]
  const taken = []
  const advertise = advertiser(a, () => b, taken)
  for (const [name, tail] of tails) {
    await advertise()
    await b.stop('SIGKILL')
    const file = dayFile(b.dir)
    const whole = statSync(file).size
    const last = readLog(b.dir).at(-1).raw
    const bytes = tail(readFileSync(file).subarray(whole - last.length - 4))
    appendFileSync(file, bytes)
    b = await restart(b, rpc, [a.addr]).ready()
    const line = await b.line(/Envelope log (\S+) ended in a torn record: cut (\d+) bytes, kept (\d+)/, 10_000)
    check(Number(line[2]) === bytes.length && Number(line[3]) === whole, `${name}: the line gives the byte counts: ${line[0]}`)
    check(statSync(file).size === whole, `${name}: the file is cut back to its whole records`)
  }
  // The node appends after the whole records: every record reads back.
  await advertise()
  await b.stop('SIGKILL')
  const adverts = readLog(b.dir).filter(r => r.type === 1 && r.sender === a.agentId).map(r => r.nonce)
  check(duplicates(adverts).length === 0 && taken.every(n => adverts.includes(n)),
    `every ADVERTISE taken is in the log once: ${taken} in ${adverts}`)
  // A whole log is left as it is.
  const size = statSync(dayFile(b.dir)).size
  b = await restart(b, rpc, [a.addr]).ready()
  await b.line(/Nonce marks restored from the envelope log/, 10_000)
  check(b.count(/torn record/) === 0 && statSync(dayFile(b.dir)).size === size, 'a whole log is left as it is')
  console.log('ok torn')
}

async function damaged () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  let b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  const taken = []
  const advertise = advertiser(a, () => b, taken)
  // Each damage, made to the day's file of B's whole records.
  const damages = [
    ['the fourth length overwritten', buf => {
      let at = 0
      for (let i = 0; i < 3; i++) at += 4 + buf.readUInt32LE(at)
      buf.writeUInt32LE(0xa5a5a5a5, at)
      return buf
    }],
    ['a length far past the end', buf => Buffer.concat([buf, Buffer.from('ffffff7f5a5a5a', 'hex')])]
  ]
  for (const [name, damage] of damages) {
    // Enough records before the damage: B's own BEACONs and A's ADVERTISEs.
    while (readLog(b.dir).length < 6) await advertise()
    await b.stop('SIGKILL')
    const file = dayFile(b.dir)
    const whole = readFileSync(file)
    const records = readLog(b.dir).length
    const bytes = damage(Buffer.from(whole))
    writeFileSync(file, bytes)
    b = await restart(b, rpc, [a.addr]).ready()
    const line = await b.line(/ERROR .*Envelope log (\S+) is damaged from byte (\d+) on: set aside whole as (\S+);/, 10_000)
    check(line[1] === file && line[3] === `${file}.damaged${name === damages[0][0] ? '' : '.1'}`,
      `${name}: the ERROR names both files: ${line[0]}`)
    check(readFileSync(line[3]).equals(bytes), `${name}: the file set aside is the damaged one, byte for byte`)
    // The day goes on in a fresh file, which reads whole.
    await advertise()
    const fresh = readLog(b.dir)
    check(fresh.length < records + 2 && fresh.some(r => r.type === 1 && r.nonce === taken.at(-1)),
      `${name}: the day goes on in a fresh file: ${fresh.length} records`)
  }
  await b.stop('SIGKILL')
  console.log('ok damaged')
}

// The offset of the i-th record of a log file (negative: from the end).
function recordAt (buf, i) {
  const starts = []
  for (let at = 0; at + 4 <= buf.length; at += 4 + buf.readUInt32LE(at)) starts.push(at)
  return starts.at(i)
}

async function salvage () {
  const rpc = await fakeRpc()
  const damages = [
    ['the sixth length, in the middle', buf => {
      const at = recordAt(buf, 5)
      buf.writeUInt32LE(buf.readUInt32LE(at) + 5, at)
    }, /ERROR .*Envelope log (\S+) is damaged from byte \d+ on: set aside whole as (\S+);/],
    ['the fifth-from-last length, one bit', buf => {
      const at = recordAt(buf, -5)
      buf.writeUInt32LE(buf.readUInt32LE(at) ^ 0x10000, at)
    }, /WARN .*Envelope log (\S+) ended in a torn record: cut (\d+) bytes, kept (\d+) bytes.* moved to (\S+) \((\d+) whole records/]
  ]
  for (const [name, damage, said] of damages) {
    const n = await start(`salvage-${damages.findIndex(d => d[0] === name)}`, rpc).ready()
    const { peer, key, agent, meshed } = await gossipAgent()
    await meshed(n)
    let inbox = await n.stream('/ws/inbox')
    const sent = [envelope(key, 13, 1, beaconPayload(key, 'js'))]
    await peer.services.pubsub.publish(BROADCAST, sent[0])
    await n.line(new RegExp(`BEACON: registered agent ${agent}`))
    for (let nonce = 2; nonce <= 21; nonce++) {
      sent.push(envelope(key, 1, nonce, Buffer.from(`{"capabilities":["js"],"n":${nonce}}`)))
      await peer.services.pubsub.publish(BROADCAST, sent.at(-1))
    }
    await until('the twenty ADVERTISEs taken', () => inbox.filter(r => r.sender === agent && r.msg_type === 'ADVERTISE').length === 20)
    await sleep(1_500)  // the log is written once a second
    await n.stop('SIGKILL')
    await until('the js peer saw the node go', () => peer.services.pubsub.getSubscribers(BROADCAST).length === 0)
    const file = dayFile(n.dir)
    const bytes = readFileSync(file)
    damage(bytes)
    writeFileSync(file, bytes)

    const n2 = await restart(n, rpc).ready()
    const line = await n2.line(said, 10_000)
    check(line[1] === file, `${name}: the line names the day's file: ${line[0]}`)
    if (line.length > 3) {
      // Nothing the node wrote is gone: the file and the copy are the bytes.
      const cut = line[4]
      check(cut === `${file}.cut` && Number(line[2]) === bytes.length - Number(line[3]),
        `${name}: the WARN names the copy and the bytes moved: ${line[0]}`)
      check(Buffer.concat([readFileSync(file), readFileSync(cut)]).equals(bytes), `${name}: the file and the copy are the file as it was`)
      check(Number(line[5]) >= 5, `${name}: the five records past the damage are read: ${line[0]}`)
    } else {
      check(readFileSync(line[2]).equals(bytes), `${name}: the file set aside is the damaged one, byte for byte`)
    }
    inbox = await n2.stream('/ws/inbox')
    await meshed(n2)
    await until('the newer BEACON taken', async () => {
      await peer.services.pubsub.publish(BROADCAST, envelope(key, 13, 50, beaconPayload(key, 'js'))).catch(() => {})
      await sleep(500)
      return n2.find(new RegExp(`BEACON: registered agent ${agent}`))
    })
    for (const b of sent) await peer.services.pubsub.publish(BROADCAST, b).catch(() => {})
    await peer.services.pubsub.publish(BROADCAST, envelope(key, 1, 22, Buffer.from('{"capabilities":["again"]}')))
    await until('the newer ADVERTISE taken', () => inbox.some(r => r.sender === agent && r.msg_type === 'ADVERTISE' && Number(r.nonce) === 22))
    await sleep(1_000)
    const again = inbox.filter(r => r.sender === agent && r.msg_type === 'ADVERTISE' && Number(r.nonce) !== 22).map(r => r.nonce)
    console.log(`${name}: ${again.length} of the ${sent.length} envelopes taken again, ` +
      `${n2.count(/validation failed from .*nonce replay: received/)} replay refusal lines (one a relay at once, then one a minute)`)
    check(again.length === 0, `${name}: none of the envelopes taken before is taken again: ${again}`)
    // Refusals are said once a relay and stage, then once a minute.
    check(n2.count(/validation failed from .*nonce replay: received/) >= 1, `${name}: the replays refused for their nonces`)
    await n2.stop('SIGKILL')
  }
  console.log('ok salvage')
}

async function midnight () {
  const LIBFAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
  check(existsSync(LIBFAKETIME), `${LIBFAKETIME} missing: install faketime (scripts/install-deps)`)
  const DAY = 86400
  const now = Math.floor(Date.now() / 1000)
  const next = (Math.floor(now / DAY) + 1) * DAY
  const skewSecs = next - 12 - now  // the node's clock stands 12 s before midnight
  const env = { LD_PRELOAD: LIBFAKETIME, FAKETIME: `+${skewSecs}`, FAKETIME_DONT_FAKE_MONOTONIC: '1' }
  const nodeNow = () => Date.now() / 1000 + skewSecs
  const rpc = await fakeRpc()
  const n = await start('alpha', rpc, { env }).ready()
  const { peer, key, agent, meshed } = await gossipAgent()
  await meshed(n)
  let inbox = await n.stream('/ws/inbox')
  const advertise = envelope(key, 1, 2, Buffer.from('{"capabilities":["js"]}'), { skewSecs })
  const propose = envelope(key, 3, 3, Buffer.alloc(16, 7), { skewSecs })
  await peer.services.pubsub.publish(BROADCAST, envelope(key, 13, 1, beaconPayload(key, 'js'), { skewSecs }))
  await n.line(new RegExp(`BEACON: registered agent ${agent}`))
  await peer.services.pubsub.publish(BROADCAST, advertise)
  await bilateral(peer, multiaddr(n.addr), propose)
  await until('ADVERTISE and PROPOSE taken', () => inbox.filter(r => r.sender === agent && r.msg_type !== 'BEACON').length === 2)
  await sleep(1_500)  // the log is written once a second
  check(nodeNow() < next, `taken before midnight (${Math.round(nodeNow() - next)} s)`)
  await n.stop('SIGKILL')
  await until('the js peer saw the node go', () => peer.services.pubsub.getSubscribers(BROADCAST).length === 0)
  await sleep(Math.max(0, (next + 1 - nodeNow()) * 1000))
  const n2 = await start(n.name, rpc, { dir: n.dir, p2pPort: n.p2pPort, apiPort: n.apiPort, env }).ready()
  const marks = await n2.line(/Nonce marks restored from the envelope log: (\d+) envelopes/, 10_000).catch(() => null)
  inbox = await n2.stream('/ws/inbox')
  await meshed(n2)
  await until('the newer BEACON taken', async () => {
    await peer.services.pubsub.publish(BROADCAST, envelope(key, 13, 4, beaconPayload(key, 'js'), { skewSecs })).catch(() => {})
    await sleep(500)
    return n2.find(new RegExp(`BEACON: registered agent ${agent}`))
  })
  await peer.services.pubsub.publish(BROADCAST, advertise).catch(() => {})
  await bilateral(peer, multiaddr(n2.addr), propose)
  await peer.services.pubsub.publish(BROADCAST, envelope(key, 1, 5, Buffer.from('{"capabilities":["again"]}'), { skewSecs }))
  await until('the newer ADVERTISE taken', () => inbox.some(r => r.sender === agent && r.msg_type === 'ADVERTISE'))
  await sleep(1_500)
  const again = inbox.filter(r => r.sender === agent && r.msg_type !== 'BEACON').map(r => `${r.msg_type}/${r.nonce}`)
  check(nodeNow() - next < 25, 'the replays came within the clock tolerance of their stamps')
  check(JSON.stringify(again) === JSON.stringify(['ADVERTISE/5']), `after midnight only the newer envelope is taken: ${again}`)
  check(n2.count(/validation failed from .*nonce replay: received/) >= 2, 'each replay refused for its nonce')
  check(marks && Number(marks[1]) >= 3, `the day before's envelopes are marked again: ${marks?.[0]}`)
  await n2.stop('SIGKILL')
  console.log('ok midnight')
}

async function shared () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  const taken = []
  const advertise = advertiser(a, () => b, taken)
  await advertise()
  // The same node started again on B's folder (its key, its log).
  const second = start('bravo-again', rpc, { dir: b.dir, bootstrap: [a.addr] })
  const exit = await Promise.race([second.exit, sleep(20_000).then(() => 'still running after 20 s')])
  const folder = join(b.dir, 'logs')
  check(exit?.code === 1, `the second node exits with status 1: ${JSON.stringify(exit)}`)
  const error = second.find(/^Error: (.*)$/)
  check(error && error[1].includes(folder) && /in use/.test(error[1]), `the Error names the folder in use: ${error?.[0]}`)
  await advertise()
  const logged = readLog(b.dir)
  const raw = logged.map(r => r.raw.toString('hex'))
  check(duplicates(raw).length === 0 && taken.every(n => logged.some(r => r.type === 1 && r.nonce === n)),
    `the running node's records are in its file once: ${logged.length}`)
  check(b.exited === null, 'the running node runs on')
  console.log('ok shared')
}

async function long () {
  const rpc = await fakeRpc()
  const nodes = []
  for (let i = 0; i < 5; i++) {
    nodes.push(await start(`node${i}`, rpc, { bootstrap: nodes.map(n => n.addr) }).ready())
  }
  for (const x of nodes) {
    for (const y of nodes) if (x !== y) await x.line(new RegExp(`BEACON: registered agent ${y.agentId}`), 60_000)
  }
  const victim = 2
  const agents = nodes.map(n => n.agentId)
  // Readers by agent: the victim has one reader a life.
  const readers = new Map()
  for (const n of nodes) readers.set(n.agentId, [await reader(n)])
  const t0 = Date.now()
  // Per sender: each envelope's nonce, with the time it was sent.
  const sent = new Map(agents.map(a => [a, []]))
  const live = nodes.slice()
  let killedAt = 0
  let back = 0  // when the restarted victim knew every other node again
  let stop = false
  let unanswered = 0
  const senders = agents.map(async (agent, i) => {
    for (let seq = 0; !stop; seq++) {
      const next = Date.now() + 500
      const n = live[i]
      if (n && (i !== victim || !killedAt || back)) {
        const at = Date.now()
        try {
          const res = await n.post('/envelopes/send', {
            msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64(`{"from":${i},"seq":${seq}}`)
          })
          if (res.status === 200) sent.get(agent).push({ nonce: JSON.parse(res.body).nonce, at })
          else unanswered++
        } catch (e) {
          // Only the victim's last request may go unanswered, as it dies.
          if (!(i === victim && killedAt)) unanswered++
        }
      }
      await sleep(Math.max(0, next - Date.now()))
    }
  })

  await sleep(KILL_AT_MS)
  const v = nodes[victim]
  live[victim] = null
  killedAt = Date.now()
  const exit = await v.stop('SIGKILL')
  check(exit.signal === 'SIGKILL', `victim killed: ${JSON.stringify(exit)}`)
  const v2 = await restart(v, rpc, nodes.filter(n => n !== v).map(n => n.addr)).ready()
  readers.get(v.agentId).push(await reader(v2))
  for (const y of nodes) if (y !== v) await v2.line(new RegExp(`BEACON: registered agent ${y.agentId}`), 60_000)
  back = Date.now()
  live[victim] = v2

  await sleep(Math.max(0, t0 + RUN_MS - Date.now()))
  stop = true
  await Promise.all(senders)
  const end = Date.now()
  await sleep(5_000)

  // Streams: none closed before the end but the victim's first, at the kill.
  const life = []
  const closed = []
  for (const [agent, rs] of readers) {
    rs.forEach((r, k) => {
      if (agent === v.agentId && k === 0) return
      if (r.closed !== null) closed.push(`${r.node.name}'s stream ${k} closed at +${Math.round((r.closed - r.opened) / 1000)} s`)
      if (k === 0) life.push(((r.closed ?? end) - r.opened) / 1000)  // opened at the start
    })
  }
  // Delivery: per reader agent, the records of each sender by nonce.
  let taken = 0
  let twice = 0
  const failures = []
  for (const [readerAgent, rs] of readers) {
    const got = new Map()
    for (const r of rs) {
      for (const rec of r.records) {
        if (rec.msg_type !== 'ADVERTISE') continue
        const k = `${rec.sender}/${rec.nonce}`
        got.set(k, (got.get(k) ?? 0) + 1)
      }
    }
    for (const [k, count] of got) if (count > 1) twice += count - 1
    for (const [sender, list] of sent) {
      if (sender === readerAgent) continue
      for (const e of list) {
        // What a reader must have: all but the envelopes on their way when
        // the victim, as sender or as reader, went down.
        const aroundKill = e.at > killedAt - 3_000 && e.at < back
        const victimInvolved = sender === v.agentId || readerAgent === v.agentId
        if (victimInvolved && aroundKill) continue
        const k = `${sender}/${e.nonce}`
        taken++
        if (!got.has(k)) failures.push(`${k} (sent at +${Math.round((e.at - t0) / 1000)} s) missing at ${readerAgent.slice(0, 8)}`)
      }
    }
  }
  // The victim's log over both lives.
  const logged = readLog(v.dir)
  const logTwice = duplicates(logged.map(r => r.raw.toString('hex'))).reduce((s, [, n]) => s + n - 1, 0)
  console.log(`long: ${[...sent.values()].reduce((s, l) => s + l.length, 0)} envelopes sent, ${taken} deliveries due, ` +
    `${failures.length} missing, ${twice} taken twice by a reader, ${logTwice} twice in the victim's log; ` +
    `shortest stream ${Math.round(Math.min(...life))} s, ${closed.length} closed before the end; ` +
    `victim back after ${Math.round((back - killedAt) / 1000)} s`)
  check(closed.length === 0, `no stream closed before the end: ${closed.join('; ')}`)
  check(unanswered === 0, `every send answered: ${unanswered} unanswered`)
  check(failures.length === 0, `every envelope reached every live reader: ${failures.slice(0, 5).join('; ')}`)
  check(twice === 0, `no reader got an envelope twice: ${twice}`)
  check(logTwice === 0, `the victim's log holds no envelope twice: ${logTwice}`)
  check(Math.min(...life) > 300, 'the streams outlived five minutes')
  console.log('ok long')
}

main(async () => {
  if (which === 'replay') await replay()
  else if (which === 'torn') await torn()
  else if (which === 'damaged') await damaged()
  else if (which === 'salvage') await salvage()
  else if (which === 'shared') await shared()
  else if (which === 'midnight') await midnight()
  else if (which === 'long') await long()
  else throw new Error(`unknown case ${which}`)
})
