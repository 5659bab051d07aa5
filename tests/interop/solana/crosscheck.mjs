// Byte-for-byte comparison of our Solana layer with @solana/web3.js and
// @solana/spl-token, offline: program-derived addresses and their bumps,
// associated token accounts, instruction data, compiled legacy messages
// (Message.compile) and signed transactions, for a table of keys.
//
//   node crosscheck.mjs <solana_interop_tool> [--write-vectors <dir>]
//
// With --write-vectors the reference results are written as golden vectors
// for the C++ unit tests (solana/tests/vectors/ and, for the 8004 registry's
// register transaction and the x402 payment, node/tests/services/vectors/);
// without it, the vectors on file must equal what the reference gives now.
import {
  ComputeBudgetProgram, Keypair, Message, MessageV0, PublicKey, VersionedTransaction,
} from '@solana/web3.js';
import { createTransferCheckedInstruction, getAssociatedTokenAddressSync } from '@solana/spl-token';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const tool = process.argv[2];
const writeVectors = process.argv[3] === '--write-vectors';
if (!tool) throw new Error('usage: crosscheck.mjs <solana_interop_tool> [--write-vectors]');
const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

const hex = (b) => Buffer.from(b).toString('hex');
const fill = (n, v) => new Uint8Array(n).fill(v);
const pattern = (n, k) => Uint8Array.from({ length: n }, (_, i) => (i * k + 7) & 0xff);
const text = (s) => new TextEncoder().encode(s);

let failures = 0;
let checks = 0;
const check = (cond, what) => {
  checks++;
  if (!cond) { failures++; console.error(`FAIL: ${what}`); }
};

function runTool(mode, inputs) {
  const r = spawnSync(tool, [mode], { input: inputs.map((i) => JSON.stringify(i)).join('\n') + '\n', timeout: 60000 });
  if (r.status !== 0) throw new Error(`${mode}: exit ${r.status}: ${r.error ?? r.stderr}`);
  const out = r.stdout.toString().trim().split('\n').map((l) => JSON.parse(l));
  if (out.length !== inputs.length) throw new Error(`${mode}: ${out.length} answers to ${inputs.length} inputs`);
  return out;
}

// The table of keys: signers from fixed seeds, other accounts from fixed bytes.
const seeds = [1, 2, 3, 4, 5].map((i) => fill(32, i));
const signers = seeds.map((s) => Keypair.fromSeed(s));
const accounts = [0x11, 0x22, 0x33, 0x44, 0x55, 0x66].map((k) => new PublicKey(pattern(32, k)));
const programA = new PublicKey('8oo4dC4JvBLwy5tGgiH3WwK4B9PWxL9Z4XjA2jzkQMbQ');
const programB = new PublicKey('8oo4J9tBB3Hna1jRQ3rWvJjojqM5DYTDJo5cejUuJy3C');
const usdc = new PublicKey('EPjFWdd5AufqSSqeM2qN9xzybapC8G4wEGGkZwyTDt1v');
const blockhash = new PublicKey(pattern(32, 13)).toBase58();

