// The other side of an x402 payment, played by the public x402 packages and
// viem, offline: nothing here opens a connection. Reads a JSON request on
// standard input and writes a JSON answer on standard output.
//
//   {"mode":"pay", "private_key", "requirements", "resource"}
//     -> {"address", "header"}: an exact-EVM payment for the offer, made by
//        the x402 client, as its "payment-signature" header value.
//   {"mode":"sign", "private_key", "typed_data", "header"}
//     -> {"signature", "recovered", "schema_ok", "x402_valid"}: viem signs
//        the typed data handed over (uint fields as decimal strings) and
//        recovers the signer; the header (a payment made elsewhere) is
//        decoded and checked with the x402 schema and the x402 EIP-3009
//        type definitions.
import { x402Client } from "@x402/core/client";
import { decodePaymentSignatureHeader, encodePaymentSignatureHeader } from "@x402/core/http";
import { validatePaymentPayload } from "@x402/core/schemas";
import { authorizationTypes, toClientEvmSigner } from "@x402/evm";
import { ExactEvmScheme } from "@x402/evm/exact/client";
import { recoverTypedDataAddress, verifyTypedData } from "viem";
import { privateKeyToAccount } from "viem/accounts";

const input = JSON.parse(await new Promise((resolve) => {
  let text = "";
  process.stdin.on("data", (d) => (text += d));
  process.stdin.on("end", () => resolve(text));
}));
const account = privateKeyToAccount(input.private_key);

// A wallet taking typed data as JSON: integers of the message arrive as
// decimal strings and become BigInts by their declared types.
function toViemTypedData(td) {
  const message = { ...td.message };
  for (const field of td.types[td.primaryType]) {
    if (/^u?int\d*$/.test(field.type)) message[field.name] = BigInt(message[field.name]);
  }
  return { domain: td.domain, types: td.types, primaryType: td.primaryType, message };
}

let out;
if (input.mode === "pay") {
  const client = new x402Client().register("eip155:*", new ExactEvmScheme(toClientEvmSigner(account)));
  const payload = await client.createPaymentPayload({
    x402Version: 2,
    resource: input.resource,
    accepts: [input.requirements],
  });
  out = { address: account.address, header: encodePaymentSignatureHeader(payload) };
} else if (input.mode === "sign") {
  const typed = toViemTypedData(input.typed_data);
  const signature = await account.signTypedData(typed);
  const recovered = await recoverTypedDataAddress({ ...typed, signature });

  const payload = decodePaymentSignatureHeader(input.header);
  let schema_ok = true;
  try {
    validatePaymentPayload(payload);
  } catch {
    schema_ok = false;
  }
  const auth = payload.payload.authorization;
  const x402_valid = await verifyTypedData({
    address: auth.from,
    domain: {
      name: payload.accepted.extra.name,
      version: payload.accepted.extra.version,
      chainId: Number(payload.accepted.network.split(":")[1]),
      verifyingContract: payload.accepted.asset,
    },
    types: authorizationTypes,
    primaryType: "TransferWithAuthorization",
    message: {
      from: auth.from,
      to: auth.to,
      value: BigInt(auth.value),
      validAfter: BigInt(auth.validAfter),
      validBefore: BigInt(auth.validBefore),
      nonce: auth.nonce,
    },
    signature: payload.payload.signature,
  });
  out = { signature, recovered, schema_ok, x402_valid };
} else {
  throw new Error(`unknown mode ${input.mode}`);
}
process.stdout.write(JSON.stringify(out));
