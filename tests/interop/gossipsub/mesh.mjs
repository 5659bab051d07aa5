// Our gossipsub nodes against js-libp2p gossipsub peers, on loopback.
//
//   node mesh.mjs <path to gossipsub_interop_node> [quic]
//
// Over TCP with Noise and Yamux, or with "quic" over QUIC (every node, ours
// and js, listens and dials on QUIC only).
//
// Cases: a mixed pair forms a mesh and messages cross both ways with
// signatures checked on both sides; a line js - ours - js and a line
// ours - js - ours relay; a peer kept out of the mesh gets the message by
// IHAVE/IWANT, from a js peer and from ours; a js peer that subscribes after
// our publish was refused with InsufficientPeers gets the later messages. Prints "ok <case>"
// per case and exits non-zero on the first failure. Bounded: 150 s in all.
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpPeer } from '../peers.mjs'
import { Ours as OurNode, bound, check, finish, jsNodes, until } from './ours.mjs'

const BIN = process.argv[2]
if (!BIN) { console.error('usage: node mesh.mjs <gossipsub_interop_node> [quic]'); process.exit(2) }
const overQuic = process.argv[3] === 'quic'
const ourListen = overQuic ? ['--listen', '/ip4/127.0.0.1/udp/0/quic-v1'] : []
const jsTransport = overQuic
  ? { addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] }, transports: [quic()] }
  : tcpPeer('/ip4/127.0.0.1/tcp/0')

bound(150_000)

// One of our nodes, as a child process speaking JSON lines.
class Ours extends OurNode {
  constructor (name, extra = []) {
    super(name, BIN, ['--heartbeat-ms', '1000', '--lifetime-s', '170', ...ourListen, ...extra])
  }
  async start () {
    await super.start()
    check(this.addr.includes(overQuic ? '/quic-v1/' : '/tcp/'), `${this.name} listens on ${this.addr}`)
    return this
  }
  async mesh (topic) {
    this.send({ cmd: 'mesh', topic })
    return (await this.next('mesh', e => e.event === 'mesh' && e.topic === topic)).peers
  }
  async publish (topic, data) {
    this.send({ cmd: 'publish', topic, data })
    return this.next('publish result', e => e.event === 'published' || e.event === 'publish_error')
  }
  async message (what, pred, ms) { return this.next(what, e => e.event === 'message' && pred(e), ms) }
}

async function js (opts = {}) {
  const node = await createLibp2p({
    ...jsTransport,
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, ...opts }) }
  })
  jsNodes.push(node)
  node.received = []
  node.services.pubsub.addEventListener('gossipsub:message', e => {
    const { propagationSource, msg } = e.detail
    node.received.push({
      source: propagationSource.toString(),
      author: msg.type === 'signed' ? msg.from.toString() : undefined,
      type: msg.type,
      topic: msg.topic,
      data: new TextDecoder().decode(msg.data)
    })
  })
  node.message = (what, pred, ms) => until(`js ${what}`, () => {
    const i = node.received.findIndex(pred)
    return i < 0 ? undefined : node.received.splice(i, 1)[0]
  }, ms)
  node.addr = node.getMultiaddrs()[0].toString()
  return node
}

const inMesh = (node, topic, peer) => node.services.pubsub.getMeshPeers(topic).includes(peer)

async function pair () {
  const T = '/pellum/v1/broadcast'
  const o = await new Ours('ours').start()
  const j = await js()
  o.send({ cmd: 'subscribe', topic: T })
  j.services.pubsub.subscribe(T)
  await j.dial(multiaddr(o.addr))
  await until('mixed mesh', async () => inMesh(j, T, o.peer) && (await o.mesh(T)).includes(j.peerId.toString()))

  await j.services.pubsub.publish(T, new TextEncoder().encode('from js'))
  const got = await o.message('message from js', e => e.data === 'from js')
  check(got.author === j.peerId.toString() && got.source === j.peerId.toString() && got.topic === T, 'author and source of the js message')

  const pub = await o.publish(T, 'from ours')
  check(pub.event === 'published', `our publish: ${JSON.stringify(pub)}`)
  const m = await j.message('message from ours', e => e.data === 'from ours')
  check(m.type === 'signed' && m.author === o.peer && m.source === o.peer, 'js verified our signature and author')
  console.log('ok pair: mesh, both directions, signatures')
}

async function lineJsOursJs () {
  const T = '/pellum/v1/notary'
  const o = await new Ours('middle').start()
  const [a, b] = [await js(), await js()]
  o.send({ cmd: 'subscribe', topic: T })
  for (const n of [a, b]) { n.services.pubsub.subscribe(T); await n.dial(multiaddr(o.addr)) }
  await until('line mesh', async () => (await o.mesh(T)).length === 2 && inMesh(a, T, o.peer) && inMesh(b, T, o.peer))
  await a.services.pubsub.publish(T, new TextEncoder().encode('along the line'))
  const m = await b.message('relayed message', e => e.data === 'along the line')
  check(m.source === o.peer && m.author === a.peerId.toString(), 'relayed by ours, authored by js')
  await o.message('our copy', e => e.data === 'along the line')
  console.log('ok line js - ours - js')
}

