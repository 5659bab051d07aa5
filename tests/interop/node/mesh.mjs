// Two and three pellum-node processes on loopback, with a fake Solana RPC.
//
//   PELLUM_NODE_BIN=build/pellum-node node mesh.mjs <case>
//
// Cases:
//   mesh     nodes start with their log lines, connect, identify and register
//            each other by BEACON; an ADVERTISE sent through A's
//            "/envelopes/send" reaches B's and C's "/ws/inbox" once; a
//            PROPOSE to B travels bilaterally; SIGTERM writes the epoch's
//            envelope log, whose records decode; nonces rise across a restart.
//   flush    a broadcast sent while A has no peer is queued and published
//            when B joins.
//   stall    an RPC endpoint that never answers does not delay messages.
//   crash    envelopes sent and accepted are in the envelope log within a
//            second, so a kill -9 loses none of them.
// Exits non-zero on the first failure; bounded in time.
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { decode } from 'cborg'
import { Node, fakeRpc, scratch, port, main, bound, check, until, b64 } from './lib.mjs'

bound(100_000)
const which = process.argv[2]

function start (name, rpc, opts = {}) {
  return new Node(name, { dir: opts.dir ?? scratch(name), p2pPort: opts.p2pPort ?? port(), apiPort: port(), rpc, ...opts })
}

// Splits an envelope log file into its records and decodes them.
function readLog (dir) {
  const files = readdirSync(join(dir, 'logs')).filter(f => /^pellum-epoch-\d{6,}\.cbor$/.test(f))
  check(files.length === 1, `one epoch file, got ${files}`)
  const buf = readFileSync(join(dir, 'logs', files[0]))
  const out = []
  let at = 0
  while (at < buf.length) {
    check(buf.length - at >= 4, 'whole length prefix')
    const len = buf.readUInt32LE(at)
    at += 4
    check(buf.length - at >= len, 'whole record')
    const env = decode(buf.subarray(at, at + len))
    check(Array.isArray(env) && env.length === 12, 'record is a 12-field envelope')
    out.push({ type: env[1], sender: Buffer.from(env[2]).toString('hex'), nonce: BigInt(env[6]) })
    at += len
  }
  return out
}

async function mesh () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  for (const re of [/INFO pellum_node: Pellum node starting/, /Listening on \/ip4\/127\.0\.0\.1\/tcp\//,
    /Identity verification delegated to aggregator at \(no aggregator URL configured\)\./]) {
    await a.line(re, 10_000)
  }
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  const c = await start('charlie', rpc, { bootstrap: [a.addr] }).ready()

  for (const [x, y] of [[a, b], [b, a], [a, c], [c, a]]) {
    await x.line(new RegExp(`BEACON: registered agent ${y.agentId} \\(peer ${y.peerId}\\)`), 40_000)
  }
  await b.line(new RegExp(`Identify: mapping agent ${a.agentId}`))
  // C hears B only through A: B's beacon is relayed, yet B stays bound to its own peer.
  await c.line(new RegExp(`BEACON: registered agent ${b.agentId} \\(peer ${b.peerId}\\)`), 40_000)

  const inboxB = await b.stream('/ws/inbox')
  const inboxC = await c.stream('/ws/inbox')
  const sent = await a.post('/envelopes/send', {
    msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{"capabilities":["x"]}')
  })
  check(sent.status === 200, `send answered 200: ${sent.status} ${sent.body}`)
  const conf = JSON.parse(sent.body)
  for (const inbox of [inboxB, inboxC]) {
    await until('ADVERTISE in inbox', () => inbox.find(r => r.msg_type === 'ADVERTISE' && r.sender === a.agentId))
  }
  check(inboxB.find(r => r.msg_type === 'ADVERTISE').nonce === conf.nonce, 'inbox nonce is the confirmed one')

  const conv = '11'.repeat(16)
  const proposed = await a.post('/envelopes/send', {
    msg_type: 'PROPOSE', recipient: b.agentId, conversation_id: conv, payload_b64: b64('0123456789abcdef{"x":1}')
  })
  check(proposed.status === 200, `PROPOSE answered 200: ${proposed.body}`)
  await until('PROPOSE in B inbox', () => inboxB.find(r => r.msg_type === 'PROPOSE' && r.conversation_id === conv))
  await a.line(new RegExp(`Bilateral ACK from|Sent PROPOSE nonce=`))
  await new Promise(r => setTimeout(r, 300))
  check(!inboxC.find(r => r.msg_type === 'PROPOSE'), 'a bilateral PROPOSE does not reach a third node')
  check(inboxB.filter(r => r.msg_type === 'ADVERTISE').length === 1, 'each envelope reaches the inbox once')

  // SIGTERM: status 0 and the epoch's envelopes on disk.
  const exit = await b.stop('SIGTERM')
  check(exit.code === 0, `SIGTERM exit status 0, got ${JSON.stringify(exit)}`)
  const records = readLog(b.dir)
  check(records.some(r => r.type === 1 && r.sender === a.agentId), 'logged ADVERTISE')
  check(records.some(r => r.type === 3 && r.sender === a.agentId), 'logged PROPOSE')

  // Nonces rise across a restart of A with the same key.
  await a.stop('SIGTERM')
  const a2 = await start('alpha', rpc, { dir: a.dir }).ready()
  const again = await a2.post('/envelopes/send', {
    msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{}')
  })
  check(again.status === 200, `send after restart: ${again.body}`)
  check(BigInt(JSON.parse(again.body).nonce) > BigInt(conf.nonce), 'nonce after restart is above the earlier one')
  // C, which knew A, still accepts A's envelopes after the restart.
  await c.line(new RegExp(`BEACON: registered agent ${a.agentId}`), 40_000)
  console.log('ok mesh')
}

