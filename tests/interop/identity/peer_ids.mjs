// Reads JSON {"seeds": [hex...], "public_keys": [hex...]} on stdin and writes,
// as js-libp2p computes them, each Ed25519 seed's public key and peer id and
// each protobuf PublicKey's peer id.
import { generateKeyPairFromSeed, publicKeyFromProtobuf, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromPublicKey, peerIdFromString } from '@libp2p/peer-id'

const hex = (b) => Buffer.from(b).toString('hex')
const input = JSON.parse(await new Promise((resolve) => {
  let s = ''
  process.stdin.on('data', (d) => { s += d })
  process.stdin.on('end', () => resolve(s))
}))

const seeds = []
for (const seed of input.seeds) {
  const key = await generateKeyPairFromSeed('Ed25519', Buffer.from(seed, 'hex'))
  const id = peerIdFromPrivateKey(key)
  seeds.push({
    seed,
    agent_id: hex(key.publicKey.raw),
    public_key: hex(publicKeyToProtobuf(key.publicKey)),
    peer_id: id.toString(),
    cid: id.toCID().toString(),
    parsed_back: peerIdFromString(id.toString()).equals(id),
  })
}
const keys = []
for (const pk of input.public_keys) {
  try {
    keys.push({ public_key: pk, peer_id: peerIdFromPublicKey(publicKeyFromProtobuf(Buffer.from(pk, 'hex'))).toString() })
  } catch (e) {
    keys.push({ public_key: pk, error: String(e.message ?? e) })
  }
}
process.stdout.write(JSON.stringify({ seeds, keys }))
