// DCUtR through pellum-node itself (PELLUM_NODE_BIN, default worker
// threads): the node and a js-libp2p peer (js_peer.mjs) each in a namespace
// of its own with a global address (js-libp2p will not hole-punch to
// private or loopback addresses), joined through this one, where a
// js-libp2p circuit relay runs; no NAT, so the direct dials get through.
//   1. the node listens through the relay (--relay-addr); a js DCUtR peer
//      dials it through the relay; the node, having accepted the relayed
//      connection, leads the upgrade, and both end with a direct connection;
//   2. the node dials a js peer listening through the relay (a circuit
//      address as bootstrap peer); the js peer leads, the node answers, and
//      both end with a direct connection.
//
//   netns-run env PELLUM_NODE_BIN=build/pellum-node node node.mjs
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { Node, scratch, port, main, bound, check, until, onCleanup, track } from '../node/lib.mjs'
import { jsRelay } from '../peers.mjs'

bound(80_000)
const here = dirname(fileURLToPath(import.meta.url))
const hostCmd = join(here, 'host')
const nodeJs = join(here, '..', 'node_modules', '.bin', 'node')
writeFileSync('/proc/sys/net/ipv4/ip_forward', '1')

// A js peer in a namespace of its own (js_peer.mjs): its output lines.
function jsHost (name, side, args) {
  const proc = spawn(hostCmd, [name, side.ip, side.gw, nodeJs, join(here, 'js_peer.mjs'), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'], detached: true })
  proc.detachedGroup = true
  track(proc)
  const h = { lines: [] }
  createInterface({ input: proc.stdout }).on('line', line => {
    if (process.env.VERBOSE) console.log(`  [${name}] ${line}`)
    h.lines.push(line)
  })
  h.line = (prefixes, ms = 30_000) => until(`${name}: ${prefixes}`,
    () => h.lines.find(l => prefixes.some(p => l.startsWith(p))), ms)
  return h
}

main(async () => {
  const relay = await jsRelay()
  onCleanup(() => relay.stop())
  const relayPort = relay.getMultiaddrs()[0].toString().split('/')[4]
  const relayFor = side => `/ip4/${side.gw}/tcp/${relayPort}/p2p/${relay.peerId}`
  // The node's RPC endpoint is never reached from its namespace; the slot
  // poll only logs its failures.
  const rpc = 'http://127.0.0.1:9'
  const nodeIn = (name, side, extra) => new Node(name, {
    dir: scratch(name), ip: '0.0.0.0', p2pPort: port(), rpc, extra, wrap: [hostCmd, name, side.ip, side.gw]
  }).ready()

  // 1. The node behind the relay leads the upgrade.
  {
    const ours = { ip: '11.1.0.2', gw: '11.1.0.1' }
    const theirs = { ip: '11.2.0.2', gw: '11.2.0.1' }
    const node = await nodeIn('dc-listener', ours, ['--relay-addr', `${relayFor(ours)}/p2p-circuit`])
    await node.line(new RegExp(`Circuit relay reservation accepted by ${relay.peerId}`))
    const js = jsHost('js-dialer', theirs, [`${relayFor(theirs)}/p2p-circuit/p2p/${node.peerId}`])
    const jsId = (await js.line(['ID ']))?.slice(3)
    check(await js.line(['RELAYED', 'NOTRELAYED']) === 'RELAYED', 'the js peer reaches the node through the relay')
    await node.line(new RegExp(`dcutr: direct connection established with ${jsId}`), 45_000)
    const direct = await js.line(['DIRECT', 'NODIRECT'])
    check(direct.startsWith(`DIRECT /ip4/${ours.ip}/tcp/${node.p2pPort}`), `the js peer has a direct connection to the node: ${direct}`)
    console.log('ok the node behind a relay upgrades to a direct connection')
  }

  // 2. The node dials a js peer behind the relay; the js peer leads.
  {
    const ours = { ip: '11.3.0.2', gw: '11.3.0.1' }
    const theirs = { ip: '11.4.0.2', gw: '11.4.0.1' }
    const js = jsHost('js-listener', theirs, ['--listen', `${relayFor(theirs)}/p2p-circuit`])
    const jsId = (await js.line(['ID ']))?.slice(3)
    check(await js.line(['RESERVED', 'NORESERVATION']) === 'RESERVED', 'the js peer holds a reservation at the relay')
    const node = await nodeIn('dc-dialer', ours, ['--bootstrap', `${relayFor(ours)}/p2p-circuit/p2p/${jsId}`])
    check(await js.line(['RELAYED', 'NOTRELAYED']) === 'RELAYED', 'the node reaches the js peer through the relay')
    const direct = await js.line(['DIRECT', 'NODIRECT'], 45_000)
    check(direct.startsWith(`DIRECT /ip4/${ours.ip}/`), `the js peer has a direct connection to the node: ${direct}`)
    await node.line(new RegExp(`Connected to ${jsId} via .*${theirs.ip.replaceAll('.', '\\.')}`))
    console.log('ok the node dialling through a relay is upgraded by the js peer')
  }
})
