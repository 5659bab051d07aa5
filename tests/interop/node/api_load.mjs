// Many clients of the local API at once, against pellum-node as it runs (one
// worker thread a core: the API's handlers run on any of them).
//
//   PELLUM_NODE_BIN=build/pellum-node node api_load.mjs
//
// While a second node feeds the first one's inbox, clients hold WebSocket
// streams of every kind, requests of every tier go out many at a time over
// kept-alive connections and over connections of one request each, and other
// clients leave at the worst moments: during a stream's upgrade, in the
// middle of a stream, halfway through a request's header or body, before
// reading the answer. Every request that is waited for gets its documented
// answer, every stream that stays gets the inbox records, and the node still
// answers at the end. Bounded in count and time; loopback only.
import { connect } from 'node:net'
import { join } from 'node:path'
import { Node, fakeRpc, scratch, port, main, bound, check, until, b64 } from './lib.mjs'

bound(100_000)
const SECRET = 'load-test-master-secret'
const READ_KEY = 'load-test-read-key'
const WORKERS = 32
const ROUNDS = 25
const STREAMS = 18

function start (name, rpc, opts = {}) {
  const dir = scratch(name)
  return new Node(name, {
    dir, p2pPort: port(), apiPort: port(), rpc,
    extra: ['--api-secret', SECRET, '--api-read-keys', READ_KEY, '--skill-workspace', join(dir, 'skills'),
      '--task-log-path', join(dir, 'tasks.db')],
    ...opts
  })
}

const tokens = { master: SECRET, read: READ_KEY, wrong: 'not-a-key', none: null }

async function request (node, { method = 'GET', path, auth = 'none', body, raw }, { close = false } = {}) {
  const headers = {}
  if (tokens[auth]) headers.authorization = `Bearer ${tokens[auth]}`
  if (body !== undefined || raw !== undefined) headers['content-type'] = 'application/json'
  if (close) headers.connection = 'close'
  const res = await fetch(`http://127.0.0.1:${node.apiPort}${path}`, {
    method, headers, body: raw ?? (body === undefined ? undefined : JSON.stringify(body))
  })
  return { status: res.status, text: await res.text() }
}

// One raw HTTP exchange: sends `bytes`, then either waits for the status
// line or leaves at once.
function rawClient (node, bytes, { wait }) {
  return new Promise(resolve => {
    const s = connect(node.apiPort, '127.0.0.1', () => {
      s.write(bytes)
      if (!wait) { s.destroy(); resolve(null) }
    })
    let got = ''
    s.on('data', d => { got += d; if (/\r\n/.test(got)) { s.destroy(); resolve(got.split('\r\n')[0]) } })
    s.on('error', () => resolve(null))
    s.on('close', () => resolve(got ? got.split('\r\n')[0] : null))
    s.setTimeout(10_000, () => { s.destroy(); resolve('timeout') })
  })
}

