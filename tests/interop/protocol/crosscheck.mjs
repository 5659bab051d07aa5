// Cross-check of the envelope, payload and batch encodings against an
// independent implementation: cborg for CBOR, @noble/curves for Ed25519 and
// @noble/hashes for Keccak-256.
//
//   node crosscheck.mjs <protocol_interop_tool> [--write-vectors <dir>]
//
// JavaScript builds and signs envelopes from the field list and the C++ side
// decodes, validates and re-encodes them byte for byte; then the C++ side
// builds and signs and JavaScript verifies the signature, the payload hash
// and the exact CBOR bytes. With --write-vectors the JavaScript-made cases
// are written as golden vectors for the C++ unit tests.
import { encode, decode } from 'cborg';
import { ed25519 } from '@noble/curves/ed25519.js';
import { keccak_256 } from '@noble/hashes/sha3.js';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const tool = process.argv[2];
const vectorsDir = process.argv[3] === '--write-vectors' ? process.argv[4] : null;
if (!tool) throw new Error('usage: crosscheck.mjs <protocol_interop_tool> [--write-vectors <dir>]');

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const fill = (n, v) => new Uint8Array(n).fill(v);
const pattern = (n, k) => Uint8Array.from({ length: n }, (_, i) => (i * k + 1) & 0xff);
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const be = (v, n) => {
  const out = new Uint8Array(n);
  let x = BigInt(v);
  for (let i = n - 1; i >= 0; i--) { out[i] = Number(x & 0xffn); x >>= 8n; }
  return out;
};
// Shortest-form integers: cborg takes numbers up to 2^53 and BigInt beyond.
const int = (v) => (typeof v === 'bigint' && v <= BigInt(Number.MAX_SAFE_INTEGER) && v >= BigInt(Number.MIN_SAFE_INTEGER)) ? Number(v) : v;

let failures = 0;
const check = (cond, what) => {
  if (!cond) { failures++; console.error(`FAIL: ${what}`); }
};

function runTool(mode, inputs) {
  const r = spawnSync(tool, [mode], { input: inputs.map((i) => JSON.stringify(i)).join('\n') + '\n', timeout: 60000 });
  if (r.status !== 0) throw new Error(`${mode}: exit ${r.status}: ${r.error ?? r.stderr}`);
  return r.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));
}

// The 143-byte header the sender signs, followed by the payload.
function signingBytes(f) {
  return cat(Uint8Array.of(f.version), be(f.msg_type, 2), f.sender, f.recipient, be(f.timestamp, 8), be(f.slot, 8),
    be(f.nonce, 8), f.conversation_id, f.payload_hash, be(f.payload_len, 4), f.payload);
}

function envelopeCbor(f) {
  return encode([f.version, f.msg_type, f.sender, f.recipient, int(f.timestamp), int(f.slot), int(f.nonce),
    f.conversation_id, f.payload_hash, f.payload_len, f.payload, f.signature]);
}

function makeEnvelope({ seed, msg_type, payload, slot = 300000000n, nonce = 5n, timestamp = 1765800000123456n, tweak }) {
  const f = {
    version: 1, msg_type, sender: seed ? ed25519.getPublicKey(seed) : null, recipient: fill(32, 0x22),
    timestamp, slot, nonce, conversation_id: pattern(16, 3), payload_hash: keccak_256(payload),
    payload_len: payload.length, payload,
  };
  if (tweak?.beforeSign) tweak.beforeSign(f);
  if (seed) f.signature = ed25519.sign(signingBytes(f), seed);
  if (tweak?.afterSign) tweak.afterSign(f);
  return f;
}

