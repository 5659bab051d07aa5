// Hand-built Pellum envelopes for the js peers of the process tests: the
// signed header, the CBOR array of twelve fields, and BEACON payloads.
import { encode } from 'cborg'
import { ed25519 } from '@noble/curves/ed25519.js'
import { keccak_256 } from '@noble/hashes/sha3.js'

function u64be (v) { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b }

export function signingBytes (e) {
  const h = Buffer.alloc(3)
  h.writeUInt8(e.version, 0)
  h.writeUInt16BE(e.type, 1)
  const len = Buffer.alloc(4)
  len.writeUInt32BE(e.payloadLen)
  return Buffer.concat([h, e.sender, e.recipient, u64be(e.timestamp), u64be(e.slot), u64be(e.nonce), e.conv,
    e.payloadHash, len, e.payload])
}

export function cbor (e) {
  return encode([e.version, e.type, e.sender, e.recipient, e.timestamp, e.slot, e.nonce, e.conv, e.payloadHash,
    e.payloadLen, e.payload, e.signature])
}

// A signed envelope of `key`; `tweak` changes it after signing or before.
export function envelope (key, type, nonce, payload, { skewSecs = 0, forge = false } = {}) {
  const sender = Buffer.from(ed25519.getPublicKey(key))
  const e = {
    version: 1, type, sender, recipient: Buffer.alloc(32), timestamp: Date.now() * 1000 + skewSecs * 1_000_000,
    slot: 0, nonce, conv: Buffer.alloc(16), payloadHash: Buffer.from(keccak_256(payload)), payloadLen: payload.length,
    payload: Buffer.from(payload)
  }
  e.signature = Buffer.from(ed25519.sign(signingBytes(e), key))
  if (forge) e.signature[0] ^= 1
  return cbor(e)
}

export function beaconPayload (key, name) {
  const pk = Buffer.from(ed25519.getPublicKey(key))
  return Buffer.concat([pk, pk, Buffer.from(name)])
}
