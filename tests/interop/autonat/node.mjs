// AutoNAT through pellum-node itself (PELLUM_NODE_BIN, default worker
// threads) against js-libp2p peers, in a namespace whose loopback carries
// one global address (netns-global-run):
//   1. the node as server, asked by js-libp2p's @libp2p/autonat: it dials
//      the js peer back and answers OK, and js announces the address;
//   2. the node as server, asked by hand-made DIAL requests: a table of what
//      is asked and the status (and address) the node must answer;
//   3. the node as client: its first probe makes it public at the address
//      a peer on another host (a namespace of its own) reached it at. That
//      peer is a second pellum-node: a js-libp2p 3 AutoNAT server cannot
//      answer a peer it is connected to (its dial-back finds the connection
//      the request came on, refuses it for its remote address and closes
//      it, request and all).
//
//   netns-global-run env PELLUM_NODE_BIN=build/pellum-node node node.mjs
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { autoNAT } from '@libp2p/autonat'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from '../node/lib.mjs'

bound(55_000)
const globalIp = process.env.PELLUM_NETNS_GLOBAL_IP
if (!globalIp) { console.error('not in the test namespace (netns-global-run)'); process.exit(2) }
const AUTONAT = '/libp2p/autonat/1.0.0'
const OK = 0
const E_DIAL_ERROR = 100
const E_DIAL_REFUSED = 101
const E_BAD_REQUEST = 200

