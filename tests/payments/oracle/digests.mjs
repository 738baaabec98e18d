// An independent computation of the payment digests and signatures, for the
// C++ tests to compare with: it reads a case description as JSON on standard
// input and writes what it derived as JSON on standard output.
//
// Only the inputs come from the tests; every document, canonical form,
// digest and signature is built here from scratch with @noble/hashes and
// @noble/ed25519. Integers that may exceed 2^53 travel as decimal strings.
import { blake3 } from "@noble/hashes/blake3.js";
import { sha512 } from "@noble/hashes/sha2.js";
import * as ed from "@noble/ed25519";

ed.hashes.sha512 = sha512;

const utf8 = (s) => new TextEncoder().encode(s);
const hex = (bytes) => Buffer.from(bytes).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const concat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const u64le = (v) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(v), true);
  return b;
};

// Canonical JSON: keys in UTF-8 byte order, no whitespace, only `"`, `\` and
// control bytes escaped. A BigInt is an integer; other numbers must be safe
// integers.
function canon(v) {
  if (v === null) return "null";
  if (typeof v === "boolean") return v ? "true" : "false";
  if (typeof v === "bigint") return v.toString();
  if (typeof v === "number") {
    if (!Number.isSafeInteger(v)) throw new Error(`not an integer: ${v}`);
    return String(v);
  }
  if (typeof v === "string") {
    let out = '"';
    for (const ch of v) {
      const c = ch.codePointAt(0);
      if (ch === '"') out += '\\"';
      else if (ch === "\\") out += "\\\\";
      else if (c === 8) out += "\\b";
      else if (c === 9) out += "\\t";
      else if (c === 10) out += "\\n";
      else if (c === 12) out += "\\f";
      else if (c === 13) out += "\\r";
      else if (c < 0x20) out += "\\u00" + c.toString(16).padStart(2, "0");
      else out += ch;
    }
    return out + '"';
  }
  if (Array.isArray(v)) return "[" + v.map(canon).join(",") + "]";
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return "{" + keys.map((k) => canon(k) + ":" + canon(v[k])).join(",") + "}";
}

// BLAKE3 of the tag, then each field as u64 LE length and bytes.
function transcript(tag, fields) {
  const parts = [utf8(tag)];
  for (const f of fields) {
    const bytes = typeof f === "string" ? utf8(f) : f;
    parts.push(u64le(bytes.length), bytes);
  }
  return hex(blake3(concat(...parts)));
}

const keypair = (seedHex) => {
  const secret = unhex(seedHex);
  return { secret, public: ed.getPublicKey(secret) };
};
const signed = (doc, key) => {
  const sig = hex(ed.sign(utf8(canon(doc)), key.secret));
  return { ...doc, signature: sig };
};

const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));

const provider = keypair(input.provider_seed);
const caller = keypair(input.caller_seed);
const out = { provider: hex(provider.public), caller: hex(caller.public) };

// ---- quotes ----
const QUOTE_TAG = "zav.payment.quote@1";
out.quotes = input.quotes.map((q) => {
  const requirementBytes = new Uint8Array(Buffer.from(q.requirements_b64, "base64"));
  const terms_hash = transcript("zav.payment.quote@1/terms_hash", [
    QUOTE_TAG, q.capability, q.input_hash ?? "", requirementBytes, q.registry.version, q.registry.hash,
  ]);
  const quote_id = transcript("zav.payment.quote@1/quote_id", [
    provider.public, caller.public, terms_hash, u64le(q.issued_at_ns),
  ]);
  const doc = {
    object: QUOTE_TAG,
    quote_id,
    provider: hex(provider.public),
    caller: hex(caller.public),
    capability: q.capability,
    requirements: q.requirements_b64,
    asset_registry: q.registry,
    issued_at_ns: BigInt(q.issued_at_ns),
    expires_at_ns: BigInt(q.expires_at_ns),
    terms_hash,
  };
  if (q.input_hash !== null) doc.input_hash = q.input_hash;
  const s = signed(doc, provider);
  return { terms_hash, quote_id, signature: s.signature, text: canon(s) };
});

// ---- quote request ----
{
  const r = input.quote_request;
  const doc = {
    object: "zav.payment.quote_request@1",
    provider: hex(provider.public),
    caller: hex(caller.public),
    capability: r.capability,
    template_hash: hex(blake3(utf8(r.template))),
    issued_at_ns: BigInt(r.issued_at_ns),
    expires_at_ns: BigInt(r.expires_at_ns),
    nonce: r.nonce,
  };
  const s = signed(doc, caller);
  out.quote_request = { template_hash: doc.template_hash, text: canon(s) };
}

