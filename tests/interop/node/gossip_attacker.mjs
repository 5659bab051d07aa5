// One hostile gossip peer of gossip_memory.mjs, in a worker thread of its
// own so that what it sends does not slow the honest peers' event loop:
//
//   new Worker(new URL('./gossip_attacker.mjs', import.meta.url), { workerData })
//
// workerData: { kind, addr, nodePeerId, seconds, ... }. It dials the node,
// posts 'ready' once its gossip stream to the node is open, then attacks for
// `seconds` and posts { done: figures }; on the message 'stop' it stops its
// libp2p node (the connection goes) and posts 'stopped'.
//   kind 'topics'   subscribes to `keep` (a topic of the node's), and to
//                   `names` topics of `nameBytes` bytes, then leaves those,
//                   and again with new names, in rounds; the last round
//                   stays subscribed until the peer stops.
//   kind 'cache'    publishes validly signed envelopes with `payloadBytes`
//                   of payload, `rate` a second, on `topic` (not subscribed).
import { parentPort, workerData } from 'node:worker_threads'
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'
import { envelope } from './envelopes.mjs'

const w = workerData
const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))

const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
  services: { identify: identify(), pubsub: gossipsub({ emitSelf: false, allowPublishToZeroTopicPeers: true }) }
}))
const ps = peer.services.pubsub
await peer.dial(multiaddr(w.addr))
for (let i = 0; !ps.streamsOutbound.has(w.nodePeerId); i++) {
  if (i > 400) throw new Error('no gossip stream to the node')
  await sleep(50)
}
for (let i = 0; w.topic && !ps.getSubscribers(w.topic).map(String).includes(w.nodePeerId); i++) {
  if (i > 400) throw new Error('the node never said it is subscribed')
  await sleep(50)
}
parentPort.postMessage('ready')
parentPort.on('message', async m => {
  if (m !== 'stop') return
  stopping = true
  await peer.stop()
  parentPort.postMessage('stopped')
})
let stopping = false

// Sends one RPC straight to the node, waiting while the stream's buffer is
// full rather than growing it.
async function send (rpc) {
  const out = ps.streamsOutbound.get(w.nodePeerId)
  if (!out) return false
  ps.sendRpc(w.nodePeerId, { subscriptions: [], messages: [], ...rpc })
  // A timer, not a promise: the node's window updates are read on the
  // event loop's turn.
  do await sleep(1); while (out.rawStream.writableNeedsDrain && out.rawStream.status === 'open')
  return out.rawStream.status === 'open'
}

const until = Date.now() + w.seconds * 1000
if (w.kind === 'topics') {
  // One topic shared with the node holds the connection open: a peer that
  // shares none and sends no messages is let go as idle.
  ps.subscribe(w.keep)
  const name = (round, i) => `/churn/${w.index}/${round}/${i}/`.padEnd(w.nameBytes, 'x')
  let sent = 0
  let round = 0
  let open = true
  for (; Date.now() < until && !stopping && open; round++) {
    for (let i = 0; i < w.names && !stopping && open; i++) {
      open = await send({ subscriptions: [{ subscribe: true, topic: name(round, i) }] })
      if (open) sent++
    }
    if (Date.now() >= until) break
    for (let i = 0; i < w.names && !stopping && open; i++) {
      open = await send({ subscriptions: [{ subscribe: false, topic: name(round, i) }] })
    }
  }
  parentPort.postMessage({ done: { subscriptions: sent, rounds: round + 1, open } })
} else if (w.kind === 'cache') {
  // A sender the node does not know: its envelopes verify, so the node
  // carries them on (and caches them for gossip), without taking them.
  // Which it does from the bytes alone, so a few envelopes made beforehand
  // serve for all: each publish is a message of its own (its sequence
  // number), and the worker spends its time sending rather than signing.
  const key = ed25519.utils.randomSecretKey()
  const pool = []
  for (let i = 1; i <= 32; i++) {
    const payload = Buffer.alloc(w.payloadBytes, i)
    pool.push(envelope(key, 1, i, payload))
  }
  // Evenly spaced, and what a late turn missed is not made up: a burst
  // would overfill the node's window for this peer, and the node would
  // refuse, not cache, what goes over it.
  let made = 0
  let failed = 0
  for (let next = Date.now(); Date.now() < until && !stopping; next += 1000 / w.rate) {
    next = Math.max(next, Date.now())
    await sleep(next - Date.now())
    await ps.publish(w.topic, pool[made % pool.length]).catch(() => { failed++ })
    made++
  }
  parentPort.postMessage({ done: { published: made, failed } })
}
