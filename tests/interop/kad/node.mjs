// Kademlia through pellum-node itself (PELLUM_NODE_BIN, default worker
// threads) against js-libp2p's kad-dht, on loopback:
//   1. FIND_NODE: js peers that know only the node find, through it, the
//      peers the node knows (a js peer and a second pellum-node that
//      bootstrapped to it), with addresses they can dial;
//   2. PUT/GET: records a js peer puts are served by the node to a js peer
//      that knows only the node; a record beyond the node's message bound is
//      not kept, and a key nobody put is not found.
//
//   PELLUM_NODE_BIN=build/pellum-node node node.mjs
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from '../node/lib.mjs'
import { jsDhtPeer } from '../peers.mjs'

bound(55_000)
const enc = new TextEncoder()
const dec = new TextDecoder()

async function jsDht () {
  const p = await jsDhtPeer()
  onCleanup(() => p.stop())
  return p
}

// A js peer whose only contact is the node, once the node is in its table.
async function knowsOnly (node) {
  const p = await jsDht()
  await p.dial(multiaddr(node.addr))
  await until('the node in the js routing table', () => p.services.dht.routingTable.size > 0)
  return p
}

// The addresses a FIND_NODE walk from `js` ends with for `id`, or why not.
async function findPeer (js, id) {
  try {
    for await (const ev of js.services.dht.findPeer(peerIdFromString(id), { signal: AbortSignal.timeout(15_000) })) {
      if (ev.name === 'FINAL_PEER' && ev.peer.id.toString() === id) return ev.peer.multiaddrs.map(String)
    }
    return 'not found'
  } catch (e) { return e.message }
}

// The values of `key` that `from` answered a GET walk of `js` with (its
// GET_VALUE responses; js itself may take the value from anyone first).
async function valuesFrom (js, key, from) {
  const got = []
  try {
    for await (const ev of js.services.dht.get(enc.encode(key), { signal: AbortSignal.timeout(15_000) })) {
      if (ev.name === 'PEER_RESPONSE' && ev.messageName === 'GET_VALUE' && ev.from.toString() === from && ev.record) {
        got.push(dec.decode(ev.record.value))
      }
    }
  } catch (e) { if (!/not found/i.test(e.message)) got.push(`error: ${e.message}`) }
  return got
}

main(async () => {
  const rpc = await fakeRpc()
  const node = await new Node('kad', { dir: scratch('kad'), p2pPort: port(), apiPort: port(), rpc }).ready()
  const other = await new Node('kad-other', {
    dir: scratch('kad-other'), p2pPort: port(), apiPort: port(), rpc, bootstrap: [node.addr]
  }).ready()
  const known = await knowsOnly(node)
  await node.line(new RegExp(`Kademlia routing updated: ${known.peerId}`))
  await node.line(new RegExp(`Kademlia routing updated: ${other.peerId}`))

  // 1. FIND_NODE through the node.
  const asker = await knowsOnly(node)
  for (const [what, id, addr] of [
    ['a js peer', known.peerId.toString(), known.getMultiaddrs()[0].toString().split('/p2p/')[0]],
    ['a second pellum-node', other.peerId, other.addr.split('/p2p/')[0]]
  ]) {
    const found = await findPeer(asker, id)
    check(Array.isArray(found) && found.some(a => a.startsWith(addr)),
      `FIND_NODE through the node finds ${what} at ${addr}: ${JSON.stringify(found)}`)
  }
  // What it found can be dialled.
  const conn = await asker.dial(peerIdFromString(other.peerId), { signal: AbortSignal.timeout(10_000) })
  check(conn.remotePeer.toString() === other.peerId, 'the found pellum-node is dialled at the address the node gave')
  console.log('ok FIND_NODE through the node')

  // 2. PUT/GET through the node: `putter` stores, `getter` (which knows only
  // the node) asks; only values the node itself sent count.
  const putter = await knowsOnly(node)
  const getter = await knowsOnly(node)
  const cases = [
    { key: '/pellum/small', value: 'hello through the node', kept: true },
    { key: '/pellum/binary', value: 'x'.repeat(4000), kept: true },
    // Beyond the node's 16 KiB message bound: refused, and the node goes on.
    { key: '/pellum/huge', value: 'y'.repeat(20_000), kept: false }
  ]
  for (const c of cases) {
    try {
      for await (const ev of putter.services.dht.put(enc.encode(c.key), enc.encode(c.value), { signal: AbortSignal.timeout(15_000) })) { void ev }
    } catch (e) { if (c.kept) throw new Error(`put ${c.key}: ${e.message}`) }
  }
  for (const c of cases) {
    const got = await valuesFrom(getter, c.key, node.peerId)
    if (c.kept) check(got.length > 0 && got.every(v => v === c.value), `the node serves ${c.key}: ${JSON.stringify(got).slice(0, 200)}`)
    else check(got.length === 0, `the node did not keep ${c.key}: ${got.length} values`)
  }
  check((await valuesFrom(getter, '/pellum/nobody-put-this', node.peerId)).length === 0, 'a key nobody put is not found')
  check(node.exited === null && other.exited === null, 'both nodes still run')
  console.log('ok PUT/GET through the node')
})
