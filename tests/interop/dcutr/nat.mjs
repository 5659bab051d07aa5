// Hole punching through real NATs, with pellum-node processes (and a
// js-libp2p peer), in namespaces this script makes inside the private one
// netns-run gives it. This namespace is the public segment: it routes
// between the veths of its hosts and counts, in its forward chain, what
// passes between their public addresses. A relay (our node, --relay-server)
// sits on it; each private host sits behind a NAT router of its own
// (nat-router: masquerade, unsolicited inbound dropped).
//
//   1. our node A behind NAT A holds a reservation at the relay (over QUIC);
//      our node B behind NAT B dials A through it; DCUtR brings up a direct
//      QUIC connection across both NATs, and a DELIVER from B reaches A over
//      it: the public segment sees the bytes pass between the two NAT
//      addresses, and the relay carries less than the payload.
//   2. the same with a js-libp2p peer (@libp2p/dcutr, @chainsafe/libp2p-quic)
//      dialling A. Its dials leave from ephemeral ports, so it sits on the
//      public segment, where that does not matter; A's dial from its
//      listening port crosses NAT A, js's own dial is dropped there.
//   3. NAT B maps each destination to a port of its own (nftables fully-random): the
//      address the relay saw is no use to A, no direct connection comes up,
//      and the DELIVER still arrives, over the relay.
//
// The public addresses are outside every private and reserved range
// (js-libp2p's DCUtR discards those) and exist only on these veths.
// Prints "N passed, N failed"; the whole run ends within 200 s.
//
//   netns-run timeout 210 node nat.mjs build/node/pellum-node
import { spawn, execFileSync } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createServer } from 'node:http'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { randomBytes } from 'node:crypto'

const here = dirname(fileURLToPath(import.meta.url))
const BIN = process.argv[2]
const NODE_JS = join(here, '..', 'node_modules', '.bin', 'node')
const P2P_PORT = 4001
const API_PORT = 8080
// The API listens beyond loopback here (the test reaches it through the router), so it has a secret.
const API_SECRET = randomBytes(16).toString('hex')
const RELAY = { ip: '11.3.0.2', gw: '11.3.0.1' }
const NAT_A = { ip: '11.1.0.2', gw: '11.1.0.1', inner: '10.1.0.2', innerGw: '10.1.0.1' }
const NAT_B = { ip: '11.2.0.2', gw: '11.2.0.1', inner: '10.2.0.2', innerGw: '10.2.0.1' }
const JS = { ip: '11.4.0.2', gw: '11.4.0.1' }

const children = new Set()
const scratch = mkdtempSync(join(tmpdir(), 'pellum-nat-'))
let passed = 0
let failed = 0
async function finish (code) {
  for (const c of children) c.kill()
  rmSync(scratch, { recursive: true, force: true })
  process.exit(code)
}
setTimeout(() => { console.log('TIMEOUT'); finish(2) }, 200_000).unref()

function check (name, ok, detail = '') {
  if (ok) { passed++; console.log(`ok   ${name}`) } else { failed++; console.log(`FAIL ${name} ${detail}`) }
  return ok
}
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
async function until (fn, ms) {
  const end = Date.now() + ms
  for (;;) {
    const v = await fn()
    if (v || Date.now() > end) return v
    await sleep(50)
  }
}
const sh = (cmd, ...args) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })

// A process of ours in the namespaces below, its output kept line by line.
function run (name, argv) {
  // A process group of its own: the host scripts leave their namespace's
  // process as a child, and it goes with the group.
  const proc = spawn(argv[0], argv.slice(1), {
    detached: true,
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, NO_COLOR: '1', PELLUM_LOG: process.env.PELLUM_LOG ?? 'pellum_node=debug,libp2p=info' }
  })
  const p = { name, proc, lines: [] }
  const take = (line) => { p.lines.push(line); if (process.env.VERBOSE) console.log(`  [${name}] ${line}`) }
  createInterface({ input: proc.stdout }).on('line', take)
  createInterface({ input: proc.stderr }).on('line', take)
  p.exit = new Promise((resolve) => proc.on('exit', () => { children.delete(p); resolve() }))
  p.kill = () => { try { process.kill(-proc.pid, 'SIGKILL') } catch {} }
  p.find = (re) => { for (const l of p.lines) { const m = l.match(re); if (m) return m } return null }
  p.line = (re, ms = 30_000) => until(() => p.find(re), ms)
  p.send = (text) => proc.stdin.write(text + '\n')
  children.add(p)
  return p
}

// A host of its own on the public segment.
const publicHost = (name, at, argv) => run(name, [join(here, 'host'), name, at.ip, at.gw, ...argv])
// A host behind a NAT router: the router's public end is nat.ip.
async function privateHost (name, nat, mode, argv) {
  const p = run(name, [join(here, 'host'), `r${name}`, nat.ip, nat.gw,
    join(here, 'nat-router'), mode, nat.gw, name, nat.inner, nat.innerGw, ...argv])
  // The test's own way to the node's API, once the router's veth is up.
  const net = `${nat.inner.replace(/\.2$/, '.0')}/24`
  await until(() => { try { sh('ip', 'route', 'replace', net, 'via', nat.ip); return true } catch { return false } }, 5_000)
  return p
}