// ---- program-derived addresses ----------------------------------------
const pdaCases = [
  { seeds: [], program: programA },
  { seeds: [text('root_config')], program: programA },
  { seeds: [text('root_config')], program: programB },
  { seeds: [text('registry_config'), accounts[0].toBytes()], program: programA },
  { seeds: [text('agent'), signers[0].publicKey.toBytes()], program: programB },
  { seeds: [new Uint8Array(0)], program: programA },
  { seeds: [fill(32, 0xff)], program: programA },
  { seeds: Array.from({ length: 15 }, (_, i) => Uint8Array.of(i)), program: programA },
];
// A seed whose bump is below 254: the first two candidates land on the curve.
for (let i = 0, found = 0; found < 2; i++) {
  const s = [text(`seed-${i}`)];
  const [, bump] = PublicKey.findProgramAddressSync(s, programA);
  if (bump < 254) { pdaCases.push({ seeds: s, program: programA }); found++; }
}
const pdaRef = pdaCases.map((c) => PublicKey.findProgramAddressSync(c.seeds, c.program));
check(pdaRef.some(([, b]) => b < 254), 'the table holds a bump below 254');
const pdaOut = runTool('pda', pdaCases.map((c) => ({ seeds_hex: c.seeds.map(hex), program: c.program.toBase58() })));
pdaCases.forEach((c, i) => {
  const [addr, bump] = pdaRef[i];
  check(pdaOut[i].ok && pdaOut[i].address === addr.toBase58() && pdaOut[i].bump === bump,
    `pda ${i} (${c.seeds.map(hex).join(',')}): ${JSON.stringify(pdaOut[i])} vs ${addr.toBase58()}/${bump}`);
  check(!PublicKey.isOnCurve(addr.toBytes()), `pda ${i} off the curve`);
});
// A seed longer than 32 bytes is refused by both.
{
  const [out] = runTool('pda', [{ seeds_hex: [hex(fill(33, 1))], program: programA.toBase58() }]);
  let threw = false;
  try { PublicKey.findProgramAddressSync([fill(33, 1)], programA); } catch { threw = true; }
  check(threw && !out.ok && out.kind === 'invalid_seeds', `33-byte seed: ${JSON.stringify(out)}`);
}

// ---- associated token accounts -----------------------------------------
const ataCases = [
  ...signers.map((k) => ({ wallet: k.publicKey, mint: usdc })),
  { wallet: accounts[1], mint: accounts[2] },
  { wallet: pdaRef[1][0], mint: usdc },  // an off-curve owner (a program's account)
];
const ataOut = runTool('ata', ataCases.map((c) => ({ wallet: c.wallet.toBase58(), mint: c.mint.toBase58() })));
const ataRef = ataCases.map((c) => getAssociatedTokenAddressSync(c.mint, c.wallet, true));
ataCases.forEach((c, i) => {
  check(ataOut[i].ok && ataOut[i].address === ataRef[i].toBase58(),
    `ata ${i}: ${JSON.stringify(ataOut[i])} vs ${ataRef[i].toBase58()}`);
});

// ---- instructions ------------------------------------------------------
const ixJson = (ix) => ({
  program: ix.programId.toBase58(),
  accounts: ix.keys.map((k) => [k.pubkey.toBase58(), k.isSigner, k.isWritable]),
  data_hex: hex(ix.data),
});
const ixCases = [
  [{ kind: 'set_compute_unit_limit', units: 40000 }, ComputeBudgetProgram.setComputeUnitLimit({ units: 40000 })],
  [{ kind: 'set_compute_unit_limit', units: 4294967295 }, ComputeBudgetProgram.setComputeUnitLimit({ units: 4294967295 })],
  [{ kind: 'set_compute_unit_price', micro_lamports: '5' }, ComputeBudgetProgram.setComputeUnitPrice({ microLamports: 5 })],
  [{ kind: 'set_compute_unit_price', micro_lamports: '18446744073709551615' },
    ComputeBudgetProgram.setComputeUnitPrice({ microLamports: 18446744073709551615n })],
  ...[['1', 6], ['1000000', 6], ['18446744073709551615', 9], ['0', 0]].map(([amount, decimals]) => [
    { kind: 'transfer_checked', source: ataRef[0].toBase58(), mint: usdc.toBase58(), destination: ataRef[1].toBase58(),
      owner: signers[0].publicKey.toBase58(), amount, decimals },
    createTransferCheckedInstruction(ataRef[0], usdc, ataRef[1], signers[0].publicKey, BigInt(amount), decimals),
  ]),
];
const ixOut = runTool('instruction', ixCases.map(([args]) => args));
ixCases.forEach(([args, ref], i) => {
  const { program, accounts: keys, data_hex } = ixOut[i];
  check(JSON.stringify({ program, accounts: keys, data_hex }) === JSON.stringify(ixJson(ref)),
    `instruction ${args.kind} ${i}: ${JSON.stringify(ixOut[i])} vs ${JSON.stringify(ixJson(ref))}`);
});