async function flush () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  const queued = await a.post('/envelopes/send', {
    msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{"geo":null}')
  })
  check(queued.status === 200, `queued send answered 200: ${queued.body}`)
  await a.line(/No mesh peers — queuing ADVERTISE \(queue len \d+\)/)
  const b = start('bravo', rpc, { bootstrap: [a.addr] })
  await b.ready()
  await a.line(/Mesh peer joined — flushing \d+ queued broadcast\(s\)/, 40_000)
  await b.line(new RegExp(`ADVERTISE from ${a.agentId}`), 40_000)
  console.log('ok flush')
}

async function stall () {
  const rpc = await fakeRpc({ stall: true })
  const a = await start('alpha', rpc).ready()
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  await b.line(new RegExp(`BEACON: registered agent ${a.agentId}`), 40_000)
  const inbox = await b.stream('/ws/inbox')
  const t0 = Date.now()
  const sent = await a.post('/envelopes/send', {
    msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{}')
  })
  check(sent.status === 200, `send answered: ${sent.body}`)
  await until('ADVERTISE despite a stalled RPC', () => inbox.find(r => r.msg_type === 'ADVERTISE'), 5_000)
  check(Date.now() - t0 < 5_000, 'handled within 5 s')
  console.log('ok stall')
}

async function crash () {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  await b.line(new RegExp(`BEACON: registered agent ${a.agentId}`), 40_000)
  const inbox = await b.stream('/ws/inbox')
  const nonces = []
  for (let i = 0; i < 3; i++) {
    const sent = await a.post('/envelopes/send', {
      msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64(`{"n":${i}}`)
    })
    check(sent.status === 200, `send answered 200: ${sent.body}`)
    nonces.push(BigInt(JSON.parse(sent.body).nonce))
  }
  await until('ADVERTISEs accepted by B', () => inbox.filter(r => r.msg_type === 'ADVERTISE').length === 3)
  await new Promise(r => setTimeout(r, 1_500))
  for (const n of [a, b]) {
    const exit = await n.stop('SIGKILL')
    check(exit.signal === 'SIGKILL', `${n.name} was killed: ${JSON.stringify(exit)}`)
  }
  for (const [n, what] of [[a, 'sent'], [b, 'accepted']]) {
    const logged = readLog(n.dir).filter(r => r.type === 1 && r.sender === a.agentId).map(r => r.nonce)
    check(nonces.every(x => logged.includes(x)), `${n.name}'s log holds the ADVERTISEs it ${what}: ${logged}`)
  }
  console.log('ok crash')
}

main(async () => {
  if (which === 'mesh') await mesh()
  else if (which === 'crash') await crash()
  else if (which === 'flush') await flush()
  else if (which === 'stall') await stall()
  else throw new Error(`unknown case ${which}`)
})
