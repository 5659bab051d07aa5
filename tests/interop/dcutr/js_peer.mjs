// The js-libp2p peer of dcutr.mjs and node.mjs, in a namespace of its own:
// it dials our node through the relay (argv[2], a circuit address), or with
// "--listen <relay>/p2p-circuit" reserves at the relay ("RESERVED" or
// "NORESERVATION") and waits to be dialled through it; then it reports when
// it has a direct connection to the peer at the other end: "RELAYED", then
// "DIRECT <addr>" or "NODIRECT <what it has>".
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 60_000).unref()

const listening = process.argv[2] === '--listen'
const target = multiaddr(process.argv[listening ? 3 : 2])
const node = await createLibp2p({
  addresses: { listen: ['/ip4/0.0.0.0/tcp/0', ...(listening ? [target.toString()] : [])] },
  transports: [tcp(), circuitRelayTransport()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: () => false },
  services: { identify: identify(), ping: ping(), dcutr: dcutr() }
})
console.log(`ID ${node.peerId}`)
const relayed = c => c.remoteAddr.toString().includes('/p2p-circuit')
let conn
if (listening) {
  const reserved = () => node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit'))
  for (let i = 0; i < 100 && !reserved(); i++) await new Promise((resolve) => setTimeout(resolve, 100))
  console.log(reserved() ? 'RESERVED' : 'NORESERVATION')
  conn = await new Promise((resolve) => node.addEventListener('connection:open', (e) => { if (relayed(e.detail)) resolve(e.detail) }))
} else {
  conn = await node.dial(target)
}
console.log(conn.remoteAddr.toString().includes('/p2p-circuit') ? 'RELAYED' : `NOTRELAYED ${conn.remoteAddr}`)
const peer = conn.remotePeer.toString()
const direct = () => node.getConnections().find((c) => c.remotePeer.toString() === peer && !c.remoteAddr.toString().includes('/p2p-circuit'))
for (let i = 0; i < 200 && !direct(); i++) await new Promise((resolve) => setTimeout(resolve, 100))
const d = direct()
console.log(d ? `DIRECT ${d.remoteAddr}` : `NODIRECT ${node.getConnections().map((c) => c.remoteAddr.toString()).join(' ')}`)
// Stay until told to go, so the other side sees the connection too.
process.stdin.on('data', async () => { await node.stop(); process.exit(0) })
