// FIND_NODE lookups on a network of js-libp2p kad-dht nodes, in one process
// on loopback, shaped as kad_lookup_bench shapes ours: every node starts
// knowing only node 0, each runs a bootstrap walk in turn, then lookups
// between random pairs (the closest peers of the target's key, as our
// FIND_NODE lookup gives them).
//
//   node bench.mjs [nodes] [lookups]     (KAD_BENCH_VERBOSE=1: a line per walk and lookup)
//
// Prints one line "DONE <json>" with the figures: hops (mean, p99), time per
// lookup in ms (mean, p99), the share of lookups whose closest peers held
// the target, routing-table entries per node. A hop is counted as ours is:
// 1 for a peer that was in the querying node's table, one more for each
// answer between the table and the peer. A lookup is given 10 s; one that
// runs out counts as not finding its target and has no time or hops. The
// run ends within 240 s.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'

setTimeout(() => { console.log('FAILED timeout'); process.exit(2) }, 240_000).unref()

const count = Number(process.argv[2] ?? 20)
const lookups = Number(process.argv[3] ?? 100)

async function startJs () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // Every peer is on 127.0.0.1: the per-host inbound rate limit would
    // refuse most of them.
    connectionManager: { inboundConnectionThreshold: 10_000, maxIncomingPendingConnections: 100 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper })
    }
  })
}

// A deterministic choice of pairs (the same seed as ours: the figures are
// statistics either way).
let seed = 7
function pick (n) {
  seed = (seed * 1103515245 + 12345) % 2147483648
  return (seed >>> 8) % n
}

// One lookup of `target` from `node`: its time, its hops, and whether the
// target was among the closest peers.
async function lookup (node, target) {
  const depth = new Map()
  let found = false
  const started = performance.now()
  for await (const ev of node.services.dht.getClosestPeers(target.toMultihash().bytes, { signal: AbortSignal.timeout(10_000) })) {
    if (ev.name === 'SEND_QUERY') {
      const id = ev.to.toString()
      if (!depth.has(id)) depth.set(id, 1)
    } else if (ev.name === 'PEER_RESPONSE') {
      const d = depth.get(ev.from.toString()) ?? 1
      for (const p of ev.closer) {
        const id = p.id.toString()
        if (!depth.has(id) || depth.get(id) > d + 1) depth.set(id, d + 1)
      }
    } else if (ev.name === 'FINAL_PEER' && ev.peer.id.equals(target)) {
      found = true
    }
  }
  const ms = performance.now() - started
  return { ms, hops: depth.get(target.toString()) ?? 0, found }
}

const mean = (v) => v.length === 0 ? 0 : v.reduce((a, b) => a + b, 0) / v.length
const p99 = (v) => {
  if (v.length === 0) return 0
  const s = [...v].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(s.length * 99 / 100))]
}

const nodes = []
try {
  for (let i = 0; i < count; i++) nodes.push(await startJs())
  const boot = nodes[0]
  for (const n of nodes.slice(1)) await n.dial(boot.getMultiaddrs()[0])
  const end = Date.now() + 15_000
  while (Date.now() < end && !nodes.every((n) => n.services.dht.routingTable.size > 0)) {
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  // Walks one after another, so that later walkers meet earlier ones.
  for (const n of nodes.slice(1)) {
    try {
      for await (const ev of n.services.dht.getClosestPeers(n.peerId.toMultihash().bytes, { signal: AbortSignal.timeout(10_000) })) { void ev }
    } catch (e) { console.log(`walk: ${e.message}`) }
    if (process.env.KAD_BENCH_VERBOSE) console.log(`walked: table ${n.services.dht.routingTable.size}`)
  }
  const ms = []
  const hops = []
  let found = 0
  for (let l = 0; l < lookups; l++) {
    const from = pick(count)
    let to = pick(count)
    if (from === to) to = (to + 1) % count
    try {
      const r = await lookup(nodes[from], nodes[to].peerId)
      ms.push(r.ms)
      hops.push(r.hops)
      if (r.found) found++
      if (process.env.KAD_BENCH_VERBOSE) console.log(`lookup ${l}: ${from} -> ${to} ${r.ms.toFixed(1)} ms, ${r.hops} hops, found ${r.found}`)
    } catch (e) { console.log(`lookup: ${e.message}`) }
  }
  const entries = nodes.reduce((a, n) => a + n.services.dht.routingTable.size, 0)
  console.log('DONE ' + JSON.stringify({
    nodes: count,
    lookups,
    found: found / lookups,
    hops_mean: mean(hops),
    hops_p99: p99(hops),
    ms_mean: mean(ms),
    ms_p99: p99(ms),
    entries_per_node: entries / count
  }))
} catch (e) {
  console.log(`FAILED ${e.message}`)
}
await Promise.all(nodes.map((n) => n.stop()))
process.exit(0)