// ---- billing event (payee = provider, payer = caller) ----
{
  const b = input.billing;
  const idempotency_key = transcript("zav.payments.idempotency@1", [
    caller.public, provider.public, b.capability, b.quote_id,
  ]);
  const billing_event_id = hex(blake3(utf8("zav.billing.event@1/id" + idempotency_key)));
  const doc = {
    object: "zav.billing.event@1",
    billing_event_id,
    idempotency_key,
    capability: b.capability,
    quote_id: b.quote_id,
    transaction: b.transaction,
    verification_ref: b.verification_ref,
    payer: hex(caller.public),
    payee: hex(provider.public),
    network: b.network,
    asset: b.asset,
    amount: b.amount,
    occurred_at_ns: BigInt(b.occurred_at_ns),
  };
  const s = signed(doc, provider);
  out.billing = { idempotency_key, billing_event_id, signature: s.signature, text: canon(s) };
}

// ---- verification event and its chain hash ----
{
  const v = input.verification;
  const doc = {
    object: "zav.payment.verification@1",
    quote_id: v.quote_id,
    transaction: v.transaction,
    tier: { confirmed: v.confirmations },
    status: { invalidated: { reason: v.reason } },
    verifier: { endpoint: v.endpoint },
    prev: v.prev,
    checked_at_ns: BigInt(v.checked_at_ns),
    signer: hex(provider.public),
    note: v.note,
  };
  const s = signed(doc, provider);
  out.verification = { signature: s.signature, chain_hash: hex(blake3(utf8(canon(s)))) };
}

// ---- asset registry references ----
{
  const rows = [
    { id: "mock:zav/token:musd", x402_asset: "musd", decimals: 6, symbol: "MUSD",
      display_name: "Mock USD (test asset, no value)" },
    { id: "eip155:84532/erc20:0x036CbD53842c5426634e7929541eC2318f3dCF7e",
      x402_asset: "0x036CbD53842c5426634e7929541eC2318f3dCF7e", decimals: 6, symbol: "USDC",
      display_name: "USDC (Base Sepolia testnet)", eip712_name: "USDC", eip712_version: "2" },
    { id: "eip155:8453/erc20:0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
      x402_asset: "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913", decimals: 6, symbol: "USDC",
      display_name: "USDC (Base)", eip712_name: "USDC", eip712_version: "2" },
    { id: "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp/token:EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
      x402_asset: "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", decimals: 6, symbol: "USDC",
      display_name: "USDC (Solana SPL)" },
    { id: "xrpl:0/slip44:144", x402_asset: "XRP", decimals: 6, symbol: "XRP", display_name: "XRP (XRP Ledger)" },
  ];
  const ref = (version, assets) =>
    hex(blake3(utf8(canon({ version, assets, signer: input.registry_signer }))));
  out.registry = {
    default: ref("zav-default-1", rows),
    production: ref("zav-production-1", rows.slice(2)),
  };
}

// ---- replay keys ----
{
  const hexKey = (s) => {
    const lower = s.replace(/[A-Z]/g, (c) => c.toLowerCase());
    return lower.startsWith("0x") ? lower.slice(2) : lower;
  };
  out.replay_keys = input.replay.map(({ scheme, network, asset, payload }) => {
    const p = JSON.parse(payload);
    const ns = network.split(":")[0];
    let pieces;
    if (scheme === "mock" && ns === "mock") pieces = [canon(p)];
    else if (scheme === "exact" && ns === "eip155")
      pieces = [hexKey(p.authorization.from), hexKey(p.authorization.nonce)];
    else if (scheme === "exact" && ns === "solana") pieces = [new Uint8Array(Buffer.from(p.transaction, "base64"))];
    else if (scheme === "exact" && ns === "xrpl") pieces = [unhex(p.signedTxBlob)];
    else throw new Error(`no identity for ${scheme} on ${network}`);
    let netKey = network;
    let assetKey = asset;
    if (network.startsWith("eip155:")) {
      const ref = network.slice(7);
      if (/^[0-9]+$/.test(ref) && BigInt(ref) < 2n ** 64n) netKey = "eip155:" + BigInt(ref).toString();
      assetKey = hexKey(asset);
    }
    return transcript("zav.payments.replay_identity@2", [scheme, netKey, assetKey, ...pieces]);
  });
}

process.stdout.write(JSON.stringify(out));
