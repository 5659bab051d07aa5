// mDNS through pellum-node itself (PELLUM_NODE_BIN, default worker threads)
// against js-libp2p's @libp2p/mdns, on the multicast loopback of a private
// network namespace (netns-multicast-run):
//   1. a js peer that was there first is discovered by the node at its
//      listen address, and the node dials it (the js peers dial nobody);
//      so is one that comes later, heard answering the first one's query
//      (the node's own next query is minutes away, and the Kademlia walk
//      that follows the node's first table entry is over by then);
//   2. the js peer discovers the node at the node's listen address;
//   3. a second node started later discovers the first and dials it;
//   and no node discovers itself.
//
//   netns-multicast-run env PELLUM_NODE_BIN=build/pellum-node node node.mjs
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from '../node/lib.mjs'

bound(50_000)
if (!process.env.PELLUM_NETNS_MULTICAST) { console.error('not in the multicast namespace (netns-multicast-run)'); process.exit(2) }

const escape = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')

async function jsPeer (interval) {
  const p = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    peerDiscovery: [mdns({ interval })],
    services: { identify: identify() }
  })
  onCleanup(() => p.stop())
  return p
}

// Waits until `node` has found `js` at its listen address and dialled it.
async function dialled (node, js) {
  const jsAddr = js.getMultiaddrs()[0].toString().split('/p2p/')[0]
  const seen = await node.line(new RegExp(`mDNS discovered ${js.peerId} at (\\S+)`))
  check(seen[1] === jsAddr, `the node discovers the js peer at ${jsAddr}: ${seen[1]}`)
  await until('the node dials the js peer', () => js.getConnections()
    .find(c => c.remotePeer.toString() === node.peerId && c.direction === 'inbound'))
  await node.line(new RegExp(`Identified ${js.peerId}`))
}

main(async () => {
  const rpc = await fakeRpc()
  const js = await jsPeer(1000)
  const discovered = new Map()
  js.addEventListener('peer:discovery', evt => {
    discovered.set(evt.detail.id.toString(), evt.detail.multiaddrs.map(String))
  })

  const first = await new Node('mdns-a', { dir: scratch('mdns-a'), p2pPort: port(), rpc }).ready()
  const own = first.addr.split('/p2p/')[0]

  // 1. The node finds the js peers and dials them.
  await dialled(first, js)
  await new Promise(r => setTimeout(r, 1000))
  const later = await jsPeer(60_000)
  await dialled(first, later)
  console.log('ok the node discovers the js peers and dials them')

  // 2. The js peer finds the node.
  const addrs = await until('the js peer discovers the node', () => discovered.get(first.peerId))
  check(addrs.some(a => a.startsWith(own)), `the js peer discovers the node at ${own}: ${addrs}`)
  console.log('ok the js peer discovers the node')

  // 3. A node started later finds the first (its start-up query is answered).
  const second = await new Node('mdns-b', { dir: scratch('mdns-b'), p2pPort: port(), rpc }).ready()
  const found = await second.line(new RegExp(`mDNS discovered ${first.peerId} at (\\S+)`))
  check(found[1] === own, `the second node discovers the first at ${own}: ${found[1]}`)
  await second.line(new RegExp(`Connected to ${first.peerId} via Dialer`))
  await second.line(new RegExp(`Identified ${first.peerId}`))
  console.log('ok a second node discovers the first and dials it')

  for (const n of [first, second]) {
    check(n.count(new RegExp(`mDNS discovered ${escape(n.peerId)}`)) === 0, `${n.name} does not discover itself`)
    check(n.exited === null, `${n.name} still runs`)
  }
})
