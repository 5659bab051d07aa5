// The MPP pay-gate of a pellum-node process under a crowd asking for
// challenges, and the proofs it takes or refuses.
//
//   PELLUM_NODE_BIN=build/pellum-node node mpp.mjs
//
// Hosted sessions ask for challenges by the dozen each, through the route
// and through refused sends, and strangers ask from hundreds of loopback
// addresses, far more than any table of open challenges would hold; then a
// hosted agent that registers afterwards still gets its 402 challenge from
// "/hosted/send", and a stranger one from "/mpp/challenge". The newcomer
// pays (a fake Solana JSON-RPC endpoint knows the transaction) and passes
// the gate. A made-up reference, an altered one, another agent's, a proven
// one and one from before a restart are refused with "challenge not found
// or expired"; a transaction that has paid pays nothing more. Exits
// non-zero on the first failure; bounded in time.
import { createServer, request, Agent } from 'node:http'
import { randomBytes } from 'node:crypto'
import bs58 from 'bs58'
import { Node, onCleanup, scratch, port, main, bound, check } from './lib.mjs'

bound(100_000)

const SECRET = 'mpp-test-secret'
// Any wallet: the fee goes to its USDC token account.
const WALLET = bs58.encode(Buffer.alloc(32, 7))
const FEE = 250000

// getSlot, and getTransaction for the transactions the test makes up: each
// pays the fee to a recipient and lists references.
async function fakeChain () {
  const transactions = new Map()
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', d => { body += d })
    req.on('end', () => {
      let call = {}
      try { call = JSON.parse(body) } catch {}
      let result = 1000
      if (call.method === 'getTransaction') result = transactions.get(call.params?.[0]) ?? null
      res.setHeader('content-type', 'application/json')
      res.end(JSON.stringify({ jsonrpc: '2.0', id: call.id ?? 1, result }))
    })
  })
  await new Promise(r => server.listen(0, '127.0.0.1', r))
  onCleanup(() => { server.closeAllConnections(); server.close() })
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    pays (sig, challenge, references) {
      transactions.set(sig, {
        meta: { err: null },
        transaction: {
          message: {
            accountKeys: [bs58.encode(randomBytes(32)), challenge.recipient, ...references],
            instructions: [{ program: 'spl-token', parsed: { type: 'transfer', info: { destination: challenge.recipient, amount: String(challenge.amount) } } }]
          }
        }
      })
    }
  }
}

// The test's own calls share kept-alive connections; a stranger's ask comes
// on a connection of its own from its own address and closes it, so that
// idle connections do not hold the node's connection slots.
const local = new Agent({ keepAlive: true, maxSockets: 32 })
onCleanup(() => local.destroy())

function call (node, method, path, { token, body, from } = {}) {
  return new Promise((resolve, reject) => {
    const headers = {}
    if (token) headers.authorization = `Bearer ${token}`
    const data = body === undefined ? undefined : JSON.stringify(body)
    if (data !== undefined) headers['content-type'] = 'application/json'
    const options = { host: '127.0.0.1', port: node.apiPort, method, path, headers, timeout: 10_000 }
    if (from) Object.assign(options, { agent: false, localAddress: from, headers: { ...headers, connection: 'close' } })
    else options.agent = local
    const req = request(options, res => {
      let text = ''
      res.on('data', d => { text += d })
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }))
    })
    req.on('timeout', () => req.destroy(new Error(`${method} ${path} timed out`)))
    req.on('error', reject)
    req.end(data)
  })
}

// Runs `jobs` (functions returning promises) `width` at a time.
async function pooled (jobs, width) {
  const out = []
  let next = 0
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) { const i = next++; out[i] = await jobs[i]() }
  }))
  return out
}

const sendBody = { msg_type: 'ADVERTISE', recipient: null, conversation_id: 'ab'.repeat(16), payload_hex: '' }
const send = (node, token) => call(node, 'POST', '/hosted/send', { token, body: sendBody })
const verify = (node, token, agent, txSig, reference) =>
  call(node, 'POST', '/mpp/verify', { token, body: { tx_sig: txSig, reference, agent_id: agent } })
const error = text => JSON.stringify({ error: text })

async function register (node) {
  const r = await call(node, 'POST', '/hosted/register')
  check(r.status === 200, `register answered ${r.status} ${r.body}`)
  return JSON.parse(r.body)
}

function start (dir, rpc, p2pPort, apiPort) {
  return new Node('gate', {
    dir, p2pPort, apiPort, rpc,
    extra: ['--api-secret', SECRET, '--mpp-enabled', '--mpp-recipient', WALLET, '--mpp-fee-usdc', String(FEE / 1e6)]
  }).ready()
}