async function jsPeer (services = {}) {
  const p = await createLibp2p({
    addresses: { listen: ['/ip4/0.0.0.0/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ...services }
  })
  onCleanup(() => p.stop())
  return p
}
const portOf = p => p.getMultiaddrs()[0].toString().split('/')[4]

// Protocol buffers, as much of them as AutoNAT v1 needs.
function varint (n) {
  const out = []
  for (; n >= 0x80; n >>>= 7) out.push((n & 0x7f) | 0x80)
  out.push(n)
  return Buffer.from(out)
}
const field = (num, bytes) => Buffer.concat([varint((num << 3) | 2), varint(bytes.length), bytes])
function readVarint (buf, at) {
  let n = 0
  let shift = 0
  for (;;) {
    if (at >= buf.length) return null
    const b = buf[at++]
    n += (b & 0x7f) * 2 ** shift
    shift += 7
    if (!(b & 0x80)) return [n, at]
  }
}
// The fields of one message: number -> list of values (numbers or bytes).
function fields (buf) {
  const out = {}
  for (let at = 0; at < buf.length;) {
    const [key, next] = readVarint(buf, at)
    let value
    if ((key & 7) === 0) [value, at] = readVarint(buf, next)
    else {
      const [len, start] = readVarint(buf, next)
      value = buf.subarray(start, start + len)
      at = start + len
    }
    ;(out[key >>> 3] ??= []).push(value)
  }
  return out
}
function dialRequest (peerId, addrs) {
  const info = Buffer.concat([field(1, Buffer.from(peerIdFromString(peerId).toMultihash().bytes)),
    ...addrs.map(a => field(2, Buffer.from(multiaddr(a).bytes)))])
  return Buffer.concat([varint(1 << 3), varint(0), field(2, field(1, info))])  // type DIAL, dial.peer
}

// One DIAL from `peer` to `target`: { status, text, addr } of the answer.
async function ask (peer, target, peerId, addrs) {
  const stream = await peer.dialProtocol(target, AUTONAT, { signal: AbortSignal.timeout(20_000) })
  const msg = dialRequest(peerId, addrs)
  stream.send(Buffer.concat([varint(msg.length), msg]))
  let buf = Buffer.alloc(0)
  for await (const chunk of stream) {
    buf = Buffer.concat([buf, Buffer.from(chunk.subarray ? chunk.subarray() : chunk)])
    const len = readVarint(buf, 0)
    if (len && buf.length >= len[1] + len[0]) { buf = buf.subarray(len[1], len[1] + len[0]); break }
  }
  await stream.close().catch(() => {})
  const m = fields(buf)
  check(m[1]?.[0] === 1 && m[3], `a DIAL_RESPONSE: ${buf.toString('hex')}`)
  const r = fields(m[3][0])
  return {
    status: r[1]?.[0] ?? 0,
    text: r[2] ? Buffer.from(r[2][0]).toString() : '',
    addr: r[3] ? multiaddr(r[3][0]).toString() : undefined
  }
}

main(async () => {
  const rpc = await fakeRpc()
  const nodePort = port()
  const node = await new Node('autonat', { dir: scratch('autonat'), ip: '0.0.0.0', p2pPort: nodePort, rpc }).ready()
  // The peer of 3, on the far end of a link whose near end (this
  // namespace) is side.gw; the node's candidate is the address it is seen at.
  const side = { ip: '11.5.0.2', gw: '11.5.0.1' }
  const host = join(dirname(fileURLToPath(import.meta.url)), '..', 'dcutr', 'host')
  const peerPort = port()
  const peer = new Node('autonat-peer', {
    dir: scratch('autonat-peer'), ip: '0.0.0.0', p2pPort: peerPort, rpc,
    bootstrap: [`/ip4/${side.gw}/tcp/${nodePort}/p2p/${node.peerId}`], wrap: [host, 'an-peer', side.ip, side.gw]
  })
  const nodeAt = ip => multiaddr(`/ip4/${ip}/tcp/${nodePort}/p2p/${node.peerId}`)

  // 1. js-libp2p's AutoNAT asks the node.
  const js = await jsPeer({ autoNAT: autoNAT({ startupDelay: 500, refreshInterval: 5000, timeout: 20_000 }) })
  const jsTransport = `/ip4/${globalIp}/tcp/${portOf(js)}`
  const announces = () => js.getMultiaddrs().some(a => a.toString().startsWith(jsTransport))
  check(!announces(), 'js does not announce its global address before it is confirmed')
  await js.dial(nodeAt(globalIp))
  await until('js announces the address the node confirmed', announces, 30_000)
  console.log('ok the node answers js-libp2p AutoNAT')
  // It goes before the node's first probe (3.): asked of it, the probe would
  // get no answer, and the next comes only 90 s later.
  await js.stop()

  // 2. Hand-made DIAL requests, each from a peer of its own (the node
  // answers at most 3 a second from one peer).
  const unused = `/ip4/${globalIp}/tcp/${port()}`
  const cases = [
    { what: 'its own listen address', addrs: p => [`/ip4/${globalIp}/tcp/${portOf(p)}`],
      status: OK, addr: p => `/ip4/${globalIp}/tcp/${portOf(p)}` },
    { what: 'another IP: dialled at the asker\'s IP only', addrs: p => [`/ip4/11.0.0.99/tcp/${portOf(p)}`],
      status: OK, addr: p => `/ip4/${globalIp}/tcp/${portOf(p)}` },
    { what: 'a port nobody listens on', addrs: () => [unused], status: E_DIAL_ERROR },
    { what: 'a dead port, then its own', addrs: p => [unused, `/ip4/${globalIp}/tcp/${portOf(p)}`],
      status: OK, addr: p => `/ip4/${globalIp}/tcp/${portOf(p)}` },
    { what: 'no address', addrs: () => [], status: E_DIAL_REFUSED },
    { what: 'someone else\'s peer id', addrs: p => [`/ip4/${globalIp}/tcp/${portOf(p)}`],
      id: () => node.peerId, status: E_BAD_REQUEST },
    { what: 'over a loopback connection (not a global address)', via: '127.0.0.1',
      addrs: p => [`/ip4/${globalIp}/tcp/${portOf(p)}`], status: E_DIAL_REFUSED }
  ]
  for (const c of cases) {
    const p = await jsPeer()
    const got = await ask(p, nodeAt(c.via ?? globalIp), c.id ? c.id() : p.peerId.toString(), c.addrs(p))
    const want = c.addr ? c.addr(p) : undefined
    check(got.status === c.status && got.addr === want,
      `${c.what}: answered ${got.status} ${got.addr ?? ''} (${got.text}), expected ${c.status} ${want ?? ''}`)
  }
  // Four at once from one peer: the fourth is refused.
  const eager = await jsPeer()
  const mine = [`/ip4/${globalIp}/tcp/${portOf(eager)}`]
  const answers = await Promise.all([0, 1, 2, 3].map(() => ask(eager, nodeAt(globalIp), eager.peerId.toString(), mine)))
  const statuses = answers.map(a => a.status).sort((a, b) => a - b)
  check(JSON.stringify(statuses) === JSON.stringify([OK, OK, OK, E_DIAL_REFUSED]),
    `three requests a second from one peer are served, the fourth refused: ${JSON.stringify(answers)}`)
  console.log('ok the node answers DIAL requests as it must')

  // 3. Each node's own probe (the first comes 15 s after start), asked of
  // the other.
  await peer.ready()
  for (const [n, at] of [[node, `/ip4/${side.gw}/tcp/${nodePort}`], [peer, `/ip4/${side.ip}/tcp/${peerPort}`]]) {
    const status = await n.line(/AutoNAT status: \S+ → (\S+)/, 40_000)
    check(status[1] === `Public(${at})`, `${n.name} is public at ${at}: ${status[0]}`)
    check(n.exited === null, `${n.name} still runs`)
  }
  console.log('ok the node learns it is public')
})
