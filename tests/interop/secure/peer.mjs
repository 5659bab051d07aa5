// A js-libp2p peer (TCP, Noise, Yamux, ping) for the connection upgrade tests.
//
//   node peer.mjs listen          prints "LISTEN <multiaddr>", serves ping and
//                                 echo, exits when its first connection closes
//   node peer.mjs dial <addr>     pings <addr>, sends a large echo through it,
//                                 prints "PING ok", "ECHO ok" and, after
//                                 30 concurrent echo streams, "STREAMS ok"
// Every run ends within 60 s.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO = '/pellum/test/echo/1.0.0'
const ECHO_BYTES = Number(process.env.ECHO_BYTES ?? 8 * 1024 * 1024)

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 60_000).unref()

const mode = process.argv[2]
const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { ping: ping() }
})

await node.handle(ECHO, async (stream) => {
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    if (!stream.send(bytes)) await stream.onDrain()
  }
  await stream.close()
})

async function echoThrough (target, size = ECHO_BYTES) {
  const stream = await node.dialProtocol(target, ECHO)
  const data = new Uint8Array(size)
  for (let i = 0; i < data.length; i++) data[i] = (i * 31 + (i >> 8)) & 0xff
  const reading = (async () => {
    const parts = []
    let n = 0
    for await (const chunk of stream) {
      const bytes = chunk.subarray ? chunk.subarray() : chunk
      parts.push(bytes.slice())
      n += bytes.length
    }
    const got = new Uint8Array(n)
    let at = 0
    for (const p of parts) { got.set(p, at); at += p.length }
    return got
  })()
  for (let at = 0; at < data.length; at += 65536) {
    if (!stream.send(data.subarray(at, Math.min(at + 65536, data.length)))) await stream.onDrain()
  }
  await stream.close()
  const got = await reading
  if (got.length !== data.length) throw new Error(`echo returned ${got.length} of ${data.length} bytes`)
  for (let i = 0; i < data.length; i++) {
    if (got[i] !== data[i]) throw new Error(`echo differs at byte ${i}`)
  }
}

if (mode === 'listen') {
  node.addEventListener('connection:close', () => {
    setTimeout(async () => { await node.stop(); process.exit(0) }, 200)
  })
  console.log(`LISTEN ${node.getMultiaddrs()[0].toString()}`)
} else if (mode === 'dial') {
  try {
    const target = multiaddr(process.argv[3])
    for (let i = 0; i < 3; i++) await node.services.ping.ping(target)
    console.log('PING ok')
    await echoThrough(target)
    console.log('ECHO ok')
    // Many streams at once on the one connection (js allows 32 per protocol).
    await Promise.all(Array.from({ length: 30 }, (_, i) => echoThrough(target, 50_000 + i)))
    console.log('STREAMS ok')
    await node.stop()
    process.exit(0)
  } catch (e) {
    console.log(`FAILED ${e?.stack ?? e}`)
    process.exit(1)
  }
} else {
  console.log('usage: peer.mjs listen | dial <multiaddr>')
  process.exit(64)
}
