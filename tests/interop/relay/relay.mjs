// Circuit relay v2 between pellum-node processes and js-libp2p peers
// (@libp2p/circuit-relay-v2), on loopback:
//   1. a js relay serves our node: the node reserves through it
//      (--relay-addr), a js peer dials the node through it and gets its
//      bilateral request answered "ACK" over the relayed connection;
//   2. our node as relay (--relay-server) serves js peers: a js peer
//      reserves, js peers reach it through us, and circuits to one peer stop
//      at our limit of 4 while those open carry data; a circuit is told our
//      limits (128 KiB, 120 s) and cut once it has carried 128 KiB; and
//      circuits in all stop at 16, however they are spread over peers;
//   3. our node with the relay switched off speaks the protocol but grants
//      no reservation and no circuit.
//
//   PELLUM_NODE_BIN=build/node/pellum-node node relay.mjs
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from '../node/lib.mjs'

bound(100_000)
const BILATERAL = '/pellum/bilateral/1.0.0'
const ECHO = '/relay-test/echo/1.0.0'
const SINK = '/relay-test/sink/1.0.0'

async function jsPeer ({ listen = ['/ip4/127.0.0.1/tcp/0'], relay = false } = {}) {
  const services = { identify: identify() }
  if (relay) services.relay = circuitRelayServer()
  const p = await createLibp2p({
    addresses: { listen },
    // Every peer here is 127.0.0.1, and js-libp2p refuses a host's sixth
    // inbound connection within a second: a relay that opens circuits
    // quickly (every circuit is an inbound connection of the peer behind
    // it) would meet that limit, not its own.
    connectionManager: { inboundConnectionThreshold: 1000 },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services
  })
  onCleanup(() => p.stop())
  return p
}

// Everything the remote sends back on `stream` until it closes its side.
async function drain (stream) {
  const parts = []
  for await (const chunk of stream) parts.push(Buffer.from(chunk.subarray ? chunk.subarray() : chunk))
  return Buffer.concat(parts)
}

// One bilateral request to `target` over a relayed (limited) connection.
async function bilateral (peer, target, bytes) {
  const stream = await peer.dialProtocol(target, BILATERAL, { runOnLimitedConnection: true })
  const len = Buffer.alloc(4)
  len.writeUInt32LE(bytes.length)
  stream.send(Buffer.concat([len, Buffer.from(bytes)]))
  await stream.close()
  return drain(stream)
}

const circuitAddrs = p => p.getMultiaddrs().filter(a => a.toString().includes('/p2p-circuit'))

