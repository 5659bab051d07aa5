// Our swarm (the C++ peer given as argv[2]) against a js-libp2p peer, both ways,
// over TCP with Noise and Yamux, or over QUIC when argv[3] is "quic":
//   1. js dials us: identify shows our protocol version and protocols and
//      carries our signed peer record, which js verifies; ping,
//      one bilateral request framed as a 32-bit little-endian length and body
//      answered with a framed "ACK", then 30 such requests on concurrent
//      streams of the one connection;
//   2. we dial js (over TCP by host name, /dns4/localhost): our identify of js, our ping, 30 of our requests answered
//      by js's bilateral handler.
// Prints "N passed, N failed" and exits non-zero on any failure; every step is
// bounded and the whole run ends within 90 s.
import { spawn } from 'node:child_process'
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { lineProcess, tally, tcpPeer } from '../peers.mjs'

const BILATERAL = '/pellum/bilateral/1.0.0'
const OUR_PROTOCOL_VERSION = '/pellum/identify/1.0.0'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 90_000).unref()

const tests = tally()
const check = tests.check

// The C++ peer and its output lines.
const overQuic = process.argv[3] === 'quic'
const peer = lineProcess('c++', spawn(process.argv[2], overQuic ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [],
  { stdio: ['pipe', 'pipe', 'inherit'] }), { ms: 15_000 })
const { lines, send } = peer

function frame (bytes) {
  const out = new Uint8Array(4 + bytes.length)
  new DataView(out.buffer).setUint32(0, bytes.length, true)
  out.set(bytes, 4)
  return out
}

// Reads one frame of at most `limit` body bytes from a stream.
async function readFrame (stream, limit) {
  let buf = new Uint8Array(0)
  for await (const chunk of stream) {
    const bytes = chunk.subarray ? chunk.subarray() : chunk
    const joined = new Uint8Array(buf.length + bytes.length)
    joined.set(buf); joined.set(bytes, buf.length)
    buf = joined
    if (buf.length >= 4) {
      const len = new DataView(buf.buffer, buf.byteOffset).getUint32(0, true)
      if (len > limit) throw new Error(`frame of ${len} bytes exceeds ${limit}`)
      if (buf.length >= 4 + len) return buf.slice(4, 4 + len)
    }
  }
  throw new Error(`stream ended after ${buf.length} bytes`)
}

// QUIC brings its own encryption and streams.
const transport = overQuic
  ? { addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] }, transports: [quic()] }
  : tcpPeer('/ip4/127.0.0.1/tcp/0')
const js = await createLibp2p({
  ...transport,
  services: { identify: identify(), ping: ping() }
})

// js's side of the bilateral protocol: read the framed request, answer "ACK".
let jsServed = 0
await js.handle(BILATERAL, async (stream) => {
  try {
    await readFrame(stream, 65536)
    stream.send(frame(new TextEncoder().encode('ACK')))
    await stream.close()
    jsServed++
  } catch (e) {
    console.log(`  js handler: ${e}`)
    stream.abort?.(e)
  }
}, { maxInboundStreams: 64 })

const identified = new Promise((resolve) => {
  js.addEventListener('peer:identify', (evt) => resolve(evt.detail))
})

async function bilateralRequest (target, body) {
  const stream = await js.dialProtocol(target, BILATERAL)
  stream.send(frame(new TextEncoder().encode(body)))
  const reading = readFrame(stream, 64)
  await stream.close()
  return new TextDecoder().decode(await reading)
}

try {
  const listenLine = await peer.take((l) => l.startsWith('LISTEN '))
  check('our peer listens', listenLine !== undefined)
  const ours = multiaddr(listenLine.slice(7))
  const ourId = ours.getComponents().find((c) => c.name === 'p2p').value

  // 1. js dials us.
  await js.dial(ours)
  const info = await Promise.race([identified, new Promise((resolve) => setTimeout(() => resolve(undefined), 10_000))])
  check('js identifies us', info !== undefined)
  check('our protocol version', info?.protocolVersion === OUR_PROTOCOL_VERSION, info?.protocolVersion)
  // js opens our signed peer record (signature, payload type, peer id) and
  // reports it only when it verified.
  const record = info?.signedPeerRecord
  check('js verifies our signed peer record', record !== undefined && record.seq > 0n)
  check('our record states our listen address', record?.addresses?.some((a) => ours.toString().startsWith(a.toString())),
    JSON.stringify(record?.addresses?.map(String)))
  for (const p of ['/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0', '/ipfs/ping/1.0.0', BILATERAL]) {
    check(`we announce ${p}`, info?.protocols?.includes(p), JSON.stringify(info?.protocols))
  }
  check('our identify of js on the inbound connection', await peer.take((l) => l.startsWith(`IDENTIFIED ${js.peerId}`)) !== undefined)
  const rtt = await js.services.ping.ping(ours)
  check('js pings us', typeof rtt === 'number', String(rtt))
  check('bilateral request answered with ACK', await bilateralRequest(ours, 'hello from js') === 'ACK')
  const answers = await Promise.all(Array.from({ length: 30 }, (_, i) => bilateralRequest(ours, `js request ${i}`)))
  check('30 concurrent bilateral streams', answers.every((a) => a === 'ACK'), JSON.stringify(answers))
  check('one connection carried them', js.getConnections().filter((c) => c.remotePeer.toString() === ourId).length === 1)

  // 2. We dial js.
  lines.length = 0
  // By host name: our dialer resolves /dns4/localhost (from /etc/hosts) to
  // js's loopback listener.
  const jsAddr = js.getMultiaddrs()[0]
  if (overQuic) {
    send(`dial ${jsAddr.toString()}`)
  } else {
    const jsPort = jsAddr.getComponents().find((c) => c.name === 'tcp').value
    send(`dial /dns4/localhost/tcp/${jsPort}/p2p/${js.peerId}`)
  }
  check('we connect to js as dialer', await peer.take((l) => l === `CONNECTED ${js.peerId} dialer`) !== undefined)
  const ident = await peer.take((l) => l.startsWith(`IDENTIFIED ${js.peerId}`))
  check('we identify js', ident !== undefined)
  check('js announces the bilateral protocol to us', ident?.split(' ')[3]?.split(',').includes(BILATERAL), ident)
  check('we ping js', await peer.take((l) => l.startsWith(`PINGED ${js.peerId}`)) !== undefined)
  send(`request ${js.peerId} 30`)
  const responses = await peer.take((l) => l.startsWith('RESPONSES '))
  check('js answers our 30 requests with ACK', responses === 'RESPONSES 30', responses)
  // js counts a request once its stream's close completed, which may come
  // just after our peer has the answer.
  for (let i = 0; i < 100 && jsServed < 30; i++) await new Promise((resolve) => setTimeout(resolve, 20))
  check('js served them', jsServed >= 30, String(jsServed))
  check('no failures on our side', !lines.some((l) => l.startsWith('FAILED')), lines.filter((l) => l.startsWith('FAILED')).join(' | '))
} catch (e) {
  check('no exception', false, e?.stack ?? String(e))
}

send('quit')
await js.stop()
await new Promise((resolve) => { peer.proc.on('exit', resolve); setTimeout(resolve, 3000) })
tests.summary()
process.exit(tests.failed === 0 ? 0 : 1)
