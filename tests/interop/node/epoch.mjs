// Two pellum-node processes whose clocks (libfaketime, the same offset for
// both) stand a few seconds before a UTC midnight.
//
//   PELLUM_NODE_BIN=build/pellum-node node epoch.mjs
//
// Before midnight A appoints B as notary for a conversation it ACCEPTs, and
// B rates A by FEEDBACK: A's "/ws/events" carries the
// "reputation_update", GET "/reputation/{A}" answers the new means and A's
// portfolio holds the bounty. After midnight A's boundary writes its lines and
// the epoch file, raises "batch_submitted", and GET "/batch/{A}/{epoch}"
// answers the finished batch, whose Merkle root is the one of that file.
// B is killed -9 and started again before midnight: its batch is rooted in
// its whole day's file all the same, records from before the restart too,
// and counts them all, as A's, which never restarted, counts all of its own.
// Exits non-zero on the first failure; bounded in time.
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { encode } from 'cborg'
import { keccak_256 } from '@noble/hashes/sha3.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, b64, sleep } from './lib.mjs'

bound(105_000)

const LIBFAKETIME = '/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1'
if (!existsSync(LIBFAKETIME)) throw new Error(`${LIBFAKETIME} missing: install faketime (scripts/install-deps)`)

// The clock offset that puts both nodes `lead` seconds before the next UTC
// midnight. The monotonic clock stays real, so timers run as usual.
const DAY = 86400
const now = Math.floor(Date.now() / 1000)
const midnight = (Math.floor(now / DAY) + 1) * DAY
const lead = 40
const offset = midnight - lead - now
const epoch = midnight / DAY - 1
const clockEnv = { LD_PRELOAD: LIBFAKETIME, FAKETIME: `+${offset}`, FAKETIME_DONT_FAKE_MONOTONIC: '1' }

function start (name, rpc, opts = {}) {
  return new Node(name, { dir: scratch(name), p2pPort: port(), apiPort: port(), rpc, env: clockEnv, ...opts })
}

async function getJson (node, path) {
  const res = await fetch(`http://127.0.0.1:${node.apiPort}${path}`)
  return { status: res.status, body: await res.json() }
}

// How many records an envelope log file holds.
function recordCount (file) {
  const buf = readFileSync(file)
  let n = 0
  for (let at = 0; at + 4 <= buf.length; at += 4 + buf.readUInt32LE(at)) n++
  return n
}

// The Merkle root over an envelope log file: one leaf per record, keccak of
// a zero byte and the record's CBOR; zero leaves pad to a power of two.
function logRoot (file) {
  const buf = readFileSync(file)
  const leaves = []
  for (let at = 0; at < buf.length;) {
    const len = buf.readUInt32LE(at)
    leaves.push(keccak_256(Buffer.concat([Buffer.from([0]), buf.subarray(at + 4, at + 4 + len)])))
    at += 4 + len
  }
  if (leaves.length === 0) return Buffer.alloc(32)
  let level = leaves
  let width = 1
  while (width < level.length) width *= 2
  while (level.length < width) level.push(new Uint8Array(32))
  while (level.length > 1) {
    const up = []
    for (let i = 0; i < level.length; i += 2) up.push(keccak_256(Buffer.concat([Buffer.from([1]), level[i], level[i + 1]])))
    level = up
  }
  return Buffer.from(level[0])
}

