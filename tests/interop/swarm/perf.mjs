// A js-libp2p peer (TCP, Noise, Yamux; or QUIC) speaking /perf/1.0.0, for
// the side-by-side benchmarks and the bulk transfer test.
//
//   node perf.mjs server [tcp|quic]
//       listens on loopback over TCP (the default) or QUIC, prints
//       "LISTEN <multiaddr>" and serves /perf/1.0.0: reads the u64
//       big-endian count the client wants back, drains the upload to its end,
//       then sends that many bytes and closes.
//   node perf.mjs client <multiaddr>
//       dials over whichever transport the address names; reads commands from stdin, one a line, and answers each with one line
//       ("DONE <count> <nanoseconds>" or "FAILED <why>"):
//         upload <bytes>      one stream: send <bytes>, want 0 back
//         download <bytes>    one stream: send nothing, want <bytes> back
//         handshakes <n>      n times: fresh connection, one perf stream that
//                             sends and wants 0 bytes, close the connection
//         quit
//
// Bytes sent are a fixed pattern: byte i of a transfer is (i * 31 + (i >> 8))
// & 0xff. The transfer commands also print the SHA-256 of what they received
// ("DONE <count> <ns> <sha256 hex>") and the server prints "RECEIVED <count>
// <sha256 hex>" for each upload when started with HASH=1, so a test can
// check content end to end.
//
// Both modes end when stdin closes (the parent is gone) and after TIMEOUT_S
// seconds (default 300) in any case.
import { createHash } from 'node:crypto'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { quic } from '@chainsafe/libp2p-quic'
import { multiaddr } from '@multiformats/multiaddr'

const PERF = '/perf/1.0.0'
const BLOCK = 64 * 1024
const HASH = process.env.HASH === '1'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, Number(process.env.TIMEOUT_S ?? 300) * 1000).unref()

// One period of the pattern is 256 * 256 bytes, so every block of 64 KiB at
// a multiple of 64 KiB is the same.
const pattern = new Uint8Array(BLOCK)
for (let i = 0; i < BLOCK; i++) pattern[i] = (i * 31 + (i >> 8)) & 0xff

const mode = process.argv[2]
const overQuic = mode === 'server' && process.argv[3] === 'quic'
const listen = overQuic ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0'
const node = await createLibp2p({
  addresses: { listen: mode === 'server' ? [listen] : [] },
  transports: [tcp(), quic()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  // A benchmark dials the same host many times a second, on a machine that
  // may be busy: generous time bounds, no per-host rate limit.
  connectionManager: {
    inboundConnectionThreshold: Infinity,
    maxIncomingPendingConnections: 1000,
    maxConnections: 5000,
    dialTimeout: 30_000,
    inboundUpgradeTimeout: 30_000
  }
})

function bytesOf (chunk) {
  return chunk.subarray ? chunk.subarray() : chunk
}

async function sendPattern (stream, count) {
  let left = count
  while (left > 0) {
    const n = Math.min(left, BLOCK)
    if (!stream.send(n === BLOCK ? pattern : pattern.subarray(0, n))) await stream.onDrain()
    left -= n
  }
}

// Reads to the end of the stream; the byte count and, when asked, the hash.
async function drain (stream, hash) {
  let n = 0
  for await (const chunk of stream) {
    if (hash) hash.update(bytesOf(chunk))
    n += chunk.byteLength
  }
  return n
}

function header (count) {
  const h = new Uint8Array(8)
  new DataView(h.buffer).setBigUint64(0, BigInt(count))
  return h
}

await node.handle(PERF, async (stream) => {
  try {
    let want = null
    let got = 0
    const hash = HASH ? createHash('sha256') : null
    let pending = new Uint8Array(0)
    for await (const chunk of stream) {
      let bytes = bytesOf(chunk)
      if (want === null) {
        const joined = new Uint8Array(pending.length + bytes.length)
        joined.set(pending); joined.set(bytes, pending.length)
        if (joined.length < 8) { pending = joined; continue }
        want = new DataView(joined.buffer, joined.byteOffset).getBigUint64(0)
        bytes = joined.subarray(8)
      }
      got += bytes.length
      if (hash) hash.update(bytes)
    }
    if (want === null) throw new Error('stream ended before the perf header')
    if (hash) console.log(`RECEIVED ${got} ${hash.digest('hex')}`)
    await sendPattern(stream, Number(want))
    await stream.close()
  } catch (e) {
    console.log(`FAILED server: ${e?.message ?? e}`)
    stream.abort?.(e)
  }
}, { maxInboundStreams: 256 })

async function transfer (target, upload, download) {
  const stream = await node.dialProtocol(target, PERF)
  const hash = HASH ? createHash('sha256') : null
  const reading = drain(stream, hash)
  stream.send(header(download))
  await sendPattern(stream, upload)
  await stream.close()
  const got = await reading
  if (got !== download) throw new Error(`received ${got} of ${download} bytes`)
  return hash ? hash.digest('hex') : ''
}

async function handshake (target) {
  const conn = await node.dial(target, { force: true })
  const stream = await conn.newStream(PERF)
  const reading = drain(stream, null)
  stream.send(header(0))
  await stream.close()
  await reading
  await conn.close()
}

if (mode === 'server') {
  console.log(`LISTEN ${node.getMultiaddrs()[0].toString()}`)
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
  process.stdin.resume()
} else if (mode === 'client') {
  const target = multiaddr(process.argv[3])
  const input = createInterface({ input: process.stdin })
  for await (const line of input) {
    const [cmd, arg] = line.trim().split(/\s+/)
    if (cmd === 'quit') break
    const count = Number(arg)
    const start = process.hrtime.bigint()
    try {
      let digest = ''
      if (cmd === 'upload') digest = await transfer(target, count, 0)
      else if (cmd === 'download') digest = await transfer(target, 0, count)
      else if (cmd === 'handshakes') { for (let i = 0; i < count; i++) await handshake(target) }
      else throw new Error(`unknown command ${cmd}`)
      const ns = process.hrtime.bigint() - start
      console.log(`DONE ${count} ${ns}${digest ? ' ' + digest : ''}`)
    } catch (e) {
      console.log(`FAILED ${e?.message ?? e}`)
    }
  }
  await node.stop()
  process.exit(0)
} else {
  console.log('usage: perf.mjs server [tcp|quic] | client <multiaddr>')
  process.exit(64)
}