// Typed payloads, encoded by cborg from the field lists.
const conv = pattern(16, 5);
const payloads = [
  ['deliver', encode([conv, 'text/plain', unhex('68656c6c6f'), null, 5]), 'ok'],
  ['deliver', encode([conv, null, null, 'agg://bafybeigdyrzt', 1048576]), 'ok'],
  ['deliver', encode([conv, null, null, null, null]),
    'payload parse error for msg_type 0x07: DeliverPayload must have either inline or payload_uri'],
  ['feedback', encode([conv, fill(32, 0x42), -100, 2, false, 0]), 'ok'],
  ['feedback', encode([conv, fill(32, 0x42), 100, 1, true, 1]), 'ok'],
  ['feedback', encode([conv, fill(32, 0x42), -101, 0, false, 0]), 'payload parse error for msg_type 0x0b: score out of range: -101'],
  ['feedback', encode([conv, fill(32, 0x42), 5, 3, false, 2]), 'payload parse error for msg_type 0x0b: invalid outcome value: 3'],
  ['broadcast', encode(['weather', 'Rain in Lisbon', ['rain', 'pt'], 'text', unhex('68747470733a2f2f78'), 'text/plain',
    0, 1, null, 250000, 20437]), 'ok'],
  ['broadcast', encode(['é'.repeat(64), '', [], 'data', null, null, null, null, 4294967295, null, null]), 'ok'],
  ['broadcast', encode(['x'.repeat(129), '', [], 'data', null, null, null, null, null, null, null]),
    'payload parse error for msg_type 0x0e: topic too long: 129 bytes (max 128)'],
  ['notarize_bid', cat(Uint8Array.of(1), conv), 'ok'],
  ['notarize_bid', cat(Uint8Array.of(0), conv, unhex('0102')), 'ok'],
  ['notarize_bid', cat(Uint8Array.of(2), conv), 'payload parse error for msg_type 0x08: unknown bid_type: 0x02'],
];

// The identity point as public key with R the identity and S = 0 satisfies
// the RFC 8032 equation for every message: small-order, yet valid.
const identity = cat(Uint8Array.of(1), new Uint8Array(31));
const seedA = fill(32, 0x01);
const seedB = pattern(32, 7);
const envelopeCases = [
  ['propose', { seed: seedA, msg_type: 3, payload: unhex('0000000000000000000000000000000a7b7d') }, 'ok'],
  ['advertise empty payload', { seed: seedB, msg_type: 1, payload: new Uint8Array(0) }, 'ok'],
  ['feedback', { seed: seedA, msg_type: 11, payload: payloads[3][1] }, 'ok'],
  ['broadcast', { seed: seedB, msg_type: 14, payload: payloads[7][1] }, 'ok'],
  ['deliver 6000 bytes', { seed: seedA, msg_type: 7, payload: pattern(6000, 13) }, 'ok'],
  ['large integers', { seed: seedB, msg_type: 15, payload: unhex('00'), slot: 2n ** 64n - 1n, nonce: 2n ** 63n + 7n,
    timestamp: 2n ** 56n + 3n }, 'ok'],
  ['bounty at time 0', { seed: seedA, msg_type: 15, payload: unhex('ff'), timestamp: 0n, nonce: 1n }, 'ok'],
  ['small-order sender key', { seed: null, msg_type: 13, payload: unhex('be'), tweak: { afterSign: (f) => {
    f.sender = identity; f.signature = cat(identity, new Uint8Array(32));
  } } }, 'ok'],
  ['payload changed after signing', { seed: seedA, msg_type: 4, payload: unhex('010203'),
    tweak: { afterSign: (f) => { f.payload = unhex('010204'); } } }, 'invalid signature'],
  ['wrong hash signed', { seed: seedA, msg_type: 4, payload: unhex('010203'),
    tweak: { beforeSign: (f) => { f.payload_hash = keccak_256(unhex('ff')); } } }, 'payload hash mismatch'],
  ['length signed wrong', { seed: seedB, msg_type: 6, payload: unhex('0102'),
    tweak: { beforeSign: (f) => { f.payload_len = 3; } } }, 'payload length mismatch: declared 3, actual 2'],
  ['version 2', { seed: seedB, msg_type: 5, payload: unhex('00'), tweak: { beforeSign: (f) => { f.version = 2; } } },
    'unsupported protocol version: 2'],
  ['unknown type 16', { seed: seedB, msg_type: 16, payload: unhex('00') }, 'unknown message type: 0x10'],
];

