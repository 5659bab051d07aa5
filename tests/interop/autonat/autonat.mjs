// Our AutoNAT (the C++ peer given as argv[2]) against js-libp2p's
// @libp2p/autonat, in a namespace whose loopback carries one global address:
//   1. js asks us: we dial js back at the IP its connection comes from and
//      answer OK with the address we reached, and js announces it;
//   2. we ask js: its answer comes back and sets our status.
// Prints "N passed, N failed" and exits non-zero on any failure; the whole
// run ends within 110 s.
import { spawn } from 'node:child_process'
import { createLibp2p } from 'libp2p'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { autoNAT } from '@libp2p/autonat'
import { lineProcess, tally, tcpPeer } from '../peers.mjs'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 110_000).unref()

const globalIp = process.env.PELLUM_NETNS_GLOBAL_IP
if (!globalIp) { console.log('not in the test namespace (netns-global-run)'); process.exit(2) }

const tests = tally()
const check = tests.check

function ourNode () {
  const proc = spawn(process.argv[2], ['100'], { stdio: ['pipe', 'pipe', 'inherit'] })
  return lineProcess('ours', proc)
}

const js = await createLibp2p(tcpPeer('/ip4/0.0.0.0/tcp/0', {
  services: {
    identify: identify(),
    ping: ping(),
    autoNAT: autoNAT({ startupDelay: 1000, refreshInterval: 5000, timeout: 20_000 })
  }
}))
// js announces a public address only once AutoNAT confirmed it; it listens
// on every interface, so the global address reaches it at the same port.
const jsPort = js.getMultiaddrs()[0].toString().split('/')[4]
const jsTransport = `/ip4/${globalIp}/tcp/${jsPort}`
const jsAddr = `${jsTransport}/p2p/${js.peerId}`
const jsAnnounces = () => js.getMultiaddrs().some((a) => a.toString().startsWith(jsTransport))
check('js does not announce its global address before it is confirmed', !jsAnnounces(), js.getMultiaddrs().join(' '))

const ours = ourNode()
const listen = await ours.take((l) => l.startsWith('LISTEN '))
check('our peer listens on the global address', listen?.includes(`/ip4/${globalIp}/`), listen)
const ourAddr = listen.slice(7)
const ourTransport = ourAddr.slice(0, ourAddr.indexOf('/p2p/'))
const ourId = ourAddr.slice(ourAddr.lastIndexOf('/') + 1)

// 1. js asks us: it verifies its addresses with the peers it is connected to.
ours.send(`dial ${jsAddr}`)
check('identify from js', await ours.take((l) => l === `IDENTIFIED ${js.peerId}`) !== undefined)
const served = await ours.take((l) => l.startsWith(`SERVED ${js.peerId} `), 60_000)
check('we dial js back at its address and answer OK', served === `SERVED ${js.peerId} ok ${jsTransport}`, served)
for (let i = 0; i < 50 && !jsAnnounces(); i++) await new Promise((resolve) => setTimeout(resolve, 200))
check('js announces the address we confirmed', jsAnnounces(), js.getMultiaddrs().join(' '))

// 2. We ask js. What js answers depends on its own rules (its AutoNAT v1
// takes the connection it already has to us, whose remote end is our
// outgoing port, and it will not dial its own IP once it knows it is
// public), so any of its three answers counts, as long as it is read and
// acted on: OK makes us public, E_DIAL_ERROR private, a refusal nothing.
ours.send('probe')
const probe = await ours.take((l) => l.startsWith('PROBE '))
const answer = probe?.match(/^PROBE (ok|err (dial_error|refused)) /)
check('js answers our probe', answer !== null && answer !== undefined, probe)
const status = await ours.take((l) => l.startsWith('STATUS '), 2_000)
const expected = !answer ? undefined
  : answer[1] === 'ok' ? `STATUS Unknown Public(${ourTransport})`
    : answer[2] === 'dial_error' ? 'STATUS Unknown Private' : undefined
check('its answer sets our status', status === expected, `${status} after ${probe}`)
check('js still connected to us', js.getConnections().some((c) => c.remotePeer.toString() === ourId))

ours.send('quit')
await js.stop()
tests.summary()
process.exit(tests.failed === 0 ? 0 : 1)
