// mDNS between our swarm (the C++ peer given as argv[2]) and js-libp2p's
// @libp2p/mdns, on the multicast loopback of a private network namespace
// (netns-multicast-run): each finds the other with its listen address.
// Prints "N passed, N failed" and exits non-zero on any failure; ends within 50 s.
import { spawn } from 'node:child_process'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { lineProcess, tally, tcpPeer } from '../peers.mjs'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 50_000).unref()

const tests = tally()
const check = tests.check

const peer = lineProcess('c++', spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] }), { ms: 20_000 })

const listen = await peer.take((l) => l.startsWith('LISTEN '))
const ours = listen.slice(7)
const ourId = ours.slice(ours.lastIndexOf('/') + 1)

const js = await createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
  peerDiscovery: [mdns({ interval: 1000 })],
  services: { identify: identify() }
}))
const jsFound = new Promise((resolve) => {
  js.addEventListener('peer:discovery', (evt) => {
    if (evt.detail.id.toString() === ourId) resolve(evt.detail)
  })
})
try {
  const found = await Promise.race([jsFound, new Promise((resolve) => setTimeout(() => resolve(undefined), 20_000))])
  check('js discovers us over mDNS', found !== undefined)
  check('with our listen address', found?.multiaddrs?.some((a) => ours.startsWith(a.toString())),
    JSON.stringify(found?.multiaddrs?.map(String)))
  const jsAddr = js.getMultiaddrs()[0].toString().replace(`/p2p/${js.peerId}`, '')
  const line = await peer.take((l) => l.startsWith(`DISCOVERED ${js.peerId} `))
  check('we discover js over mDNS', line !== undefined)
  check('with its listen address', line === `DISCOVERED ${js.peerId} ${jsAddr}`, `${line} vs ${jsAddr}`)
} catch (e) {
  check('no exception', false, e.stack)
}
peer.send('quit')
await js.stop()
tests.summary()
process.exit(tests.failed === 0 && tests.passed > 0 ? 0 : 1)
