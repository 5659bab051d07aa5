// DCUtR between our node (the C++ peer given as argv[2]) and a js-libp2p
// peer, each in a namespace of its own, joined through this one, where a
// js-libp2p circuit relay runs. This namespace routes between the two and
// reaches nothing else. Our node reserves a slot at the relay; the js peer
// dials it through the relay; our node, having accepted the relayed
// connection, leads the DCUtR rounds, and both end up with a direct
// connection. Prints "N passed, N failed" and exits non-zero on any
// failure; the whole run ends within 100 s.
import { spawn } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { jsRelay, lineProcess, tally } from '../peers.mjs'

setTimeout(() => { console.log('TIMEOUT'); process.exit(2) }, 100_000).unref()

const here = dirname(fileURLToPath(import.meta.url))
// Global addresses, as hole punching deals in: they live only on the veth
// pairs of these namespaces.
const ours = { ip: '11.1.0.2', gw: '11.1.0.1' }
const theirs = { ip: '11.2.0.2', gw: '11.2.0.1' }
writeFileSync('/proc/sys/net/ipv4/ip_forward', '1')

const tests = tally()
const check = tests.check

function host (name, addr, cmd, args) {
  const proc = spawn(join(here, 'host'), [name, addr.ip, addr.gw, cmd, ...args], { stdio: ['pipe', 'pipe', 'inherit'] })
  return lineProcess(name, proc)
}

const relay = await jsRelay()
const relayPort = relay.getMultiaddrs()[0].toString().split('/')[4]
const relayFor = (side) => `/ip4/${side.gw}/tcp/${relayPort}/p2p/${relay.peerId}`

const node = host('ours', ours, process.argv[2], ['90'])
const listen = await node.take((l) => l.startsWith('LISTEN '))
check('our node listens', listen !== undefined)
const ourId = listen.slice(listen.lastIndexOf('/') + 1)
node.send(`listen ${relayFor(ours)}/p2p-circuit`)
const reserved = await node.take((l) => l.startsWith('RESERVED ') || l.startsWith('RESERVEFAILED '))
check('our node holds a reservation at the relay', reserved === `RESERVED ${relay.peerId}`, reserved)

const js = host('js', theirs, join(here, '..', 'node_modules', '.bin', 'node'),
  [join(here, 'js_peer.mjs'), `${relayFor(theirs)}/p2p-circuit/p2p/${ourId}`])
const jsId = (await js.take((l) => l.startsWith('ID ')))?.slice(3)
check('js reaches our node through the relay', (await js.take((l) => l === 'RELAYED' || l.startsWith('NOTRELAYED'))) === 'RELAYED')
const upgrade = await node.take((l) => l.startsWith(`DCUTR ${jsId} `), 45_000)
check('our node upgrades the relayed connection', upgrade?.startsWith(`DCUTR ${jsId} ok`), upgrade)
const direct = await js.take((l) => l.startsWith('DIRECT') || l.startsWith('NODIRECT'), 30_000)
check('js has a direct connection to our node', direct?.startsWith(`DIRECT /ip4/${ours.ip}/`), direct)

js.send('quit')
node.send('quit')
await relay.stop()
tests.summary()
process.exit(tests.failed === 0 ? 0 : 1)