function nodeArgs (name, extra) {
  return [BIN, '--listen-addr', `/ip4/0.0.0.0/tcp/${P2P_PORT}`, '--no-default-bootstrap',
    '--keypair-path', join(scratch, `${name}.key`), '--log-dir', join(scratch, `${name}-logs`),
    '--rpc-url', rpcUrl, '--kora-url', 'none', '--api-addr', `0.0.0.0:${API_PORT}`, '--api-secret', API_SECRET, '--agent-name', name, ...extra]
}
async function ready (p) {
  const m = await p.line(/Pellum bootstrap multiaddr: \S+\/p2p\/(\S+)/)
  const agent = await p.line(/Pellum node starting.*agent_id=([0-9a-f]{64})/)
  if (!m || !agent) throw new Error(`${p.name} did not start:\n${p.lines.slice(-30).join('\n')}`)
  p.peerId = m[1]
  p.agentId = agent[1]
  return p
}

// What the public segment forwarded between two public addresses (either
// way), and to or from the relay, in bytes.
function counters () {
  const out = {}
  for (const c of JSON.parse(sh('nft', '-j', 'list', 'counters', 'table', 'inet', 'pub')).nftables) {
    if (c.counter) out[c.counter.name] = c.counter.bytes
  }
  return out
}
function countBetween (x, y) {
  const rules = `
flush ruleset
table inet pub {
  counter direct {}
  counter relay {}
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr ${x} ip daddr ${y} meta l4proto udp counter name direct
    ip saddr ${y} ip daddr ${x} meta l4proto udp counter name direct
    ip saddr ${RELAY.ip} counter name relay
    ip daddr ${RELAY.ip} counter name relay
  }
}`
  execFileSync('nft', ['-f', '-'], { input: rules })
}

// A tiny Solana JSON-RPC for the nodes (they ask for slots), on the public segment.
let slot = 1000
const rpc = createServer((req, res) => {
  let body = ''
  req.on('data', (d) => { body += d })
  req.on('end', () => {
    let id = 1
    try { id = JSON.parse(body).id } catch {}
    res.setHeader('content-type', 'application/json')
    res.end(JSON.stringify({ jsonrpc: '2.0', id, result: slot++ }))
  })
})
await new Promise((resolve) => rpc.listen(0, '0.0.0.0', resolve))
const rpcUrl = `http://${RELAY.gw}:${rpc.address().port}`

async function post (nat, path, body) {
  const res = await fetch(`http://${nat.inner}:${API_PORT}${path}`, {
    method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${API_SECRET}` }, body: JSON.stringify(body)
  })
  return { status: res.status, body: await res.text() }
}
async function inbox (nat) {
  const ws = new WebSocket(`ws://${nat.inner}:${API_PORT}/ws/inbox?token=${API_SECRET}`)
  const records = []
  ws.onmessage = (ev) => { try { records.push(JSON.parse(ev.data)) } catch {} }
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject })
  records.close = () => ws.close()
  return records
}

async function stopAll () {
  for (const c of [...children]) { c.kill(); await c.exit }
  // The veths go with their namespaces; the next case makes them anew.
  const gone = await until(() => !/v-(relay|ra|rb|js)[@:]/.test(sh('ip', '-o', 'link')), 10_000)
  if (!gone) throw new Error(`the namespaces of a case outlived it: ${sh('ip', '-o', 'link')}`)
}

writeFile('/proc/sys/net/ipv4/ip_forward', '1')
function writeFile (path, text) { execFileSync('sh', ['-c', `echo ${text} > ${path}`]) }

async function startRelay () {
  const relay = await ready(publicHost('relay', RELAY, nodeArgs('relay', ['--relay-server'])))
  relay.quic = `/ip4/${RELAY.ip}/udp/${P2P_PORT}/quic-v1/p2p/${relay.peerId}`
  return relay
}
// Our node A behind NAT A with a reservation at the relay.
async function startA (relay) {
  const a = await ready(await privateHost('a', NAT_A, 'masquerade', nodeArgs('a', ['--relay-addr', `${relay.quic}/p2p-circuit`])))
  check('A holds a reservation at the relay over QUIC through its NAT',
    await a.line(new RegExp(`Circuit relay reservation accepted by ${relay.peerId}`), 30_000))
  return a
}