function stream (node, path, token = READ_KEY) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${node.apiPort}${path}${path.includes('?') ? '&' : '?'}token=${token}`)
    const records = []
    ws.onmessage = ev => { try { records.push(JSON.parse(ev.data)) } catch {} }
    ws.onopen = () => resolve({ ws, records })
    ws.onerror = reject
  })
}

main(async () => {
  const rpc = await fakeRpc()
  const a = await start('alpha', rpc).ready()
  const b = await start('bravo', rpc, { bootstrap: [a.addr] }).ready()
  await a.line(new RegExp(`BEACON: registered agent ${b.agentId}`), 40_000)

  const hosted = JSON.parse((await request(a, { method: 'POST', path: '/hosted/register' })).text)
  check(/^[0-9a-f]{64}$/.test(hosted.token), 'a hosted session to send with')
  tokens.hosted = hosted.token

  const advertise = { msg_type: 'ADVERTISE', conversation_id: '00'.repeat(16), payload_b64: b64('{"capabilities":["load"]}') }
  // Each row: a request and the answers it may get (a limit that bites, a
  // record that does not exist yet); anything else, or no answer, fails.
  const cases = [
    { path: '/identity', auth: 'read', ok: [200] },
    { path: '/identity', auth: 'wrong', ok: [401] },
    { path: '/peers', auth: 'read', ok: [200] },
    { path: `/reputation/${b.agentId}`, auth: 'read', ok: [200, 404] },
    { path: `/batch/${a.agentId}/1`, auth: 'read', ok: [200, 404] },
    { path: '/hosted/ping', ok: [200] },
    { method: 'POST', path: '/hosted/register', ok: [200, 429] },
    { method: 'POST', path: '/identity/sign', auth: 'master', body: { bytes_hex: '00ff' }, ok: [200, 429] },
    { method: 'POST', path: '/identity/sign', auth: 'read', body: { bytes_hex: '00ff' }, ok: [401] },
    { method: 'POST', path: '/envelopes/send', auth: 'master', body: advertise, ok: [200, 429] },
    { method: 'POST', path: '/envelopes/send', auth: 'master', raw: '{"msg_type":', ok: [400, 422] },
    { method: 'POST', path: '/hosted/send', auth: 'hosted', body: { msg_type: 'ADVERTISE', conversation_id: '22'.repeat(16), payload_hex: '7b7d' }, ok: [204, 429] },
    // No peer is in the topic's mesh: the node holds the first broadcasts
    // for when one joins and refuses the rest (500).
    { method: 'POST', path: '/topics/load-test/broadcast', auth: 'master', body: { title: 'load', content_url: 'https://example.com/x', content_type: 'text/plain', duration_ms: 1, price_per_epoch_micro: 0, epoch: 1 }, ok: [200, 429, 500] },
    { method: 'POST', path: '/tasks/log', auth: 'master', body: { category: 'load', outcome: 'ok', summary: 'a load test entry' }, ok: [200] },
    { path: '/tasks/log', auth: 'read', ok: [200] },
    { path: '/agent/memory', auth: 'read', ok: [200, 404] },
    { path: '/portfolio/history', auth: 'read', ok: [200] },
    { path: '/skill/list', auth: 'read', ok: [200] },
    { path: '/admin/exempt', auth: 'master', ok: [200] },
    { path: '/no/such/route', auth: 'read', ok: [404] }
  ]

  // Streams that stay for the whole run, and a trickle of inbox records
  // into them from the second node.
  const kinds = ['/ws/inbox', '/ws/events', '/ws/topics?topic=load-test']
  const kept = []
  for (let i = 0; i < STREAMS; i++) kept.push({ kind: kinds[i % kinds.length], ...(await stream(a, kinds[i % kinds.length])) })
  const hostedInbox = await stream(a, '/ws/hosted/inbox', hosted.token)
  let feeding = true
  const feeder = (async () => {
    for (let i = 0; feeding && i < 20; i++) {
      const r = await request(b, { method: 'POST', path: '/envelopes/send', auth: 'master', body: advertise })
      check(r.status === 200 || r.status === 429, `bravo's send answered: ${r.status} ${r.text}`)
      await new Promise(resolve => setTimeout(resolve, 150))
    }
  })()

  const failures = []
  const expect = (c, r) => { if (!c.ok.includes(r.status)) failures.push(`${c.method ?? 'GET'} ${c.path} (${c.auth ?? 'none'}): ${r.status} ${r.text.slice(0, 200)}`) }
  const apiPort = a.apiPort
  const header = `GET /identity HTTP/1.1\r\nHost: 127.0.0.1:${apiPort}\r\nAuthorization: Bearer ${READ_KEY}\r\n`
  const leavers = [
    // Leaves during the upgrade, before the switch is answered.
    () => rawClient(a, `GET /ws/events?token=${READ_KEY} HTTP/1.1\r\nHost: 127.0.0.1:${apiPort}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n`, { wait: false }),
    // Leaves in the middle of a stream.
    async () => { const s = await stream(a, '/ws/inbox'); await new Promise(r => setTimeout(r, 20)); s.ws.close() },
    // Halfway through the header; halfway through a body.
    () => rawClient(a, header, { wait: false }),
    () => rawClient(a, `POST /tasks/log HTTP/1.1\r\nHost: 127.0.0.1:${apiPort}\r\nAuthorization: Bearer ${SECRET}\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{"category":`, { wait: false }),
    // A whole request, gone before the answer.
    () => rawClient(a, header + '\r\n', { wait: false }),
    // Two requests in one write, answered in order.
    async () => {
      const line = await rawClient(a, header + '\r\n' + header + 'Connection: close\r\n\r\n', { wait: true })
      if (line !== 'HTTP/1.1 200 OK') failures.push(`pipelined requests: ${line}`)
    }
  ]

  await Promise.all(Array.from({ length: WORKERS }, async (_, w) => {
    for (let round = 0; round < ROUNDS; round++) {
      const c = cases[(w + round * 7) % cases.length]
      try {
        // Every third worker asks for a connection of its own each time.
        expect(c, await request(a, c, { close: w % 3 === 0 }))
      } catch (e) {
        failures.push(`${c.method ?? 'GET'} ${c.path}: no answer (${e.cause?.code ?? e.message})`)
      }
      if (w % 4 === 0) await leavers[(w / 4 + round) % leavers.length]()
    }
  }))
  check(failures.length === 0, `every request answered as documented:\n  ${failures.join('\n  ')}`)

  for (const s of kept.filter(s => s.kind === '/ws/inbox')) {
    await until('an inbox record on every kept inbox stream',
      () => s.records.find(r => r.msg_type === 'ADVERTISE' && r.sender === b.agentId), 30_000)
  }
  feeding = false
  await feeder
  for (const s of [...kept, hostedInbox]) check(s.ws.readyState === WebSocket.OPEN, `${s.kind ?? 'hosted inbox'} stream still open`)
  for (const s of [...kept, hostedInbox]) s.ws.close()
  const last = await request(a, { path: '/identity', auth: 'read' })
  check(last.status === 200 && JSON.parse(last.text).agent_id === a.agentId, 'the node still answers')
  check(a.exited === null && b.exited === null, 'both nodes still run')
})