async function lineOursJsOurs () {
  const T = '/pellum/v1/reputation'
  const j = await js()
  const [a, b] = [await new Ours('left').start(), await new Ours('right').start()]
  j.services.pubsub.subscribe(T)
  for (const o of [a, b]) { o.send({ cmd: 'subscribe', topic: T }); o.send({ cmd: 'dial', addr: j.addr }) }
  const jid = j.peerId.toString()
  await until('line mesh', async () => (await a.mesh(T)).includes(jid) && (await b.mesh(T)).includes(jid) &&
    inMesh(j, T, a.peer) && inMesh(j, T, b.peer))
  const pub = await a.publish(T, 'through js')
  check(pub.event === 'published', 'publish on the left')
  const m = await b.message('message through js', e => e.data === 'through js')
  check(m.source === jid && m.author === a.peer, 'relayed by js, authored by ours')
  check(m.id === pub.id, 'message id the same on both ends')
  console.log('ok line ours - js - ours')
}

// The middle node forwards on its mesh; the far end refuses every GRAFT, so
// the message can only reach it through the middle node's gossip.
async function gossipFromJs () {
  const T = '/pellum/v1/t/gossip-js'
  const j = await js()
  const pub = await new Ours('publisher').start()
  const far = await new Ours('gossip-only', ['--mesh-n', '0']).start()
  j.services.pubsub.subscribe(T)
  for (const o of [pub, far]) o.send({ cmd: 'subscribe', topic: T })
  pub.send({ cmd: 'dial', addr: j.addr })
  // js dials the far node: as an inbound peer there, its GRAFT is refused.
  await j.dial(multiaddr(far.addr))
  const jid = j.peerId.toString()
  await until('publisher in the js mesh', async () => (await pub.mesh(T)).includes(jid) && inMesh(j, T, pub.peer))
  await until('js knows the far node', async () => j.services.pubsub.getSubscribers(T).some(p => p.toString() === far.peer))
  check(!inMesh(j, T, far.peer), 'the gossip-only node stays out of the mesh')
  const sent = await pub.publish(T, 'by gossip from js')
  check(sent.event === 'published', 'publish')
  const m = await far.message('message by IWANT', e => e.data === 'by gossip from js')
  check(m.source === jid && m.author === pub.peer && m.id === sent.id, 'served by js, authored by ours')
  console.log('ok IHAVE/IWANT recovery served by js')
}

async function gossipFromOurs () {
  const T = '/pellum/v1/t/gossip-ours'
  const o = await new Ours('middle').start()
  const src = await js()
  const far = await js({ D: 0, Dlo: 0, Dhi: 0, Dout: 0, Dscore: 0 })
  o.send({ cmd: 'subscribe', topic: T })
  src.services.pubsub.subscribe(T)
  far.services.pubsub.subscribe(T)
  await src.dial(multiaddr(o.addr))
  // We dial the far js peer: as an inbound peer there, our GRAFT is refused.
  o.send({ cmd: 'dial', addr: far.addr })
  await until('source in our mesh', async () => (await o.mesh(T)).includes(src.peerId.toString()) && inMesh(src, T, o.peer))
  await until('far js subscribed with us', () => o.take(e => e.event === 'subscribed' && e.peer === far.peerId.toString()))
  await src.services.pubsub.publish(T, new TextEncoder().encode('by gossip from ours'))
  const m = await far.message('message by IWANT', e => e.data === 'by gossip from ours')
  check(m.source === o.peer && m.author === src.peerId.toString(), 'served by ours')
  check(!(await o.mesh(T)).includes(far.peerId.toString()), 'far js is not in our mesh')
  console.log('ok IHAVE/IWANT recovery served by ours')
}

async function lateSubscriber () {
  const T = '/pellum/v1/t/late'
  const o = await new Ours('publisher').start()
  const j = await js()
  await j.dial(multiaddr(o.addr))
  o.send({ cmd: 'subscribe', topic: T })
  await o.next('connected', e => e.event === 'connected')
  const early = await o.publish(T, 'nobody listens')
  check(early.event === 'publish_error' && early.error === 'InsufficientPeers', `early publish: ${JSON.stringify(early)}`)
  j.services.pubsub.subscribe(T)
  await o.next('js subscription', e => e.event === 'subscribed' && e.topic === T && e.peer === j.peerId.toString())
  const later = await o.publish(T, 'now you hear me')
  check(later.event === 'published', 'later publish')
  await j.message('later message', e => e.data === 'now you hear me')
  check(!j.received.some(e => e.data === 'nobody listens'), 'the refused message never went out')
  console.log('ok late subscriber after InsufficientPeers')
}

try {
  await pair()
  await lineJsOursJs()
  await lineOursJsOurs()
  await gossipFromJs()
  await gossipFromOurs()
  await lateSubscriber()
  await finish(0)
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`)
  await finish(1)
}
