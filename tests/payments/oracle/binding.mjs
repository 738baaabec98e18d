// An independent invocation binding: the transcript built from its
// definition and signed with @noble/ed25519. Reads {seed, quote_id, tool_id}
// (the seed as hex) and writes {transcript, signature} as hex.
import { sha512 } from "@noble/hashes/sha2.js";
import * as ed from "@noble/ed25519";

ed.hashes.sha512 = sha512;

const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));
const utf8 = (s) => new TextEncoder().encode(s);
const lp = (bytes) => {
  const len = new Uint8Array(8);
  new DataView(len.buffer).setBigUint64(0, BigInt(bytes.length), true);
  return [len, bytes];
};
const parts = [utf8("zav.payments.invocation_binding@1"), ...lp(utf8(input.quote_id)), ...lp(utf8(input.tool_id))];
const transcript = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
let at = 0;
for (const p of parts) {
  transcript.set(p, at);
  at += p.length;
}
const signature = ed.sign(transcript, new Uint8Array(Buffer.from(input.seed, "hex")));
process.stdout.write(JSON.stringify({
  transcript: Buffer.from(transcript).toString("hex"),
  signature: Buffer.from(signature).toString("hex"),
}));