// One DELIVER from B's API to A's agent; true once A's inbox has it.
async function deliver (a, b, bytes) {
  const records = await inbox(NAT_A)
  const conv = randomBytes(16).toString('hex')
  const sent = await post(NAT_B, '/envelopes/send', {
    msg_type: 'DELIVER', recipient: a.agentId, conversation_id: conv, payload_b64: bytes.toString('base64')
  })
  const got = sent.status === 200 && await until(() => records.find((r) => r.conversation_id === conv), 20_000)
  records.close()
  if (sent.status !== 200) console.log(`  send answered ${sent.status} ${sent.body}`)
  return Boolean(got)
}

const payload = randomBytes(30_000)

// CASES=2,3 runs only those.
const only = process.env.CASES?.split(',')
const runs = (n) => !only || only.includes(String(n))
try {
  // 1. Our node with our node, across two NATs.
  if (runs(1)) {
    console.log('# our node with our node, behind two NATs')
    countBetween(NAT_A.ip, NAT_B.ip)
    const relay = await startRelay()
    const a = await startA(relay)
    const b = await ready(await privateHost('b', NAT_B, 'masquerade',
      nodeArgs('b', ['--bootstrap', `${relay.quic}/p2p-circuit/p2p/${a.peerId}`])))
    check('B maps A\'s agent through the relayed connection',
      await b.line(new RegExp(`Identify: mapping agent ${a.agentId} → peer ${a.peerId}`), 30_000))
    const up = await a.line(new RegExp(`dcutr: direct connection established with ${b.peerId}`), 60_000)
    check('DCUtR upgrades A and B to a direct connection', up,
      (a.find(/dcutr: upgrade failed.*/) ?? [''])[0])
    const before = counters()
    const arrived = await deliver(a, b, payload)
    const after = counters()
    check('A gets the DELIVER from B', arrived)
    check('the DELIVER crosses the direct flow', after.direct - before.direct > payload.length,
      `${after.direct - before.direct} bytes`)
    check('the relay carries less than the DELIVER', after.relay - before.relay < payload.length,
      `${after.relay - before.relay} bytes`)
    await stopAll()
  }

  // 2. A js-libp2p peer on the public segment dials A through the relay.
  if (runs(2)) {
    console.log('# a js-libp2p peer with our node behind a NAT')
    countBetween(NAT_A.ip, JS.ip)
    const relay = await startRelay()
    const a = await startA(relay)
    const js = publicHost('js', JS, [NODE_JS, join(here, 'js_nat_peer.mjs'), `${relay.quic}/p2p-circuit/p2p/${a.peerId}`, JS.ip])
    check('js reaches A through the relay', await js.line(/^RELAYED$/, 30_000), js.lines.slice(-5).join(' | '))
    const direct = await js.line(/^(DIRECT|NODIRECT) ?(.*)$/, 60_000)
    check('js has a direct QUIC connection to A\'s NAT address',
      direct && direct[1] === 'DIRECT' && direct[2].startsWith(`/ip4/${NAT_A.ip}/udp/`), direct?.[0])
    const before = counters()
    js.send(`bilateral ${payload.length}`)
    const ack = await js.line(/^(ACK|NOACK)\b.*/, 20_000)
    const after = counters()
    check('A answers js\'s bilateral request', ack?.[1] === 'ACK', ack?.[0])
    check('the request crosses the direct flow', after.direct - before.direct > payload.length,
      `${after.direct - before.direct} bytes`)
    check('the relay carries less than the request', after.relay - before.relay < payload.length,
      `${after.relay - before.relay} bytes`)
    await stopAll()
  }

  // 3. A NAT that maps each destination to a new port: no hole to punch.
  if (runs(3)) {
    console.log('# our node with our node, one NAT mapping each destination anew')
    countBetween(NAT_A.ip, NAT_B.ip)
    const relay = await startRelay()
    const a = await startA(relay)
    const b = await ready(await privateHost('b', NAT_B, 'fully-random',
      nodeArgs('b', ['--bootstrap', `${relay.quic}/p2p-circuit/p2p/${a.peerId}`])))
    check('B maps A\'s agent through the relayed connection',
      await b.line(new RegExp(`Identify: mapping agent ${a.agentId} → peer ${a.peerId}`), 30_000))
    // A round's dials and its wait for a connection take at most 20 s.
    await sleep(25_000)
    check('no direct connection comes up', !a.find(/dcutr: direct connection established/))
    const before = counters()
    const arrived = await deliver(a, b, payload)
    const after = counters()
    check('the DELIVER still arrives, over the relay', arrived)
    // The punches' packets pass between the NAT addresses; the DELIVER does not.
    check('the DELIVER does not pass directly', after.direct - before.direct < payload.length,
      `${after.direct - before.direct} bytes`)
    check('the relay carries the DELIVER', after.relay - before.relay > payload.length,
      `${after.relay - before.relay} bytes`)
    await stopAll()
  }
} catch (e) {
  check('the run', false, e?.stack ?? String(e))
}
rpc.close()
console.log(`${passed} passed, ${failed} failed`)
await finish(failed === 0 ? 0 : 1)
