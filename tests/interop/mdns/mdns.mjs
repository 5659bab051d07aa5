// mDNS between our swarm (the C++ peer given as argv[2]) and js-libp2p's
// @libp2p/mdns, on the multicast loopback of a private network namespace
// (netns-multicast-run): each finds the other with its listen address.
// Prints "N passed, N failed" and exits non-zero on any failure; ends within 50 s.
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 50_000).unref()

let passed = 0
let failed = 0
function check (name, ok, detail = '') {
  if (ok) { passed++; console.log(`ok   ${name}`) } else { failed++; console.log(`FAIL ${name} ${detail}`) }
}

const peer = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] })
const lines = []
const waiters = []
createInterface({ input: peer.stdout }).on('line', (line) => {
  console.log(`  c++: ${line}`)
  lines.push(line)
  for (const w of [...waiters]) w()
})
function waitLine (pred, ms = 20_000) {
  return new Promise((resolve) => {
    const found = () => {
      const l = lines.find(pred)
      if (l === undefined) return false
      clearTimeout(t); waiters.splice(waiters.indexOf(found), 1); resolve(l); return true
    }
    const t = setTimeout(() => { waiters.splice(waiters.indexOf(found), 1); resolve(undefined) }, ms)
    waiters.push(found)
    found()
  })
}

const listen = await waitLine((l) => l.startsWith('LISTEN '))
const ours = listen.slice(7)
const ourId = ours.slice(ours.lastIndexOf('/') + 1)

const js = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval: 1000 })],
  services: { identify: identify() }
})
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
  const line = await waitLine((l) => l.startsWith(`DISCOVERED ${js.peerId} `))
  check('we discover js over mDNS', line !== undefined)
  check('with its listen address', line === `DISCOVERED ${js.peerId} ${jsAddr}`, `${line} vs ${jsAddr}`)
} catch (e) {
  check('no exception', false, e.stack)
}
peer.stdin.write('quit\n')
await js.stop()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