main(async () => {
  const rpc = await fakeRpc()

  // 1. A js relay serves our node.
  {
    const relay = await jsPeer({ relay: true })
    const relayAddr = relay.getMultiaddrs()[0].toString()
    const ours = await new Node('behind', {
      dir: scratch('behind'), p2pPort: port(), apiPort: port(), rpc,
      extra: ['--relay-addr', `${relayAddr}/p2p-circuit`]
    }).ready()
    await ours.line(/Listening on relay circuit: /)
    await ours.line(new RegExp(`Circuit relay reservation accepted by ${relay.peerId}`))
    await until('js relay holds the reservation', () => relay.services.relay.reservations.size === 1)

    const dialer = await jsPeer()
    const target = multiaddr(`${relayAddr}/p2p-circuit/p2p/${ours.peerId}`)
    const ack = await bilateral(dialer, target, Buffer.from([1, 2, 3]))
    check(ack.length === 7 && ack.readUInt32LE(0) === 3 && ack.subarray(4).toString() === 'ACK',
      `bilateral over the js relay answered "ACK", got ${ack.toString('hex')}`)
    const conns = dialer.getConnections()
      .filter(c => c.remotePeer.toString() === ours.peerId && c.remoteAddr.toString().includes('/p2p-circuit'))
    check(conns.length >= 1, 'the js dialer reached our node over a relayed connection')
    await ours.line(new RegExp(`Inbound relay circuit from ${dialer.peerId}`))
    console.log('ok a js relay serves our node')
  }

  // 2. Our node serves js peers.
  {
    const ours = await new Node('relay', {
      dir: scratch('relay'), p2pPort: port(), apiPort: port(), rpc, extra: ['--relay-server']
    }).ready()
    const behind = await jsPeer({ listen: ['/ip4/127.0.0.1/tcp/0', `${ours.addr}/p2p-circuit`] })
    await until('js peer holds a reservation with our relay', () => circuitAddrs(behind).length > 0)
    await ours.line(new RegExp(`Relay: reservation accepted from ${behind.peerId}`))
    // The echo handler answers on relayed connections too.
    await behind.handle(ECHO, async (stream) => {
      const data = await drain(stream)
      stream.send(data)
      await stream.close()
    }, { runOnLimitedConnection: true })

    const target = multiaddr(`${ours.addr}/p2p-circuit/p2p/${behind.peerId}`)
    const dialers = []
    for (let i = 0; i < 5; i++) dialers.push(await jsPeer())
    const outcomes = []
    for (const d of dialers) {
      try {
        const stream = await d.dialProtocol(target, ECHO, { runOnLimitedConnection: true, signal: AbortSignal.timeout(10_000) })
        stream.send(Buffer.from(`hello ${outcomes.length}`))
        await stream.close()
        const back = (await drain(stream)).toString()
        outcomes.push(back === `hello ${outcomes.length}` ? 'ok' : `wrong echo ${back}`)
      } catch (e) {
        outcomes.push(`refused: ${e.message}`)
      }
    }
    check(outcomes.slice(0, 4).every(o => o === 'ok'), `four circuits to one peer carry data: ${outcomes}`)
    check(outcomes[4].startsWith('refused') && /RESOURCE_LIMIT_EXCEEDED|201/i.test(outcomes[4]),
      `the fifth circuit to the same peer is refused at the limit: ${outcomes[4]}`)
    check(ours.count(/Relay: circuit opened/) === 4, `four circuits opened, log shows ${ours.count(/Relay: circuit opened/)}`)

    // The data limit: a sink behind the relay counts what reaches it of a
    // stream far larger than a circuit may carry.
    const sink = await jsPeer({ listen: ['/ip4/127.0.0.1/tcp/0', `${ours.addr}/p2p-circuit`] })
    await until('the sink holds a reservation with our relay', () => circuitAddrs(sink).length > 0)
    let sunk = 0
    let sinkEnded = null
    await sink.handle(SINK, async (stream) => {
      try { for await (const chunk of stream) sunk += chunk.byteLength } catch (e) { sinkEnded = e.message }
      sinkEnded ??= 'closed'
    }, { runOnLimitedConnection: true })
    const sender = await jsPeer()
    const stream = await sender.dialProtocol(multiaddr(`${ours.addr}/p2p-circuit/p2p/${sink.peerId}`), SINK,
      { runOnLimitedConnection: true, signal: AbortSignal.timeout(10_000) })
    const conn = sender.getConnections().find(c => c.remotePeer.equals(sink.peerId))
    // What js shows is what is left of them, the handshakes already counted.
    const left = conn?.limits
    check(left?.bytes <= 131072n && left?.bytes > 120_000n && left?.seconds <= 120 && left?.seconds > 100,
      `the circuit is told our limits: ${JSON.stringify(left, (k, v) => typeof v === 'bigint' ? String(v) : v)}`)
    const chunk = Buffer.alloc(16 * 1024, 7)
    try {
      for (let i = 0; i < 64 && stream.status === 'open'; i++) {
        if (!stream.send(chunk)) await stream.onDrain({ signal: AbortSignal.timeout(5_000) })
      }
    } catch {}
    await until('the over-long circuit is closed', () => sinkEnded !== null, 15_000)
    check(sunk > 0 && sunk <= 131072, `at most 128 KiB of 1 MiB crossed the circuit: ${sunk} bytes`)
    await ours.line(new RegExp(`Relay: circuit closed ${sender.peerId} → ${sink.peerId}`))
    console.log('ok our relay serves js peers up to its limits')
  }

  // 2b. Sixteen circuits in all: five peers behind the relay, each reached
  // by at most 4 dialers (its own limit), 17 dialers in turn.
  {
    // Every peer here comes from 127.0.0.1: more than the 16 connections
    // the node takes from one IP by default.
    const ours = await new Node('relay-total', {
      dir: scratch('relay-total'), p2pPort: port(), apiPort: port(), rpc,
      extra: ['--relay-server', '--max-inbound-per-ip', '64']
    }).ready()
    const behind = []
    for (let i = 0; i < 5; i++) {
      const b = await jsPeer({ listen: ['/ip4/127.0.0.1/tcp/0', `${ours.addr}/p2p-circuit`] })
      await until('a reservation with our relay', () => circuitAddrs(b).length > 0)
      await b.handle(ECHO, async (stream) => { stream.send(await drain(stream)); await stream.close() }, { runOnLimitedConnection: true })
      behind.push(b)
    }
    const outcomes = []
    for (let i = 0; i < 17; i++) {
      const d = await jsPeer()
      try {
        const stream = await d.dialProtocol(multiaddr(`${ours.addr}/p2p-circuit/p2p/${behind[i % 5].peerId}`), ECHO,
          { runOnLimitedConnection: true, signal: AbortSignal.timeout(10_000) })
        stream.send(Buffer.from('x'))
        await stream.close()
        outcomes.push((await drain(stream)).toString() === 'x' ? 'ok' : 'wrong echo')
      } catch (e) {
        outcomes.push(`refused: ${e.message}`)
      }
    }
    check(outcomes.slice(0, 16).every(o => o === 'ok'), `sixteen circuits carry data: ${outcomes}`)
    check(/RESOURCE_LIMIT_EXCEEDED|201/i.test(outcomes[16]), `the seventeenth is refused at the total: ${outcomes[16]}`)
    console.log('ok our relay holds at most 16 circuits')
  }

  // 3. Our node with the relay switched off refuses.
  {
    const ours = await new Node('closed', {
      dir: scratch('closed'), p2pPort: port(), apiPort: port(), rpc
    }).ready()
    let listenError = null
    let behind = null
    try {
      behind = await jsPeer({ listen: ['/ip4/127.0.0.1/tcp/0', `${ours.addr}/p2p-circuit`] })
    } catch (e) {
      listenError = e
    }
    await new Promise(r => setTimeout(r, 2000))
    check(listenError !== null || circuitAddrs(behind).length === 0,
      'no js reservation with a relay that is switched off')
    check(ours.count(/Relay: reservation accepted/) === 0, 'our node granted no reservation')
    // And no circuit: nobody holds a reservation, and none may be made.
    const dialer = await jsPeer()
    const someone = behind ?? await jsPeer()
    let refused = false
    try {
      await dialer.dialProtocol(multiaddr(`${ours.addr}/p2p-circuit/p2p/${someone.peerId}`), ECHO,
        { runOnLimitedConnection: true, signal: AbortSignal.timeout(10_000) })
    } catch (e) {
      refused = /RESOURCE_LIMIT_EXCEEDED|NO_RESERVATION|20[14]/i.test(e.message)
      if (!refused) console.log(`  circuit error: ${e.message}`)
    }
    check(refused, 'a circuit through a relay that is switched off is refused')
    console.log('ok a relay switched off refuses')
  }
})