main(async () => {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  let b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  const events = await a.stream('/ws/events')
  await b.line(new RegExp(`BEACON: registered agent ${a.agentId}`), 20_000)
  await a.line(new RegExp(`BEACON: registered agent ${b.agentId}`), 20_000)

  // B offers itself as a notary; A's ACCEPT in a conversation with B then
  // appoints B, which hears of it bilaterally.
  const inboxB = await b.stream('/ws/inbox')
  const bid = await b.post('/envelopes/send', {
    msg_type: 'NOTARIZE_BID', conversation_id: '77'.repeat(16), payload_b64: b64('bid')
  })
  check(bid.status === 200, `NOTARIZE_BID sent: ${bid.status} ${bid.body}`)
  await a.line(new RegExp(`NOTARIZE_BID from ${b.agentId}`))
  const task = '88'.repeat(16)
  const accepted = await a.post('/envelopes/send', {
    msg_type: 'ACCEPT', recipient: b.agentId, conversation_id: task, payload_b64: b64('ok')
  })
  check(accepted.status === 200, `ACCEPT sent: ${accepted.status} ${accepted.body}`)
  await a.line(new RegExp(`NOTARIZE_ASSIGN → ${b.agentId.slice(0, 12)} for conversation ${task}`))
  const assign = await until('NOTARIZE_ASSIGN at B', () => inboxB.find(r => r.msg_type === 'NOTARIZE_ASSIGN'))
  check(assign.sender === a.agentId && assign.recipient === b.agentId && assign.conversation_id === task &&
    assign.payload_b64 === Buffer.from(b.agentId, 'hex').toString('base64'), `assignment: ${JSON.stringify(assign)}`)

  // B rates A before midnight.
  const conv = Buffer.alloc(16, 0x5a)
  const payload = encode([conv, Buffer.from(a.agentId, 'hex'), 80, 2, false, 0])
  const sent = await b.post('/envelopes/send', {
    msg_type: 'FEEDBACK', conversation_id: conv.toString('hex'), payload_b64: Buffer.from(payload).toString('base64')
  })
  check(sent.status === 200, `FEEDBACK sent: ${sent.status} ${sent.body}`)
  await a.line(new RegExp(`FEEDBACK from ${b.agentId} → ${a.agentId} score=80 outcome=2`))
  // B goes down hard and comes back with its key, log and ports, well before
  // midnight: what it logged before is in the day's file.
  await sleep(1_500)  // the log is written once a second
  check(Date.now() / 1000 + offset < midnight - 10, 'B restarts before midnight')
  await b.stop('SIGKILL')
  b = await start('bravo', rpc, { dir: b.dir, p2pPort: b.p2pPort, apiPort: b.apiPort, bootstrap: [a.addr] }).ready()
  await b.line(/Nonce marks restored from the envelope log/, 10_000)

  const update = await until('reputation_update', () => events.find(e => e.type === 'reputation_update'))
  check(update.agent_id === a.agentId && update.reliability === 80000 && update.cooperation === 80000,
    `reputation_update: ${JSON.stringify(update)}`)
  const rep = await getJson(a, `/reputation/${a.agentId.toUpperCase()}`)
  check(rep.status === 200, `reputation answered: ${rep.status}`)
  check(rep.body.reliability === 80000 && rep.body.total_tasks === 1 && rep.body.last_active_epoch === epoch,
    `reputation: ${JSON.stringify(rep.body)}`)
  const unknown = await getJson(a, `/reputation/${b.agentId}`)
  check(unknown.status === 404, 'no reputation for an agent nobody rated')
  const history = await until('bounty in the portfolio', async () => {
    const h = await getJson(a, '/portfolio/history')
    return h.body.events?.find(e => e.type === 'bounty')
  })
  check(history.amount_usdc === 8 && history.from_agent === b.agentId && history.conversation_id === conv.toString('hex'),
    `bounty: ${JSON.stringify(history)}`)
  check(Math.abs(history.timestamp - (midnight - lead)) < 60, 'the bounty is stamped with the node\'s clock')

  // Midnight passes; the next 30 s check finishes the epoch.
  await a.line(new RegExp(`Epoch boundary: ${epoch} → ${epoch + 1}\\. Finalising batch\\.`), 70_000)
  const fin = await a.line(new RegExp(`Epoch ${epoch} batch finalised: hash=([0-9a-f]{64}) messages=(\\d+)`))
  await a.line(new RegExp(`Epoch ${epoch} entropy: ht=(Some\\([0-9.e-]+\\)|None) hb=None hs=None hv=None anomaly=\\d+\\.\\d{4}`))
  const hash = fin[1]
  const messages = Number(fin[2])
  check(messages >= 4, `the epoch counted B's BEACON, bid and FEEDBACK and A's ACCEPT: ${messages}`)
  const submitted = await until('batch_submitted', () => events.find(e => e.type === 'batch_submitted'))
  check(submitted.epoch === epoch && submitted.message_count === messages && submitted.batch_hash === hash,
    `batch_submitted: ${JSON.stringify(submitted)}`)

  const file = join(a.dir, 'logs', `pellum-epoch-${String(epoch).padStart(6, '0')}.cbor`)
  check(existsSync(file), `epoch file ${file}`)
  const batch = await getJson(a, `/batch/${a.agentId}/${epoch}`)
  check(batch.status === 200, `batch answered: ${batch.status} ${JSON.stringify(batch.body)}`)
  check(batch.body.agent_id === a.agentId && batch.body.epoch === epoch && batch.body.message_count === messages &&
    batch.body.batch_hash === hash, `batch: ${JSON.stringify(batch.body)}`)
  check(batch.body.log_merkle_root === logRoot(file).toString('hex'), 'the batch is rooted in the epoch file')
  check(messages === recordCount(file), `A's batch counts every record of its file: ${messages} of ${recordCount(file)}`)
  check((await getJson(a, `/batch/${a.agentId}/${epoch + 1}`)).status === 404, 'the running epoch is not finished')
  check((await getJson(a, `/batch/${b.agentId}/${epoch}`)).status === 403, 'only this node\'s own batches')

  // B reached its own boundary too, for the same epoch.
  await b.line(new RegExp(`Epoch ${epoch} batch finalised: hash=[0-9a-f]{64} messages=\\d+`), 40_000)
  const fileB = join(b.dir, 'logs', `pellum-epoch-${String(epoch).padStart(6, '0')}.cbor`)
  const batchB = await getJson(b, `/batch/${b.agentId}/${epoch}`)
  check(batchB.status === 200, `B's batch answered: ${batchB.status}`)
  check(batchB.body.log_merkle_root === logRoot(fileB).toString('hex'),
    `B's batch after its restart is rooted in its whole epoch file: ${batchB.body.log_merkle_root} vs ${logRoot(fileB).toString('hex')}`)
  // The counts describe the day the root covers: B's restart rebuilt them
  // from the records it wrote before.
  console.log(`epoch: A counts ${messages} of ${recordCount(file)} records, B ${batchB.body.message_count} of ${recordCount(fileB)}`)
  check(batchB.body.message_count === recordCount(fileB),
    `B's batch after its restart counts every record of its epoch file: ${batchB.body.message_count} of ${recordCount(fileB)}`)
  console.log('ok epoch')
})