// 1. JavaScript builds, C++ decodes, validates and re-encodes.
const built = envelopeCases.map(([name, spec, expect]) => {
  const f = makeEnvelope(spec);
  return { name, seed: spec.seed ? hex(spec.seed) : '-', wire: envelopeCbor(f), now: f.timestamp, expect };
});
const checked = runTool('check', built.map((b) => ({ wire_hex: hex(b.wire), now: b.now.toString() })));
built.forEach((b, i) => {
  const r = checked[i];
  if (b.expect === 'ok') {
    check(r.ok, `${b.name}: C++ refused a valid envelope: ${r.error}`);
    check(r.reencoded_hex === hex(b.wire), `${b.name}: C++ re-encoding differs`);
  } else {
    check(!r.ok && r.error === b.expect, `${b.name}: expected "${b.expect}", got ${JSON.stringify(r)}`);
  }
});
// The independent verifier agrees that the small-order case is valid.
{
  const f = makeEnvelope(envelopeCases[7][1]);
  check(ed25519.verify(f.signature, signingBytes(f), f.sender, { zip215: true }), 'noble refuses the small-order case');
}

// 2. C++ builds and signs, JavaScript verifies signature, hash and bytes.
const specs = [
  { seed: seedA, msg_type: 3, payload: unhex('0102030405'), slot: 123n, nonce: 9n },
  { seed: seedB, msg_type: 7, payload: pattern(1024, 3), slot: 2n ** 40n, nonce: 2n ** 64n - 1n },
  { seed: seedA, msg_type: 1, payload: new Uint8Array(0), slot: 0n, nonce: 1n },
  { seed: seedB, msg_type: 14, payload: payloads[7][1], slot: 300000000n, nonce: 77n },
];
const cppBuilt = runTool('build', specs.map((s) => ({
  seed_hex: hex(s.seed), msg_type: s.msg_type, recipient_hex: hex(fill(32, 0x22)), timestamp: '1765800000654321',
  slot: s.slot.toString(), nonce: s.nonce.toString(), conversation_id_hex: hex(pattern(16, 3)), payload_hex: hex(s.payload),
})));
specs.forEach((s, i) => {
  const wire = unhex(cppBuilt[i].wire_hex);
  const a = decode(wire);
  check(Array.isArray(a) && a.length === 12, `C++ envelope ${i}: not a 12-element array`);
  const [version, msg_type, sender, recipient, timestamp, slot, nonce, conversation_id, payload_hash, payload_len,
    payload, signature] = a;
  const f = { version, msg_type, sender, recipient, timestamp, slot, nonce, conversation_id, payload_hash, payload_len, payload };
  check(hex(sender) === hex(ed25519.getPublicKey(s.seed)), `C++ envelope ${i}: sender is not the key's`);
  check(BigInt(slot) === s.slot && BigInt(nonce) === s.nonce && msg_type === s.msg_type, `C++ envelope ${i}: fields`);
  check(ed25519.verify(signature, signingBytes(f), sender, { zip215: false }), `C++ envelope ${i}: signature`);
  check(hex(keccak_256(payload)) === hex(payload_hash), `C++ envelope ${i}: payload hash`);
  check(payload_len === payload.length, `C++ envelope ${i}: payload length`);
  check(hex(encode(a)) === hex(wire), `C++ envelope ${i}: CBOR bytes differ from cborg's canonical form`);
  // Both libraries sign deterministically: the signatures must be identical.
  check(hex(ed25519.sign(signingBytes(f), s.seed)) === hex(signature), `C++ envelope ${i}: signature differs from noble's`);
});

