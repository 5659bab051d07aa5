// A js-libp2p gossipsub node speaking the JSON-lines protocol of
// gossipsub_interop_node (dial, subscribe, publish, mesh, quit; events
// listening, message, published, publish_error), so bench.mjs can drive a
// js mesh exactly as it drives ours. Ends by itself after --lifetime-s.
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { gossipsub } from '@libp2p/gossipsub'
import { multiaddr } from '@multiformats/multiaddr'

const arg = (name, dflt) => { const i = process.argv.indexOf(name); return i < 0 ? dflt : Number(process.argv[i + 1]) }
setTimeout(() => process.exit(3), arg('--lifetime-s', 120) * 1000).unref()
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify(), pubsub: gossipsub({ emitSelf: false }) }
})
const toHex = (b) => Buffer.from(b).toString('hex')
node.services.pubsub.addEventListener('gossipsub:message', e => {
  const { propagationSource, msg } = e.detail
  out({ event: 'message', source: propagationSource.toString(), author: msg.from?.toString(), topic: msg.topic,
    data: new TextDecoder().decode(msg.data) })
})
out({ event: 'listening', addr: node.getMultiaddrs()[0].toString(), peer: node.peerId.toString() })

createInterface({ input: process.stdin }).on('line', async line => {
  const cmd = JSON.parse(line)
  try {
    if (cmd.cmd === 'dial') await node.dial(multiaddr(cmd.addr))
    else if (cmd.cmd === 'subscribe') node.services.pubsub.subscribe(cmd.topic)
    else if (cmd.cmd === 'mesh') out({ event: 'mesh', topic: cmd.topic, peers: node.services.pubsub.getMeshPeers(cmd.topic) })
    else if (cmd.cmd === 'publish') {
      await node.services.pubsub.publish(cmd.topic, new TextEncoder().encode(cmd.data))
      out({ event: 'published' })
    } else if (cmd.cmd === 'quit') { await node.stop(); process.exit(0) }
  } catch (e) {
    out({ event: cmd.cmd === 'publish' ? 'publish_error' : 'error', error: String(e.message ?? e) })
  }
})