// ---- messages and transactions -----------------------------------------
const meta = (pubkey, isSigner, isWritable) => ({ pubkey, isSigner, isWritable });
const S = signers.map((k) => k.publicKey);
const A = accounts;
const ix = (programId, keys, data = []) => ({ programId, keys, data: Buffer.from(data) });
const registerLike = (payer, asset, collection) => ix(programA, [
  meta(pdaRef[1][0], false, false), meta(pdaRef[3][0], false, false), meta(pdaRef[4][0], false, true),
  meta(asset, true, true), meta(collection, false, true), meta(payer, true, true),
  meta(PublicKey.default, false, false), meta(A[5], false, false),
], [0xd3, 0x7c, 0x43, 0x0f, 0xd3, 0xc2, 0xb2, 0xf0, 3, 0, 0, 0, 0x61, 0x62, 0x63]);
const msgCases = [
  { name: 'one transfer', payer: S[0], signers: [0],
    ixs: [ixCases[4][1]] },
  { name: 'x402 shape', payer: S[0], signers: [0],
    ixs: [ixCases[0][1], ixCases[2][1], ixCases[5][1]] },
  { name: 'register shape, owner pays', payer: S[0], signers: [0, 1],
    ixs: [registerLike(S[0], S[1], A[0])] },
  { name: 'register shape, separate payer', payer: S[2], signers: [2, 0, 1],
    ixs: [registerLike(S[0], S[1], A[0])] },
  { name: 'every group, mixed order', payer: S[3], signers: [3, 0, 1, 2],
    ixs: [
      ix(programB, [meta(A[2], false, false), meta(S[1], true, false), meta(A[1], false, true), meta(S[0], true, true)], [1]),
      ix(programA, [meta(A[2], false, true), meta(S[2], true, false), meta(A[3], false, false), meta(S[1], true, true)], [2, 3]),
      ix(programB, [meta(programA, false, false), meta(S[3], false, false)], []),
    ] },
  { name: 'payer named read-only, program used as an account', payer: S[4], signers: [4],
    ixs: [ix(programA, [meta(S[4], false, false), meta(programB, false, true), meta(A[4], false, false)], [9, 9])] },
  { name: 'no instructions', payer: S[0], signers: [0], ixs: [] },
];
const toolMsg = (c) => ({
  payer: c.payer.toBase58(), blockhash, instructions: c.ixs.map(ixJson),
  signer_seeds_hex: c.signers.map((i) => hex(seeds[i])),
});
const msgRef = msgCases.map((c) => Message.compile({ payerKey: c.payer, instructions: c.ixs, recentBlockhash: blockhash }));
const msgOut = runTool('message', msgCases.map(toolMsg));
const txRef = msgCases.map((c, i) => {
  const tx = new VersionedTransaction(msgRef[i]);
  tx.sign(c.signers.map((k) => signers[k]));
  return tx.serialize();
});
const txOut = runTool('transaction', msgCases.map(toolMsg));
msgCases.forEach((c, i) => {
  const ref = hex(msgRef[i].serialize());
  check(msgOut[i].ok && msgOut[i].message_hex === ref, `message "${c.name}": ${JSON.stringify(msgOut[i])} vs ${ref}`);
  check(txOut[i].ok && txOut[i].transaction_hex === hex(txRef[i]),
    `transaction "${c.name}": ${JSON.stringify(txOut[i])} vs ${hex(txRef[i])}`);
});

// Our decoder reads what the reference wrote and writes it back unchanged;
// the reference reads what we wrote.
const decOut = runTool('decode', txRef.map((t) => ({ transaction_hex: hex(t) })));
msgCases.forEach((c, i) => {
  check(decOut[i].ok && decOut[i].reencoded_hex === hex(txRef[i]), `decode "${c.name}": ${JSON.stringify(decOut[i])}`);
  if (txOut[i].ok) {
    const back = VersionedTransaction.deserialize(Buffer.from(txOut[i].transaction_hex, 'hex'));
    check(hex(back.message.serialize()) === hex(msgRef[i].serialize()), `reference reads "${c.name}"`);
  }
});
// A version 0 message is refused as such.
{
  const v0 = new VersionedTransaction(
    MessageV0.compile({ payerKey: S[0], instructions: msgCases[0].ixs, recentBlockhash: blockhash }));
  const [out] = runTool('decode', [{ transaction_hex: hex(v0.serialize()) }]);
  check(!out.ok && out.kind === 'unsupported_version', `v0 refused: ${JSON.stringify(out)}`);
}