main(async () => {
  const chain = await fakeChain()
  const dir = scratch('mpp')
  const p2pPort = port()
  const apiPort = port()
  let node = await start(dir, chain.url, p2pPort, apiPort)

  // The crowd: sessions asking 40 times each, half by the route, half by
  // refused sends; strangers from 700 addresses, 17 asks each.
  const crowd = []
  for (let i = 0; i < 40; i++) crowd.push(await register(node))
  const jobs = []
  for (const s of crowd) {
    for (let i = 0; i < 20; i++) {
      jobs.push(() => call(node, 'GET', '/mpp/challenge', { token: s.token }))
      jobs.push(() => send(node, s.token))
    }
  }
  for (let a = 0; a < 700; a++) {
    const from = `127.${1 + (a >> 8)}.${a & 255}.${1 + (a % 7)}`
    for (let i = 0; i < 17; i++) jobs.push(() => call(node, 'GET', '/mpp/challenge', { from }))
  }
  const asked = Date.now()
  const answers = await pooled(jobs, 32)
  const statuses = {}
  for (const a of answers) statuses[a.status] = (statuses[a.status] ?? 0) + 1
  console.log(`${jobs.length} asks in ${Date.now() - asked} ms: ${JSON.stringify(statuses)}`)
  // The newcomer.
  const late = await register(node)
  const refused = await send(node, late.token)
  check(refused.status === 402, `the newcomer's send answered ${refused.status} ${refused.body}`)
  const body = JSON.parse(refused.body)
  check(body.error === 'payment_required', `402 body ${refused.body}`)
  const c = body.challenge
  check(refused.headers['x-mpp-reference'] === c.reference && refused.headers['x-mpp-amount'] === String(FEE) &&
    refused.headers['x-mpp-recipient'] === c.recipient && refused.headers['x-mpp-expires'] === String(c.expires_at),
  `402 headers ${JSON.stringify(refused.headers)}`)
  check(c.amount === FEE && bs58.decode(c.reference).length === 32, `challenge ${JSON.stringify(c)}`)
  const stranger = await call(node, 'GET', '/mpp/challenge', { from: '127.9.9.9' })
  check(stranger.status === 200, `a new stranger's ask answered ${stranger.status} ${stranger.body}`)

  check(statuses[200] === 40 * 20 + 700 * 17 && statuses[402] === 40 * 20,
    `every ask got its challenge: ${JSON.stringify(statuses)}`)


  // References the node did not issue, or not to this agent.
  const ref = bs58.decode(c.reference)
  const altered = Buffer.from(ref)
  altered[20] ^= 1
  const expiryAltered = Buffer.from(ref)
  expiryAltered[7] ^= 1
  const theirs = JSON.parse((await send(node, crowd[0].token)).body).challenge
  for (const [what, reference] of [
    ['made up', bs58.encode(randomBytes(32))],
    ['altered', bs58.encode(altered)],
    ['its expiry moved', bs58.encode(expiryAltered)],
    ["another agent's", theirs.reference]
  ]) {
    chain.pays(`sig-${what}`, c, [reference])
    const r = await verify(node, late.token, late.agent_id, `sig-${what}`, reference)
    check(r.status === 402 && r.body === error('challenge not found or expired'), `${what}: ${r.status} ${r.body}`)
  }

  // The newcomer pays and passes; the proof counts once.
  chain.pays('paid', c, [c.reference, theirs.reference])
  const ok = await verify(node, late.token, late.agent_id, 'paid', c.reference)
  check(ok.status === 200 && JSON.parse(ok.body).paid_until > c.expires_at, `proof answered ${ok.status} ${ok.body}`)
  const passed = await send(node, late.token)
  check(passed.status === 204, `a paid send answered ${passed.status} ${passed.body}`)
  chain.pays('again', c, [c.reference])
  const proven = await verify(node, late.token, late.agent_id, 'again', c.reference)
  check(proven.status === 402 && proven.body === error('challenge not found or expired'), `proven: ${proven.status} ${proven.body}`)
  const reused = await verify(node, crowd[0].token, crowd[0].agent_id, 'paid', theirs.reference)
  check(reused.status === 402 && reused.body === error('payment verification failed'), `reused: ${reused.status} ${reused.body}`)

  // A restart voids what was issued before it.
  const before = JSON.parse(stranger.body)
  await node.stop('SIGTERM')
  node = await start(dir, chain.url, p2pPort, apiPort)
  const again = await register(node)
  chain.pays('after', before, [before.reference])
  const old = await verify(node, again.token, again.agent_id, 'after', before.reference)
  check(old.status === 402 && old.body === error('challenge not found or expired'), `after a restart: ${old.status} ${old.body}`)

  const exit = await node.stop('SIGTERM')
  check(exit.code === 0, `exit 0 after SIGTERM: ${JSON.stringify(exit)}`)
  console.log('ok mpp')
})
