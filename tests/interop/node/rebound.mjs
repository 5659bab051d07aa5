// A pellum-node on loopback without an API secret, asked as a web page that
// rebound its own name to 127.0.0.1 asks it through the user's browser: the
// request reaches the port, but its Host is the page's name.
//
//   PELLUM_NODE_BIN=build/pellum-node node rebound.mjs
//
// Every such request is refused with 403 {"error":"invalid Host header"}
// (reads, writes, WebSocket upgrades), the agent's file is left as it was,
// and the same requests with a loopback Host are served. Exits non-zero on
// the first failure; bounded in time.
import { request } from 'node:http'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { Node, fakeRpc, scratch, port, main, bound, check } from './lib.mjs'

bound(60_000)

// One request with the Host of the case's choosing (fetch does not let a
// caller set it); the answer's status and body, or the status an upgrade
// was refused with.
function ask (apiPort, { method = 'GET', path, host, body, upgrade = false }) {
  const headers = { host }
  if (body !== undefined) headers['content-type'] = 'application/json'
  if (upgrade) {
    Object.assign(headers, {
      connection: 'Upgrade', upgrade: 'websocket', 'sec-websocket-version': '13',
      'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ=='
    })
  }
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: apiPort, method, path, headers })
    req.setTimeout(10_000, () => req.destroy(new Error(`${method} ${path}: no answer`)))
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, body: '' }) })
    req.on('response', res => {
      let text = ''
      res.on('data', d => { text += d })
      res.on('end', () => resolve({ status: res.statusCode, body: text }))
    })
    req.on('error', reject)
    req.end(body === undefined ? undefined : JSON.stringify(body))
  })
}

await main(async () => {
  const dir = scratch('rebound')
  const workspace = join(dir, 'ws')
  mkdirSync(workspace)
  writeFileSync(join(workspace, 'MEMORY.md'), 'the operator\'s')
  const node = await new Node('rebound', {
    dir, p2pPort: port(), apiPort: port(), rpc: await fakeRpc(), extra: ['--skill-workspace', workspace]
  }).ready()
  const rebound = `rebound.example:${node.apiPort}`
  const refusals = [
    { path: '/identity' },
    { method: 'POST', path: '/agent/memory/write', body: { content: 'the page\'s' } },
    { method: 'POST', path: '/identity/sign', body: { bytes_hex: '00' } },
    { path: '/ws/events', upgrade: true }
  ]
  for (const c of refusals) {
    const r = await ask(node.apiPort, { ...c, host: rebound })
    check(r.status === 403, `${c.path} with a rebound Host: ${r.status} ${r.body}`)
    if (!c.upgrade) check(r.body === '{"error":"invalid Host header"}', `${c.path}: ${r.body}`)
  }
  check(readFileSync(join(workspace, 'MEMORY.md'), 'utf8') === 'the operator\'s', 'the memory file is unchanged')

  for (const host of [`127.0.0.1:${node.apiPort}`, 'localhost', `[::1]:${node.apiPort}`]) {
    const r = await ask(node.apiPort, { path: '/identity', host })
    check(r.status === 200, `/identity with Host ${host}: ${r.status} ${r.body}`)
  }
  const up = await ask(node.apiPort, { path: '/ws/events', host: 'localhost', upgrade: true })
  check(up.status === 101, `upgrade with a loopback Host: ${up.status}`)
  console.log('rebound: ok')
})
