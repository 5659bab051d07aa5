// The pieces the js-libp2p sides of the interop scripts share: the TCP,
// Noise and yamux stack every js peer runs, the kad-dht server peer, the
// circuit relay, and the line protocol of the C++ peers the scripts drive
// (one command a line on stdin, one event a line on stdout).
import { createInterface } from 'node:readline'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { circuitRelayServer } from '@libp2p/circuit-relay-v2'

// The options of a js peer on TCP with Noise and yamux listening at `listen`.
export function tcpPeer (listen, rest = {}) {
  return {
    addresses: { listen: [listen] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    ...rest
  }
}

// A js kad-dht peer in server mode on loopback, speaking /ipfs/kad/1.0.0,
// taking records under /pellum/ as plain values. `rest`: more options of the
// node (a connection manager, say).
export function jsDhtPeer (rest = {}) {
  return createLibp2p(tcpPeer('/ip4/127.0.0.1/tcp/0', {
    ...rest,
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: '/ipfs/kad/1.0.0',
        clientMode: false,
        peerInfoMapper: passthroughMapper,
        validators: { pellum: async () => {} },
        selectors: { pellum: () => 0 }
      })
    }
  }))
}

// A js circuit relay (v2) on every interface, that dials any address (the
// namespaces' global ones included).
export function jsRelay () {
  return createLibp2p(tcpPeer('/ip4/0.0.0.0/tcp/0', {
    connectionGater: { denyDialMultiaddr: () => false },
    services: { identify: identify(), relay: circuitRelayServer() }
  }))
}

// The lines a C++ peer process prints, a way to send it a command, and
// take(pred, ms): the first line matching `pred` not taken before, or
// undefined after `ms`. `show(line)` says whether to echo a line.
export function lineProcess (name, proc, { show = () => true, ms = 30_000 } = {}) {
  const p = { name, proc, lines: [], waiters: [] }
  createInterface({ input: proc.stdout }).on('line', (line) => {
    if (show(line)) console.log(`  ${name}: ${line}`)
    p.lines.push(line)
    for (const w of [...p.waiters]) w()
  })
  p.send = (cmd) => proc.stdin.write(cmd + '\n')
  p.take = (pred, limit = ms) => new Promise((resolve) => {
    const found = () => {
      const i = p.lines.findIndex(pred)
      if (i < 0) return false
      clearTimeout(t)
      p.waiters.splice(p.waiters.indexOf(found), 1)
      resolve(p.lines.splice(i, 1)[0])
      return true
    }
    const t = setTimeout(() => { p.waiters.splice(p.waiters.indexOf(found), 1); resolve(undefined) }, limit)
    p.waiters.push(found)
    found()
  })
  return p
}

// A tally of named checks, printed as they come and summed up at the end
// ("N passed, N failed").
export function tally () {
  const t = { passed: 0, failed: 0 }
  t.check = (name, ok, detail = '') => {
    if (ok) { t.passed++; console.log(`ok   ${name}`) } else { t.failed++; console.log(`FAIL ${name} ${detail}`) }
  }
  t.summary = () => console.log(`${t.passed} passed, ${t.failed} failed`)
  return t
}
