// pellum-node against a hostile Kademlia peer built on our own stack
// (hostile_peer.cpp, argv[2]) and honest ones (kad_peer.cpp, argv[3]), in a
// private network namespace where 10/8, 11/8 and 192.168/16 are local:
//   1. a hostile bootstrap peer on loopback answers the node's bootstrap
//      walk with made-up peers at 60 addresses each: the node dials only the
//      first two of each, never the unspecified address;
//   2. the same from 11.22.33.44, a public address: the node dials none of
//      the loopback, private or "localhost" addresses it names, only the
//      first two public ones of each peer;
//   3. a hostile peer puts 1,100 records and announces itself for 1,100
//      keys at the node: it gets a share; then 15 fresh peer ids from the
//      same host (127.0.0.1) put and announce 80 more each: together they
//      get one host's share, and an honest peer on another host
//      (127.0.0.2, over QUIC, whose dials leave from its listener) still
//      has its put and announcement taken.
//
//   PELLUM_NODE_BIN=build/node/pellum-node node hostile.mjs <hostile_kad_peer> <kad_interop_peer>
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { Node, fakeRpc, scratch, port, main, bound, check, until, onCleanup } from '../node/lib.mjs'

bound(100_000)
const [hostileBin, kadPeerBin] = process.argv.slice(2)

// A peer program: its output lines, commands on its standard input.
function program (bin, args) {
  const proc = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  onCleanup(() => proc.kill('SIGKILL'))
  const p = { lines: [] }
  createInterface({ input: proc.stdout }).on('line', l => p.lines.push(l))
  p.send = cmd => proc.stdin.write(cmd + '\n')
  p.stop = () => { proc.kill('SIGKILL'); return new Promise(r => proc.exitCode !== null || proc.signalCode ? r() : proc.on('exit', r)) }
  p.all = prefix => p.lines.filter(l => l.startsWith(prefix + ' ')).map(l => l.slice(prefix.length + 1))
  p.line = (prefix, ms) => until(`${bin} ${prefix}`, () => p.all(prefix)[0], ms)
  return p
}

let nodes = 0
async function node (bootstrap) {
  const name = `kad${nodes++}`
  const n = new Node(name, { dir: scratch(name), p2pPort: port(), apiPort: port(), rpc: await fakeRpc(), bootstrap })
  return n.ready()
}

// The hostile peer at `listen` and a node that has it as its only bootstrap
// peer; what the node dialled once its bootstrap walk (four lookups) is done.
async function walkAgainst (listen) {
  const hostile = program(hostileBin, ['answer', listen, '90'])
  const addr = await hostile.line('LISTEN')
  const n = await node([addr])
  await until('the four lookups of the bootstrap walk', () => hostile.all('ASKED').length >= 4, 30_000)
  // The dials of the last lookup end at once (each connection is closed).
  await new Promise(r => setTimeout(r, 2000))
  // Gone before the next case, whose node would otherwise meet this one
  // (by mDNS) and hand it to the peers it answers.
  await n.stop('SIGKILL')
  await hostile.stop()
  return { hits: hostile.all('HIT'), traps: hostile.all('TRAP') }
}

const lastOctet = a => Number(a.split('.')[3])

main(async () => {
  {
    const { hits, traps } = await walkAgainst('/ip4/127.0.0.1/tcp/0')
    console.log(`loopback peer: ${hits.length} dials steered, ${traps.length} to the unspecified address`)
    check(traps.length === 0, `no dial to the unspecified address (got ${traps.length})`)
    check(hits.length > 0, 'the named peers were dialled')
    const past = hits.filter(a => lastOctet(a) > 2)
    check(past.length === 0, `only the first two addresses of a peer (${past.length} past them, e.g. ${past[0]})`)
    check(hits.length <= 4 * 32 * 2, `a bounded number of dials (${hits.length})`)
  }
  {
    const { hits, traps } = await walkAgainst('/ip4/11.22.33.44/tcp/0')
    console.log(`public peer: ${hits.length} dials steered, ${traps.length} to the unspecified address`)
    check(traps.length === 0, `no dial to the unspecified address (got ${traps.length})`)
    const local = hits.filter(a => !a.startsWith('11.'))
    check(local.length === 0, `no local address named by a public peer (${local.length}, e.g. ${local[0]})`)
    const past = hits.filter(a => lastOctet(a) > 2)
    check(past.length === 0, `only the first two public addresses of a peer (${past.length} past them)`)
    check(hits.length > 0, 'public addresses are still dialled')
  }
  {
    const target = await node([])
    const flooder = program(hostileBin, ['flood', target.addr, '1100', '90'])
    const [records, announced] = (await flooder.line('FLOODED', 60_000)).split(' ').map(Number)
    console.log(`flooder: ${records} of 1100 records taken, ${announced} announcements sent`)
    for (const l of flooder.lines.filter(l => !l.startsWith('FLOODED')).slice(0, 5)) console.log(`  flooder: ${l}`)
    check(records <= 64, `one peer's share of the records (${records})`)
    check(announced === 1100, `every announcement was sent (${announced})`)
    // Its entries stay; its connection goes, leaving the crowd below
    // room in the node's bound of connections per address.
    await flooder.stop()

    const IDS = 15
    const PER_ID = 80
    const crowd = program(hostileBin, ['flood', target.addr, String(PER_ID), '90', String(IDS)])
    const [more, moreAnnounced] = (await crowd.line('FLOODED', 60_000)).split(' ').map(Number)
    console.log(`${IDS} more peer ids of the host: ${more} of ${IDS * PER_ID} records taken, ${moreAnnounced} announcements sent`)
    for (const l of crowd.lines.filter(l => !l.startsWith('FLOODED')).slice(0, 5)) console.log(`  crowd: ${l}`)
    check(records + more <= 128, `one host's share of the records, whatever its peer ids (${records} + ${more})`)
    check(moreAnnounced === IDS * PER_ID, `every announcement of the crowd was sent (${moreAnnounced})`)
    await crowd.stop()

    const honest = program(kadPeerBin, ['90', '/ip4/127.0.0.2/udp/0/quic-v1'])
    check((await honest.line('LISTEN')).startsWith('/ip4/127.0.0.2/'), 'the honest peer is on a host of its own')
    honest.send(`add ${target.addr.replace(/\/tcp\/(\d+)/, '/udp/$1/quic-v1')}`)
    check((await honest.line('ADDED')) === '1', 'the honest peer knows the node')
    honest.send('put /pellum/honest hello')
    const put = await until('the honest put', () => honest.all('PUT')[0] ?? honest.all('PUTFAILED')[0])
    // The node is the only DHT server the honest peer can find.
    check(put === '1', `the node took the honest peer's record (PUT ${put})`)
    honest.send('provide /pellum/content')
    check((await honest.line('PROVIDING')) === '1', 'the honest announcement was sent')
    const id = (await honest.line('LISTEN')).split('/p2p/')[1]

    const asker = program(kadPeerBin, ['90'])
    await asker.line('LISTEN')
    asker.send(`add ${target.addr}`)
    await asker.line('ADDED')
    asker.send('providers /pellum/content')
    const got = await until('the providers', () => asker.all('PROVIDERS')[0] ?? asker.all('NOPROVIDERS')[0])
    check(got.split(' ').slice(1).includes(id), `the node lists the honest provider (${got})`)
  }
  console.log('ok')
})
