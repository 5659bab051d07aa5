// A pellum-node process and the files of its skill workspace, as an
// operator and a hostile local client would leave them.
//
//   PELLUM_NODE_BIN=build/pellum-node node workspace.mjs
//
// MEMORY.md replaced by a FIFO (a writer holds it open and keeps filling
// it): far more concurrent GET "/agent/memory" than the node has worker
// threads are each answered at once with the read error, and the node goes
// on answering the rest of its API. A memory file far larger than any write
// is refused with the read limit in the error. An operator's 0600 persona
// stays 0600 through an API write, and the memory file the node creates is
// 0600. A skill URL naming a NAT64 form of a private address is refused
// as that address. SIGTERM then ends the node. Exits non-zero on the first failure;
// bounded in time.
import { chmodSync, closeSync, constants, mkdirSync, openSync, rmSync, statSync, writeFileSync, writeSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { Node, fakeRpc, scratch, port, main, bound, check } from './lib.mjs'

bound(100_000)

async function call (node, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${node.apiPort}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(10_000)
  })
  return { status: res.status, body: await res.text() }
}

const mode = path => statSync(path).mode & 0o777

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('workspace')
  const ws = join(dir, 'ws')
  mkdirSync(ws)
  const memory = join(ws, 'MEMORY.md')
  const persona = join(ws, 'PERSONA.md')
  const node = await new Node('files', {
    dir, p2pPort: port(), apiPort: port(), rpc, extra: ['--skill-workspace', ws]
  }).ready()

  // A FIFO with a writer that never stops.
  execFileSync('mkfifo', [memory])
  const writer = openSync(memory, constants.O_RDWR | constants.O_NONBLOCK)
  writeSync(writer, 'x'.repeat(4096))
  const failed = JSON.stringify({ error: 'failed to read MEMORY.md' })
  const answers = await Promise.all(Array.from({ length: 32 }, () => call(node, 'GET', '/agent/memory')))
  for (const a of answers) check(a.status === 500 && a.body === failed, `FIFO read answered ${a.status} ${a.body}`)
  const identity = await call(node, 'GET', '/identity')
  check(identity.status === 200 && JSON.parse(identity.body).agent_id === node.agentId, 'the API still answers')
  closeSync(writer)
  rmSync(memory)

  // Far more than any write puts there: refused, not sent back.
  writeFileSync(memory, 'y'.repeat(3 << 20))
  const big = await call(node, 'GET', '/agent/memory')
  check(big.status === 500 && big.body === JSON.stringify({ error: 'failed to read MEMORY.md: larger than the read limit of 1048576 bytes' }),
    `oversized read answered ${big.status} ${big.body.slice(0, 100)}`)
  rmSync(memory)

  // Modes: the operator's stays, the node's own is 0600.
  writeFileSync(persona, 'operator text')
  chmodSync(persona, 0o600)
  const written = await call(node, 'POST', '/agent/persona/write', { content: 'agent text' })
  check(written.status === 200, `persona write answered ${written.status} ${written.body}`)
  check(mode(persona) === 0o600, `persona mode ${mode(persona).toString(8)} after a write`)
  check((await call(node, 'GET', '/agent/persona')).body === JSON.stringify({ content: 'agent text' }), 'persona read back')
  check((await call(node, 'POST', '/agent/memory/write', { content: 'm' })).status === 200, 'memory write')
  check(mode(memory) === 0o600, `new memory file mode ${mode(memory).toString(8)}`)

  // A skill URL whose host is a NAT64 form of loopback or of a private
  // address is refused as the address it stands for, before any dial.
  const refused = JSON.stringify({ error: 'private/loopback hosts are not allowed' })
  for (const url of [`https://[64:ff9b::7f00:1]:${port()}/x`, 'https://[64:ff9b::127.0.0.1]/x',
    'https://[64:ff9b::a00:1]/x', 'https://[64:ff9b:1::808:808]/x']) {
    const r = await call(node, 'POST', '/skill/install-url', { name: 'nat', url })
    check(r.status === 422 && r.body === refused, `${url} answered ${r.status} ${r.body}`)
  }

  const exit = await Promise.race([node.stop('SIGTERM'), new Promise(resolve => setTimeout(() => resolve(null), 15_000))])
  check(exit !== null, 'SIGTERM ended the node')
})
