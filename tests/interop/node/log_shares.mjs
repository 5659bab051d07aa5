// The day's envelope log under a flood: one js-libp2p peer publishes large
// ADVERTISEs of one sender as fast as the node's rate window lets it, while
// another js peer's agent sends small ones twice a second.
//
//   PELLUM_NODE_BIN=build/pellum-node node log_shares.mjs
//
// The node runs with its default bounds and log level (the thread-checked
// one with a tenth of the sender's share). The flood stops at
// the sender's share of the day's log (64 MiB, well under 256 MB), said in
// one warning; every envelope of the honest agent is taken; no second of the
// run has the node write 64 KiB of log lines or more.
// Exits non-zero on the first failure; bounded in time.
import { statSync } from 'node:fs'
import { join } from 'node:path'
import { multiaddr } from '@multiformats/multiaddr'
import { ed25519 } from '@noble/curves/ed25519.js'
import { Node, fakeRpc, scratch, port, main, bound, check, until, hex, jsGossipPeer, sleep, SANITIZED_SLOWDOWN } from './lib.mjs'
import { envelope, beaconPayload } from './envelopes.mjs'

bound(110_000)
const BROADCAST = '/pellum/v1/broadcast'
// The default share; the thread-checked node, which takes envelopes many
// times slower, is given a smaller one to reach within the flood.
const SHARE = 64 * 1024 * 1024 / SANITIZED_SLOWDOWN
const FLOOD_MS = 45_000

main(async () => {
  const rpc = await fakeRpc()
  const n = new Node('alpha', { dir: scratch('log-shares'), p2pPort: port(), apiPort: port(), rpc, env: { PELLUM_LOG: 'info', ...(SANITIZED_SLOWDOWN > 1 ? { PELLUM_LOG_SENDER_SHARE: String(Math.floor(SHARE)) } : {}) } })
  // Bytes the node writes, by second.
  const perSecond = new Map()
  for (const s of [n.proc.stdout, n.proc.stderr]) {
    s.on('data', d => {
      const sec = Math.floor(Date.now() / 1000)
      perSecond.set(sec, (perSecond.get(sec) ?? 0) + d.length)
    })
  }
  await n.ready()
  const flooder = await jsGossipPeer(BROADCAST)
  const honest = await jsGossipPeer(BROADCAST)
  for (const p of [flooder, honest]) await p.peer.dial(multiaddr(n.addr))
  const inMesh = p => p.peer.services.pubsub.getMeshPeers(BROADCAST).map(String).includes(n.peerId)
  await until('both peers in a mesh with the node', () => inMesh(flooder) && inMesh(honest), 40_000)

  const fkey = ed25519.utils.randomSecretKey()
  const hkey = ed25519.utils.randomSecretKey()
  const fagent = hex(ed25519.getPublicKey(fkey))
  const hagent = hex(ed25519.getPublicKey(hkey))
  await flooder.peer.services.pubsub.publish(BROADCAST, envelope(fkey, 13, 1, beaconPayload(fkey, 'flood')))
  await honest.peer.services.pubsub.publish(BROADCAST, envelope(hkey, 13, 1, beaconPayload(hkey, 'honest')))
  await n.line(new RegExp(`BEACON: registered agent ${fagent}`))
  await n.line(new RegExp(`BEACON: registered agent ${hagent}`))

  const big = Buffer.alloc(60_000, 0x5a)
  let stop = false
  let flooded = 0
  const flood = (async () => {
    for (let nonce = 2; !stop; nonce += 8) {
      const next = Date.now() + 100
      for (let i = 0; i < 8; i++) {
        await flooder.peer.services.pubsub.publish(BROADCAST, envelope(fkey, 1, nonce + i, big)).catch(() => {})
        flooded++
      }
      await sleep(Math.max(0, next - Date.now()))
    }
  })()
  const sent = []
  const trickle = (async () => {
    for (let nonce = 2; !stop; nonce++) {
      await honest.peer.services.pubsub.publish(BROADCAST, envelope(hkey, 1, nonce, Buffer.from(`{"n":${nonce}}`))).catch(() => {})
      sent.push(nonce)
      await sleep(500)
    }
  })()
  const t0 = Date.now()
  const warned = await n.line(new RegExp(`Pubsub envelope from \\S+ refused: sender ${fagent}'s share of the day's envelope log`), FLOOD_MS).catch(() => null)
  const stoppedAt = Date.now() - t0
  await sleep(8_000)  // the flood goes on against the full share
  stop = true
  await Promise.all([flood, trickle])
  await sleep(3_000)

  const file = join(n.dir, 'logs', `pellum-epoch-${String(Math.floor(Date.now() / 86_400_000)).padStart(6, '0')}.cbor`)
  const size = statSync(file).size
  const honestTaken = n.count(new RegExp(`ADVERTISE from ${hagent} \\(`))
  const peak = Math.max(...perSecond.values())
  console.log(`log_shares: ${flooded} flood envelopes (${Math.round(flooded * big.length / 1e6)} MB) published, ` +
    `share reached after ${Math.round(stoppedAt / 1000)} s, day's file ${size} bytes; honest ${honestTaken} of ` +
    `${sent.length} taken; peak log output ${peak} bytes in a second`)
  check(size <= SHARE + 2 * 1024 * 1024, `the day's file stops at the sender's share: ${size} bytes`)
  check(size >= SHARE - 2 * 60_100, `the flooder had its whole share: ${size} bytes`)
  check(warned, 'the refusal is said')
  check(n.count(/refused: sender .* share of the day's envelope log/) === 1, 'said once')
  check(honestTaken === sent.length, `every honest envelope taken: ${honestTaken} of ${sent.length}`)
  check(peak < 64 * 1024, `under 64 KiB of log lines a second: ${peak}`)
  console.log('ok log_shares')
})
