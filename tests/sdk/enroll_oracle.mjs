// An independent enrollment signer: builds the join and renewal challenges
// from their definition and signs them with @noble/ed25519 (handed over as
// globalThis.ed by the loader the test runs). Reads {seed, name, tags,
// nonce, root, chain, issued_at} (bytes as hex, issued_at as a decimal
// string) and writes {device, join, join_sig, renewal, renewal_sig} as hex.
const ed = globalThis.ed;
const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));
const hex = (h) => new Uint8Array(Buffer.from(h, "hex"));
const utf8 = (s) => new TextEncoder().encode(s);
const u32 = (n) => {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n, true);
  return b;
};
const u64 = (n) => {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
  return b;
};
const lp = (bytes) => [u32(bytes.length), bytes];
const concat = (parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};
const seed = hex(input.seed);
const device = ed.getPublicKey(seed);
const tags = input.tags.flatMap((t) => lp(utf8(t)));
const join = concat([utf8("zav-mesh enrollment join-request v1"), ...lp(device), ...lp(utf8(input.name)),
                     u32(input.tags.length), ...tags, hex(input.nonce), ...lp(hex(input.root))]);
const renewal = concat([utf8("zav-mesh enrollment renewal-request v1"), ...lp(device), ...lp(hex(input.chain)),
                        ...lp(hex(input.root)), u64(input.issued_at)]);
const h = (b) => Buffer.from(b).toString("hex");
process.stdout.write(JSON.stringify({
  device: h(device),
  join: h(join),
  join_sig: h(ed.sign(join, seed)),
  renewal: h(renewal),
  renewal_sig: h(ed.sign(renewal, seed)),
}));
