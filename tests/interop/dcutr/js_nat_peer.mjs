// The js-libp2p peer of nat.mjs, on the public segment: QUIC only, it dials
// our node through the relay (argv[2], a circuit address over QUIC; argv[3]
// is its own public IP), prints
// "RELAYED", then "DIRECT <addr>" once DCUtR has brought up a direct
// connection (or "NODIRECT <what it has>"). On "bilateral N" it sends one
// bilateral request of N random bytes, which must not use the relayed
// connection, and prints "ACK <answer>" or "NOACK <why>"; on "quit" it ends.
import { createInterface } from 'node:readline'
import { randomBytes } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { dcutr } from '@libp2p/dcutr'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 120_000).unref()

const target = multiaddr(process.argv[2])
const node = await createLibp2p({
  // Its public address is announced: js-libp2p offers in a CONNECT only the
  // addresses it announces or has confirmed, and none is confirmed yet.
  addresses: { listen: ['/ip4/0.0.0.0/udp/4001/quic-v1'], announce: [`/ip4/${process.argv[3]}/udp/4001/quic-v1`] },
  transports: [quic(), circuitRelayTransport()],
  // Relayed connections are upgraded with Noise and Yamux.
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionGater: { denyDialMultiaddr: () => false },
  services: { identify: identify(), ping: ping(), dcutr: dcutr() }
})
console.log(`ID ${node.peerId}`)
const conn = await node.dial(target)
console.log(conn.remoteAddr.toString().includes('/p2p-circuit') ? 'RELAYED' : `NOTRELAYED ${conn.remoteAddr}`)
const peer = conn.remotePeer
const direct = () => node.getConnections().find((c) => c.remotePeer.equals(peer) && !c.remoteAddr.toString().includes('/p2p-circuit'))
for (let i = 0; i < 500 && !direct(); i++) await new Promise((resolve) => setTimeout(resolve, 100))
const d = direct()
console.log(d ? `DIRECT ${d.remoteAddr}` : `NODIRECT ${node.getConnections().map((c) => c.remoteAddr.toString()).join(' ')}`)

async function bilateral (n) {
  const c = direct()
  if (!c) return 'NOACK no direct connection'
  const stream = await c.newStream('/pellum/bilateral/1.0.0')
  const len = Buffer.alloc(4)
  len.writeUInt32LE(n)
  stream.send(Buffer.concat([len, randomBytes(n)]))
  await stream.close()
  const parts = []
  for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
  const back = Buffer.concat(parts)
  return back.length >= 4 ? `ACK ${back.subarray(4).toString()}` : `NOACK ${back.toString('hex')}`
}

createInterface({ input: process.stdin }).on('line', async (line) => {
  const [cmd, arg] = line.trim().split(/\s+/)
  if (cmd === 'bilateral') {
    try { console.log(await bilateral(Number(arg))) } catch (e) { console.log(`NOACK ${e.message}`) }
  } else if (cmd === 'quit') {
    await node.stop()
    process.exit(0)
  }
})
