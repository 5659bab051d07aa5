// An honest peer that only pings the node, in a worker thread of its own, so
// that its round trips time the node and not the event loop of a test's
// other peers (a gossip subscriber that takes megabytes a second of valid
// envelopes decodes and checks them on its own loop):
//
//   const p = new Worker(new URL('./pinger.mjs', import.meta.url), { workerData: { addr, everyMs } })
//
// It dials `addr`, subscribes to `keepTopic` (a quiet topic of the node's:
// the node closes a connection that only pings, as idle), posts 'ready', and
// pings every `everyMs` (a ping may take up to 5 s). The message { phase } tags the pings from then on; 'stop' stops
// it, and it posts { pings: [{ at, rtt }], failures: [text] } (rtt Infinity
// for a failed ping).
import { parentPort, workerData } from 'node:worker_threads'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { gossipsub } from '@libp2p/gossipsub'
import { tcpPeer } from '../peers.mjs'

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms))
const target = multiaddr(workerData.addr)
// A ping's stream is closed a moment after its answer came, and js-libp2p's
// connection monitor pings on the same protocol: room for both to overlap.
const peer = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
  services: { identify: identify(), ping: ping({ maxOutboundStreams: 4 }), pubsub: gossipsub({ emitSelf: false }) }
}))
peer.services.pubsub.subscribe(workerData.keepTopic)
await peer.dial(target)
let phase = 'before'
let running = true
parentPort.on('message', m => {
  if (m === 'stop') running = false
  else if (m?.phase) phase = m.phase
})
parentPort.postMessage('ready')
const pings = []
const failures = []
while (running) {
  const t0 = Date.now()
  const at = phase
  const rtt = await peer.services.ping.ping(target, { signal: AbortSignal.timeout(5000) })
    .catch(e => { failures.push(`${at} at ${new Date(t0).toISOString()}: ${e.message}`); return Infinity })
  pings.push({ at, rtt })
  await sleep(Math.max(0, workerData.everyMs - (Date.now() - t0)))
}
await peer.stop()
parentPort.postMessage({ pings, failures })
