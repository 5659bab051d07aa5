// A pellum-node process and the files of its skill workspace and task log,
// as an operator, the agent runtime and a hostile local client would leave
// them.
//
//   PELLUM_NODE_BIN=build/pellum-node node workspace.mjs
//
// MEMORY.md replaced by a FIFO (a writer holds it open and keeps filling
// it): far more concurrent GET "/agent/memory" than the node has worker
// threads are each answered at once with the read error, and the node goes
// on answering the rest of its API. A memory file the runtime grew far past
// the write limit is read whole; one past the node's read-back bound is
// refused with the read error. An operator's 0600 persona stays 0600
// through an API write, and keeps its ACL (where setfacl works); the memory
// file the node creates is 0600; a memory file that is a link inside the
// workspace is written through. A read key marks a task-log entry shared
// but does not delete one. With the task-log database locked by another
// process, a run of task-log calls waits while the persona is still read at
// once; the call that outwaits SQLite's busy timeout answers "database is
// locked", and the rest go through once the lock goes. A skill URL naming a
// NAT64 form of a private address is refused as that address. SIGTERM then
// ends the node. Exits non-zero on the first failure; bounded in time.
import { chmodSync, closeSync, constants, mkdirSync, openSync, readFileSync, readlinkSync, rmSync, statSync, symlinkSync, writeFileSync, writeSync } from 'node:fs'
import { execFileSync, spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { join } from 'node:path'
import { Node, fakeRpc, scratch, port, main, bound, check, track } from './lib.mjs'

bound(100_000)

const SECRET = 'workspace-master'
const READER = 'workspace-reader'

async function call (node, method, path, body, token = SECRET) {
  const headers = { authorization: `Bearer ${token}` }
  if (body !== undefined) headers['content-type'] = 'application/json'
  const res = await fetch(`http://127.0.0.1:${node.apiPort}${path}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(30_000)
  })
  return { status: res.status, body: await res.text() }
}

const mode = path => statSync(path).mode & 0o777

// getfacl's entries of `path`; null where it cannot say.
function acl (path) {
  try {
    return execFileSync('getfacl', ['-c', path], { stdio: ['ignore', 'pipe', 'pipe'] }).toString()
  } catch {
    return null
  }
}
function setAcl (path, text) {
  try {
    execFileSync('setfacl', ['--set', text, path], { stdio: ['ignore', 'pipe', 'pipe'] })
    return true
  } catch (e) {
    console.log(`workspace: ACL case skipped: setfacl on ${path}: ${String(e.stderr || e.message).trim()}`)
    return false
  }
}

// Another process that holds the SQLite database's write lock until
// release() (python3's own sqlite3 module: no client of ours).
async function lockDatabase (path) {
  const script = [
    'import sqlite3, sys',
    'db = sqlite3.connect(sys.argv[1], isolation_level=None)',
    "db.execute('BEGIN IMMEDIATE')",
    "print('locked', flush=True)",
    'sys.stdin.readline()',
    "db.execute('ROLLBACK')"
  ].join('\n')
  const proc = spawn('python3', ['-c', script, path], { stdio: ['pipe', 'pipe', 'inherit'] })
  track(proc)
  const exited = new Promise(resolve => proc.on('exit', resolve))
  const lines = createInterface({ input: proc.stdout })
  await new Promise((resolve, reject) => {
    lines.on('line', line => { if (line === 'locked') resolve() })
    proc.on('exit', code => reject(new Error(`the locking process exited (${code}) before it held the lock`)))
  })
  return { release: async () => { proc.stdin.end('\n'); await exited } }
}

main(async () => {
  const rpc = await fakeRpc()
  const dir = scratch('workspace')
  const ws = join(dir, 'ws')
  mkdirSync(ws)
  const memory = join(ws, 'MEMORY.md')
  const persona = join(ws, 'PERSONA.md')
  const tasks = join(dir, 'tasks.db')
  const node = await new Node('files', {
    dir,
    p2pPort: port(),
    apiPort: port(),
    rpc,
    extra: ['--skill-workspace', ws, '--task-log-path', tasks, '--api-secret', SECRET, '--api-read-keys', READER]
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

  // The runtime's own memory, far past what one write may put there: read
  // whole. Past the node's read-back bound: the read error, nothing sent.
  writeFileSync(memory, 'y'.repeat(3 << 20))
  const big = await call(node, 'GET', '/agent/memory', undefined, READER)
  check(big.status === 200 && big.body === JSON.stringify({ content: 'y'.repeat(3 << 20) }),
    `a 3 MiB memory read answered ${big.status} ${big.body.slice(0, 100)}`)
  writeFileSync(memory, 'z'.repeat((16 << 20) + 1))
  const huge = await call(node, 'GET', '/agent/memory')
  check(huge.status === 500 && huge.body === failed, `an oversized read answered ${huge.status} ${huge.body.slice(0, 100)}`)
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

  // A grant to one other user, the group left out: the same after a write.
  let personaText = 'agent text'
  if (setAcl(persona, 'u::rw-,u:1234:rw-,g::---,o::---')) {
    const before = acl(persona)
    personaText = 'with an ACL'
    check((await call(node, 'POST', '/agent/persona/write', { content: personaText })).status === 200, 'ACL write')
    check(acl(persona) === before, `the persona's ACL ${JSON.stringify(before)} became ${JSON.stringify(acl(persona))}`)
  }

  // The runtime keeps its memory elsewhere in the workspace, behind a link.
  mkdirSync(join(ws, 'notes'))
  writeFileSync(join(ws, 'notes', 'memory.md'), 'old')
  rmSync(memory)
  symlinkSync('notes/memory.md', memory)
  check((await call(node, 'POST', '/agent/memory/write', { content: 'linked' })).status === 200, 'linked write')
  check(readlinkSync(memory) === 'notes/memory.md' && readFileSync(join(ws, 'notes', 'memory.md'), 'utf8') === 'linked',
    'the write went through the link')

  // A read key marks an entry shared; deleting takes the master secret.
  const entry = { category: 'c', outcome: 'o', summary: 's' }
  const inserted = await call(node, 'POST', '/tasks/log', entry)
  check(inserted.body === JSON.stringify({ id: 1, ok: true }), `insert answered ${inserted.status} ${inserted.body}`)
  const marked = await call(node, 'PATCH', '/tasks/log/1/shared', undefined, READER)
  check(marked.status === 200 && marked.body === JSON.stringify({ id: 1, ok: true }), `a read key's mark answered ${marked.status} ${marked.body}`)
  check((await call(node, 'DELETE', '/tasks/log/1', undefined, READER)).status === 401, 'a read key deletes nothing')

  // The task log locked by another process: more waiting calls than the
  // node has threads for its files, and the persona is still read at once.
  const lock = await lockDatabase(tasks)
  const waiting = Array.from({ length: 6 }, (_, i) => i % 2
    ? call(node, 'PATCH', '/tasks/log/1/shared', undefined, READER)
    : call(node, 'POST', '/tasks/log', entry))
  const settled = waiting.map(p => p.then(r => ({ ...r, at: Date.now() })))
  await new Promise(resolve => setTimeout(resolve, 300))
  const asked = Date.now()
  const read = await call(node, 'GET', '/agent/persona', undefined, READER)
  const took = Date.now() - asked
  console.log(`workspace: GET /agent/persona took ${took} ms with the task log locked`)
  check(read.status === 200 && read.body === JSON.stringify({ content: personaText }),
    `persona read answered ${read.status} ${read.body}`)
  check(took < 1000, `the persona read took ${took} ms behind the locked task log`)
  // The first call outwaits SQLite's busy timeout.
  const first = await Promise.race(settled)
  check(first.status === 500 && first.body === JSON.stringify({ error: 'database is locked' }),
    `a locked call answered ${first.status} ${first.body}`)
  await lock.release()
  const after = await Promise.all(settled)
  const ok = after.filter(a => a.status === 200).length
  const locked = after.filter(a => a.status === 500 && a.body === JSON.stringify({ error: 'database is locked' })).length
  check(ok + locked === after.length && ok >= after.length - 2,
    `after the lock: ${JSON.stringify(after.map(a => `${a.status} ${a.body}`))}`)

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