// 3. Payloads made by cborg decode in C++ and re-encode to the same bytes.
const payloadResults = runTool('payload', payloads.map(([type, bytes]) => ({ type, hex: hex(bytes) })));
payloads.forEach(([type, bytes, expect], i) => {
  const r = payloadResults[i];
  if (expect === 'ok') {
    check(r.ok, `${type} payload ${i}: refused: ${r.error}`);
    if (type !== 'notarize_bid') check(r.reencoded_hex === hex(bytes), `${type} payload ${i}: re-encoding differs`);
  } else {
    check(!r.ok && r.error === expect, `${type} payload ${i}: expected "${expect}", got ${JSON.stringify(r)}`);
  }
});

// 4. A behaviour batch: a map of 17 keys in the fixed (unsorted) order.
const batch = {
  agent_id: fill(32, 0x11), epoch_number: 20437, slot_start: 300000000, slot_end: 300216000, message_count: 42,
  msg_type_counts: Array.from({ length: 16 }, (_, i) => i), unique_counterparties: 5, tasks_completed: 3,
  notarizations: 2, disputes: 1,
  bid_values: [0n, 1n, -1n, 2n ** 64n - 1n, -(2n ** 64n), 2n ** 64n].map((v, k) => [fill(16, k), fill(32, k + 1), v, k * 10]),
  task_selections: [0, 1, 2].map((k) => [fill(16, k), fill(32, 0x30 + k), 100 + k]),
  verifier_ids: [0, 1].map((k) => [fill(16, k), fill(32, 0x40 + k), 200 + k]),
  feedback_events: [-100, 0, 100].map((s, k) => [fill(16, k), fill(32, 0x50 + k), s, k % 3, k % 2, 300 + k]),
  overflow: false, overflow_data_hash: new Uint8Array(32), log_merkle_root: fill(32, 0xab),
};
// Values beyond -2^64 .. 2^64-1 are written as 0.
const inRange = (v) => v >= -(2n ** 64n) && v <= 2n ** 64n - 1n;
const batchForCbor = new Map(Object.entries({
  ...batch,
  bid_values: batch.bid_values.map(([c, a, v, s]) => [c, a, inRange(v) ? int(v) : 0, s]),
}));
const batchCbor = encode(batchForCbor, { mapSorter: () => 0 });
const batchHash = keccak_256(batchCbor);
const toJson = (v) => (v instanceof Uint8Array ? hex(v) : typeof v === 'bigint' ? v.toString()
  : Array.isArray(v) ? v.map(toJson) : v);
const batchJson = Object.fromEntries(Object.entries(batch).map(([k, v]) => [k, toJson(v)]));
batchJson.bid_values = batch.bid_values.map(([c, a, v, s]) => [hex(c), hex(a), v.toString(), s]);
const [batchResult] = runTool('batch', [batchJson]);
check(batchResult.cbor_hex === hex(batchCbor), 'batch CBOR differs');
check(batchResult.hash_hex === hex(batchHash), 'batch hash differs');

if (vectorsDir) {
  writeFileSync(join(vectorsDir, 'envelopes.txt'),
    '# name\tseed (or -)\tenvelope CBOR\texpected outcome; made by @noble/curves, @noble/hashes and cborg\n' +
    built.map((b) => `${b.name}\t${b.seed}\t${hex(b.wire)}\t${b.expect}`).join('\n') + '\n');
  writeFileSync(join(vectorsDir, 'payloads.txt'),
    '# type\tpayload bytes\texpected outcome; encoded by cborg\n' +
    payloads.map(([type, bytes, expect]) => `${type}\t${hex(bytes)}\t${expect}`).join('\n') + '\n');
  writeFileSync(join(vectorsDir, 'batch.txt'),
    '# canonical CBOR\tkeccak256 of it; the batch described in vectors_test.cpp, encoded by cborg\n' +
    `${hex(batchCbor)}\t${hex(batchHash)}\n`);
}

console.log(`protocol cross-check: ${built.length} JS-built envelopes, ${specs.length} C++-built envelopes, ` +
  `${payloads.length} payloads, 1 batch: ${failures === 0 ? 'all agree' : `${failures} FAILURES`}`);
process.exit(failures === 0 ? 0 : 1);
