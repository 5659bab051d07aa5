// Our Kademlia (the C++ peer given as argv[2], one process a node) against
// js-libp2p's kad-dht, all in server mode on loopback:
//   1. one of ours and one js node: FIND_NODE both ways, a value put by us
//      and got by js, one put by js and got by us;
//   2. a mixed network of 10 of ours and 10 js nodes that all know only one
//      bootstrap node (one of ours): after a bootstrap walk each, every node
//      finds every other.
// Prints "N passed, N failed" and exits non-zero on any failure; the whole
// run ends within 170 s.
import { spawn } from 'node:child_process'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { jsDhtPeer, lineProcess, tally } from '../peers.mjs'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 170_000).unref()

const tests = tally()
const check = tests.check

// One C++ node: its output lines and a way to wait for one.
function ourNode (name) {
  const proc = spawn(process.argv[2], ['160'], { stdio: ['pipe', 'pipe', 'inherit'] })
  return lineProcess(name, proc, { show: (line) => !line.startsWith('FOUND') && !line.startsWith('ADDED'), ms: 20_000 })
}

async function startOurs (name) {
  const node = ourNode(name)
  const line = await node.take((l) => l.startsWith('LISTEN '))
  node.addr = line.slice(7)
  node.id = node.addr.slice(node.addr.lastIndexOf('/') + 1)
  return node
}

const enc = new TextEncoder()
const dec = new TextDecoder()

async function startJs () {
  // Every peer is on 127.0.0.1: the per-host inbound rate limit would
  // refuse most of them.
  return jsDhtPeer({ connectionManager: { inboundConnectionThreshold: 10_000, maxIncomingPendingConnections: 100 } })
}

async function jsFind (js, id) {
  try {
    for await (const ev of js.services.dht.findPeer(peerIdFromString(id), { signal: AbortSignal.timeout(20_000) })) {
      if (ev.name === 'FINAL_PEER' && ev.peer.id.toString() === id) return true
    }
  } catch (e) { console.log(`  js find ${id}: ${e.message}`) }
  return false
}

async function jsGet (js, key) {
  try {
    for await (const ev of js.services.dht.get(enc.encode(key), { signal: AbortSignal.timeout(20_000) })) {
      if (ev.name === 'VALUE') return dec.decode(ev.value)
    }
  } catch (e) { console.log(`  js get ${key}: ${e.message}`) }
  return undefined
}

async function jsPut (js, key, value) {
  try {
    for await (const ev of js.services.dht.put(enc.encode(key), enc.encode(value), { signal: AbortSignal.timeout(20_000) })) { void ev }
    return true
  } catch (e) { console.log(`  js put ${key}: ${e.message}`); return false }
}

// Waits until `fn` is true, or `ms` passed.
async function until (fn, ms = 15_000) {
  const end = Date.now() + ms
  while (Date.now() < end) {
    if (await fn()) return true
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
  return false
}

const ours = []
const jss = []
try {
  // 1. One of each.
  const a = await startOurs('c++0')
  ours.push(a)
  const js = await startJs()
  jss.push(js)
  await js.dial(multiaddr(a.addr))
  check('js takes us into its routing table',
    await until(() => js.services.dht.routingTable.size > 0))
  check('we take js into ours', await until(async () => {
    a.send('table'); const l = await a.take((x) => x.startsWith('TABLE ')); return l !== 'TABLE 0'
  }))
  a.send(`find ${js.peerId}`)
  check('our FIND_NODE finds js', (await a.take((l) => l.includes(` ${js.peerId}`)))?.startsWith('FOUND'))
  check('js FIND_NODE finds us', await jsFind(js, a.id))
  a.send('put /pellum/from-cpp hello-from-cpp')
  const put = await a.take((l) => l.startsWith('PUT'))
  check('our PUT_VALUE is stored by js', put === 'PUT 1', put)
  check('js gets our value', await jsGet(js, '/pellum/from-cpp') === 'hello-from-cpp')
  check('js puts a value', await jsPut(js, '/pellum/from-js', 'hello-from-js'))
  a.send('get /pellum/from-js')
  const got = await a.take((l) => l.includes(' /pellum/from-js'))
  check('we get the value js put', got === 'GOT /pellum/from-js hello-from-js', got)

  // 2. Twenty nodes, one bootstrap node.
  for (let i = 1; i < 10; i++) ours.push(await startOurs(`c++${i}`))
  for (let i = 1; i < 10; i++) jss.push(await startJs())
  const boot = ours[0]
  for (const n of ours.slice(1)) n.send(`add ${boot.addr}`)
  for (const j of jss.slice(1)) await j.dial(multiaddr(boot.addr))
  await until(() => jss.every((j) => j.services.dht.routingTable.size > 0))
  // Walks one after another, so that later walkers meet earlier ones.
  for (const n of ours.slice(1)) {
    n.send('bootstrap')
    await n.take((l) => l.startsWith('BOOTSTRAPPED'), 60_000)
  }
  for (const j of jss) {
    try {
      for await (const ev of j.services.dht.getClosestPeers(j.peerId.toMultihash().bytes, { signal: AbortSignal.timeout(20_000) })) { void ev }
    } catch (e) { console.log(`  js walk: ${e.message}`) }
  }
  boot.send('bootstrap')
  await boot.take((l) => l.startsWith('BOOTSTRAPPED'), 60_000)

  const everyone = [...ours.map((n) => n.id), ...jss.map((j) => j.peerId.toString())]
  let ourFinds = 0
  let ourMisses = []
  await Promise.all(ours.map(async (n) => {
    for (const id of everyone) {
      if (id === n.id) continue
      n.send(`find ${id}`)
      const l = await n.take((x) => x.includes(` ${id}`), 30_000)
      if (l?.startsWith('FOUND')) ourFinds++; else ourMisses.push(`${n.name}->${id}: ${l}`)
    }
  }))
  check('each of ours finds the other 19', ourFinds === 10 * 19, `${ourFinds} of 190; ${ourMisses.slice(0, 3).join('; ')}`)
  let jsFinds = 0
  await Promise.all(jss.map(async (j) => {
    for (const id of everyone) {
      if (id === j.peerId.toString()) continue
      if (await jsFind(j, id)) jsFinds++
    }
  }))
  check('each js node finds the other 19', jsFinds === 10 * 19, `${jsFinds} of 190`)
} catch (e) {
  check('no exception', false, e.stack)
}

for (const n of ours) { n.send('quit'); n.proc.stdin.end() }
await Promise.all(jss.map((j) => j.stop()))
tests.summary()
process.exit(tests.failed === 0 && tests.passed > 0 ? 0 : 1)
