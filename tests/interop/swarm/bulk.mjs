// 100 MiB through one stream between our swarm (the perf peer given as
// argv[2]) and js-libp2p, both ways and in both roles, over /perf/1.0.0, on
// TCP with Noise and Yamux, or on QUIC when argv[3] is "quic": far more than
// any Yamux or QUIC flow-control window, so it moves only if both sides grant
// more window as they read; the SHA-256 of what arrived must match the
// SHA-256 of what was sent.
//   1. our server, js client: js uploads, then js downloads
//   2. js server, our client: we upload, then we download
// Prints "N passed, N failed" and exits non-zero on any failure; ends
// within 100 s.
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

const BYTES = Number(process.env.BULK_BYTES ?? 100 * 1024 * 1024)
const ourPeer = process.argv[2]
const transport = process.argv[3] === 'quic' ? 'quic' : 'tcp'
const perfJs = fileURLToPath(new URL('./perf.mjs', import.meta.url))

const children = []
const cleanUp = () => { for (const c of children) c.kill('SIGKILL') }
process.on('exit', cleanUp)
setTimeout(() => { console.log('TIMEOUT'); cleanUp(); process.exit(2) }, 100_000).unref()

let passed = 0
let failed = 0
function check (name, ok, detail = '') {
  if (ok) { passed++; console.log(`ok   ${name}`) } else { failed++; console.log(`FAIL ${name} ${detail}`) }
}

// The pattern both peers send: byte i is (i * 31 + (i >> 8)) & 0xff.
function patternHash (count) {
  const block = new Uint8Array(65536)
  for (let i = 0; i < block.length; i++) block[i] = (i * 31 + (i >> 8)) & 0xff
  const h = createHash('sha256')
  for (let at = 0; at < count; at += block.length) h.update(block.subarray(0, Math.min(block.length, count - at)))
  return h.digest('hex')
}

// A peer process and its output lines.
function start (name, cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, HASH: '1', TIMEOUT_S: '95' } })
  children.push(child)
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    console.log(`  ${name}: ${line}`)
    lines.push(line)
    for (const w of [...waiters]) w()
  })
  child.on('exit', () => { for (const w of [...waiters]) w() })
  // The next line (after those taken before) starting with one of `prefixes`.
  let taken = 0
  const next = (prefixes, ms = 40_000) => new Promise((resolve) => {
    const look = () => {
      while (taken < lines.length) {
        const l = lines[taken++]
        if (prefixes.some((p) => l.startsWith(p))) { done(l); return }
      }
      if (child.exitCode !== null) done(undefined)
    }
    const t = setTimeout(() => done(undefined), ms)
    const done = (l) => { clearTimeout(t); const i = waiters.indexOf(look); if (i >= 0) waiters.splice(i, 1); resolve(l) }
    waiters.push(look)
    look()
  })
  return { child, next, send: (l) => child.stdin.write(l + '\n') }
}

const node = process.execPath
const expected = patternHash(BYTES)

async function run (label, server, client) {
  const listen = await server.next(['LISTEN '])
  check(`${label}: server listens over ${transport}`, listen?.includes(transport === 'quic' ? '/quic-v1' : '/tcp/'), listen)
  if (!listen) return
  const c = client(listen.slice(7))
  c.send(`upload ${BYTES}`)
  const up = await c.next(['DONE', 'FAILED'])
  check(`${label}: upload of ${BYTES} bytes completes`, up?.startsWith('DONE '), up)
  const received = await server.next(['RECEIVED', 'FAILED'], 5_000)
  check(`${label}: server received every byte, in order`, received === `RECEIVED ${BYTES} ${expected}`, received)
  c.send(`download ${BYTES}`)
  const down = await c.next(['DONE', 'FAILED'])
  const [, count, , hash] = down?.split(' ') ?? []
  check(`${label}: download of ${BYTES} bytes completes`, down?.startsWith('DONE ') && Number(count) === BYTES, down)
  check(`${label}: client received every byte, in order`, hash === expected, hash)
  c.send('quit')
  server.child.stdin.end()
}

try {
  await run('our server, js client', start('our server', ourPeer, ['server', transport]),
    (addr) => start('js client', node, [perfJs, 'client', addr]))
  await run('js server, our client', start('js server', node, [perfJs, 'server', transport]),
    (addr) => start('our client', ourPeer, ['client', addr]))
} catch (e) {
  check('no exception', false, e?.stack ?? String(e))
}

console.log(`${passed} passed, ${failed} failed`)
cleanUp()
process.exit(failed === 0 ? 0 : 1)