// ---- the 8004 registry's register transaction --------------------------
// Built here from the registry's published layout with the reference alone;
// the C++ builder must give the same bytes for the same asset key.
const registry = {
  true: { program: programA, collection: new PublicKey('DbjsWo7iUs7QZyJxLgNyVxvAAjQZCXroJHoGok8h8Umg') },
  false: { program: programB, collection: new PublicKey('6CTyGPcn8dMwKEqgtvx2XCpkGUd7uqCVK6937RSM5bhA') },
};
const mplCore = new PublicKey('CoREENxT6tW1HoK8ypY1SxRMZTcVPm7R94rH4PZNhX7d');
function registerTx({ owner, asset, uri, mainnet, collection, payer }) {
  const net = registry[mainnet];
  const coll = collection ?? net.collection;
  const pda = (...s) => PublicKey.findProgramAddressSync(s, net.program)[0];
  const uriBytes = Buffer.from(uri, 'utf8');
  const len = Buffer.alloc(4);
  len.writeUInt32LE(uriBytes.length);
  const data = Buffer.concat([Buffer.from('d37c430fd3c2b2f0', 'hex'), len, uriBytes]);
  const instruction = ix(net.program, [
    meta(pda(text('root_config')), false, false),
    meta(pda(text('registry_config'), coll.toBytes()), false, false),
    meta(pda(text('agent'), asset.publicKey.toBytes()), false, true),
    meta(asset.publicKey, true, true), meta(coll, false, true), meta(owner.publicKey, true, true),
    meta(PublicKey.default, false, false), meta(mplCore, false, false),
  ], data);
  const message = Message.compile({ payerKey: payer ?? owner.publicKey, instructions: [instruction], recentBlockhash: blockhash });
  const tx = new VersionedTransaction(message);
  tx.sign([asset]);
  return { tx: Buffer.from(tx.serialize()).toString('base64'), msg: Buffer.from(message.serialize()).toString('base64') };
}
const registerCases = [
  { owner: 0, asset: 1, uri: 'https://agents.example/card.json', mainnet: true },
  { owner: 0, asset: 1, uri: 'https://agents.example/card.json', mainnet: false },
  { owner: 2, asset: 3, uri: '', mainnet: true },
  { owner: 2, asset: 4, uri: 'x'.repeat(250), mainnet: false },
  { owner: 3, asset: 1, uri: 'ipfs://bafy/\u00e9t\u00e9', mainnet: true, collection: A[0] },
  { owner: 0, asset: 2, uri: 'a', mainnet: false, payer: S[4] },
];
const registerRows = registerCases.map((c) => {
  const r = registerTx({ ...c, owner: signers[c.owner], asset: signers[c.asset] });
  return [c.owner + 1, c.asset + 1, c.mainnet, c.collection?.toBase58() ?? '', c.payer?.toBase58() ?? '',
    Buffer.from(c.uri, 'utf8').toString('hex'), blockhash, r.tx, r.msg].join('\t');
});

