// Gossipsub features of our node against js-libp2p peers, on loopback.
//
//   node features_peering.mjs <path to gossipsub_features_node>
//
// Cases: extended validation (a line js - ours - js where ours judges each
// message: only accepted ones reach the far js peer, and the rejecting node
// scores the js author down); explicit peering (ours dials its direct js
// peer by itself, keeps it out of its mesh while messages flow both ways);
// signed peer records (a js-sealed record opens on our side, a tampered one
// does not, and ours opens in js). Prints "ok <case>" per case and exits
// non-zero on the first failure. Bounded: 100 s in all.
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { PeerRecord, RecordEnvelope } from '@libp2p/peer-record'
import { multiaddr } from '@multiformats/multiaddr'
import { tcpPeer } from '../peers.mjs'
import { Ours as OurNode, bound, check, finish, jsNodes, until } from './ours.mjs'

const BIN = process.argv[2]
if (!BIN) { console.error('usage: node features_peering.mjs <gossipsub_features_node>'); process.exit(2) }

bound(100_000)

const sleep = ms => new Promise(r => setTimeout(r, ms))
const hex = b => Buffer.from(b).toString('hex')
const T = '/pellum/v1/broadcast'

class Ours extends OurNode {
  constructor (name, flags = []) {
    super(name, BIN, ['--heartbeat-ms', '500', '--lifetime-s', '110', ...flags], { logLines: true })
  }
  async ask (cmd, event) {
    this.send(cmd)
    return this.next(cmd.cmd, e => e.event === event || e.event === 'open_error' || e.event === 'bad_command')
  }
  async mesh (topic) { return (await this.ask({ cmd: 'mesh', topic }, 'mesh')).peers }
}

async function js (privateKey) {
  const node = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    ...(privateKey ? { privateKey } : {}),
    services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, heartbeatInterval: 500 }) }
  }))
  jsNodes.push(node)
  node.received = []
  node.services.pubsub.addEventListener('gossipsub:message', e => {
    node.received.push({ source: e.detail.propagationSource.toString(), data: new TextDecoder().decode(e.detail.msg.data) })
  })
  node.addr = node.getMultiaddrs()[0].toString()
  return node
}
const inMesh = (node, topic, peer) => node.services.pubsub.getMeshPeers(topic).includes(peer)

async function validation () {
  const o = await new Ours('validating', ['--validate']).start()
  const a = await js()
  const b = await js()
  o.send({ cmd: 'subscribe', topic: T })
  a.services.pubsub.subscribe(T)
  b.services.pubsub.subscribe(T)
  await a.dial(multiaddr(o.addr))
  await b.dial(multiaddr(o.addr))
  await until('line js - ours - js', async () => {
    const m = await o.mesh(T)
    return m.includes(a.peerId.toString()) && m.includes(b.peerId.toString()) && inMesh(a, T, o.peer) && inMesh(b, T, o.peer)
  })
  for (const d of ['accept-1', 'reject-2', 'ignore-3', 'accept-4']) {
    await a.services.pubsub.publish(T, new TextEncoder().encode(d))
  }
  for (const d of ['accept-1', 'reject-2', 'ignore-3', 'accept-4']) {
    await o.next(`delivery of ${d}`, e => e.event === 'message' && e.data === d)
  }
  await until('accepted messages at the far end', () => b.received.some(m => m.data === 'accept-4'))
  await sleep(1500) // heartbeats: nothing held back may leak out by gossip either
  const far = b.received.map(m => m.data).sort()
  check(JSON.stringify(far) === JSON.stringify(['accept-1', 'accept-4']), `far js peer got ${JSON.stringify(far)}`)
  const st = await o.ask({ cmd: 'stats' }, 'stats')
  check(st.rejected === 1 && st.ignored === 1, `verdicts counted: ${JSON.stringify(st)}`)
  const sc = await o.ask({ cmd: 'score', peer: a.peerId.toString() }, 'score')
  check(sc.score < 0, `the author of a rejected message is scored down (${sc.score})`)
  const sb = await o.ask({ cmd: 'score', peer: b.peerId.toString() }, 'score')
  check(sb.score >= 0, `a bystander keeps its score (${sb.score})`)
  console.log('ok extended validation')
}

async function peering () {
  const c = await js()
  c.services.pubsub.subscribe(T)
  const o = await new Ours('peering', ['--direct', c.addr.includes('/p2p/') ? c.addr : `${c.addr}/p2p/${c.peerId}`, '--no-flood-publish']).start()
  o.send({ cmd: 'subscribe', topic: T })
  await o.next('dialling the direct peer by itself', e => e.event === 'connected' && e.peer === c.peerId.toString())
  await until('subscriptions exchanged', () => c.services.pubsub.getSubscribers(T).some(p => p.toString() === o.peer))
  await sleep(2000) // a few heartbeats: js grafts us, we prune it
  check(!(await o.mesh(T)).includes(c.peerId.toString()), 'the direct peer stays out of our mesh')
  check(!inMesh(c, T, o.peer), 'our PRUNE answered its GRAFT')
  const r = await o.ask({ cmd: 'publish', topic: T, data: 'to the direct peer' }, 'published')
  check(r.event === 'published', `publish without a mesh: ${JSON.stringify(r)}`)
  await until('our message at the direct peer', () => c.received.some(m => m.data === 'to the direct peer'))
  await c.services.pubsub.publish(T, new TextEncoder().encode('from the direct peer'))
  await o.next('its message at ours', e => e.event === 'message' && e.data === 'from the direct peer')
  console.log('ok explicit peering')
}

async function records () {
  const o = await new Ours('records').start()
  const key = await generateKeyPair('Ed25519')
  const id = peerIdFromPrivateKey(key)
  const addrs = [multiaddr('/ip4/127.0.0.1/tcp/4001'), multiaddr('/ip6/::1/udp/4001/quic-v1')]
  const pr = new PeerRecord({ peerId: id, multiaddrs: addrs, seqNumber: 7n })
  const env = await RecordEnvelope.seal(pr, key)
  const bytes = env.marshal()
  const opened = await o.ask({ cmd: 'open_record', hex: hex(bytes) }, 'opened')
  check(opened.event === 'opened', `js record opens: ${JSON.stringify(opened)}`)
  check(opened.peer === id.toString() && opened.seq === 7, `peer and seq: ${JSON.stringify(opened)}`)
  check(JSON.stringify(opened.addrs) === JSON.stringify(addrs.map(a => a.toString())), `addresses: ${JSON.stringify(opened.addrs)}`)

  const tampered = Uint8Array.from(bytes)
  tampered[tampered.length - 1] ^= 1
  const refused = await o.ask({ cmd: 'open_record', hex: hex(tampered) }, 'opened')
  check(refused.event === 'open_error' && refused.kind === 'invalid_signature', `tampered record: ${JSON.stringify(refused)}`)

  const ours = await o.ask({ cmd: 'seal_record' }, 'record')
  const back = await RecordEnvelope.openAndCertify(Buffer.from(ours.hex, 'hex'), PeerRecord.DOMAIN)
  const rec = PeerRecord.createFromProtobuf(back.payload)
  check(rec.peerId.toString() === o.peer, 'our record names our peer id')
  const listen = o.addr.replace(/\/p2p\/.*$/, '')
  check(rec.multiaddrs.some(a => a.toString() === listen), `our record carries ${listen}: ${rec.multiaddrs.map(String)}`)
  console.log('ok signed peer records')
}

try {
  await records()
  await validation()
  await peering()
  await finish(0)
} catch (e) {
  console.error(e)
  await finish(1)
}