// ---- x402 payments -------------------------------------------------------
// The node's payment transaction built with the reference alone: compute unit
// limit 40000, price 5 micro-lamports, then TransferChecked (6 decimals)
// between the payer's and the payee's associated token accounts.
const mainnetUsdc = new PublicKey('EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v');
const devnetUsdc = new PublicKey('4zMMC9srt5Ri5X14GAgXhaHii3GnPAEERYPJgZJDncDU');
function x402Tx({ payer, payTo, mint, amount }) {
  const ixs = [
    ComputeBudgetProgram.setComputeUnitLimit({ units: 40000 }),
    ComputeBudgetProgram.setComputeUnitPrice({ microLamports: 5 }),
    createTransferCheckedInstruction(getAssociatedTokenAddressSync(mint, payer.publicKey, true), mint,
      getAssociatedTokenAddressSync(mint, payTo, true), payer.publicKey, BigInt(amount), 6),
  ];
  const tx = new VersionedTransaction(Message.compile({ payerKey: payer.publicKey, instructions: ixs, recentBlockhash: blockhash }));
  tx.sign([payer]);
  return Buffer.from(tx.serialize()).toString('base64');
}
const x402Cases = [
  { payer: 0, payTo: S[1], mint: mainnetUsdc, amount: '10000' },
  { payer: 0, payTo: S[1], mint: devnetUsdc, amount: '10000000' },
  { payer: 2, payTo: A[3], mint: A[4], amount: '0' },
  { payer: 4, payTo: pdaRef[1][0], mint: mainnetUsdc, amount: '1' },
];
const x402Rows = x402Cases.map((c) => {
  const b64 = x402Tx({ ...c, payer: signers[c.payer] });
  const back = VersionedTransaction.deserialize(Buffer.from(b64, 'base64'));
  const m = back.message;
  check(back.signatures.length === 1 && m.staticAccountKeys[0].equals(signers[c.payer].publicKey) &&
    m.compiledInstructions.length === 3, `x402 shape ${c.amount}`);
  return [c.payer + 1, c.payTo.toBase58(), c.mint.toBase58(), c.amount, blockhash, b64].join('\t');
});

// Golden vectors: written with --write-vectors, else compared with the file.
function vector(path, content) {
  const file = join(root, path);
  if (writeVectors) {
    writeFileSync(file, content);
    return;
  }
  let old = '';
  try { old = readFileSync(file, 'utf8'); } catch { /* missing: a failure below */ }
  check(old === content, `${path} matches the reference (run with --write-vectors to renew)`);
}

vector('solana/tests/vectors/program_addresses.txt',
  '# seeds (hex, comma-separated)\tprogram id\taddress\tbump; found by @solana/web3.js\n' +
  pdaCases.map((c, i) => `${c.seeds.map(hex).join(',')}\t${c.program.toBase58()}\t${pdaRef[i][0].toBase58()}\t${pdaRef[i][1]}`).join('\n') + '\n');
vector('solana/tests/vectors/token_accounts.txt',
  '# wallet\tmint\tassociated token account; by @solana/spl-token\n' +
  ataCases.map((c, i) => `${c.wallet.toBase58()}\t${c.mint.toBase58()}\t${ataRef[i].toBase58()}`).join('\n') + '\n');
vector('solana/tests/vectors/transactions.txt',
  '# name\tpayer\tsigner seeds (one byte each, filling 32)\tmessage hex\tsigned transaction hex;\n' +
  '# compiled by Message.compile and signed by @solana/web3.js\n' +
  msgCases.map((c, i) => `${c.name}\t${c.payer.toBase58()}\t${c.signers.map((k) => k + 1).join(',')}\t${hex(msgRef[i].serialize())}\t${hex(txRef[i])}`).join('\n') + '\n');
vector('node/tests/services/vectors/register_8004.txt',
  '# owner seed\tasset seed (one byte each, filling 32)\tmainnet\tcollection override\tpayer\tagent URI (hex)\t' +
  'blockhash\ttransaction_b64\tmessage_b64; built and signed by @solana/web3.js from the registry layout\n' +
  registerRows.join('\n') + '\n');

vector('node/tests/services/vectors/x402_payment.txt',
  '# payer seed (one byte, filling 32)\tpayTo\tmint\tamount\tblockhash\ttransaction_b64; ' +
  'built and signed by @solana/web3.js and @solana/spl-token\n' +
  x402Rows.join('\n') + '\n');

console.log(`${checks - failures}/${checks} checks passed`);
if (failures > 0) process.exit(1);
