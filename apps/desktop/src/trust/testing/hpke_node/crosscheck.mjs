// Opens a message sealed by the program under test and seals one back,
// with an independent HPKE implementation. Input: a JSON file of hex
// strings; output: one JSON line.
import { readFileSync } from "node:fs";
import { Aes128Gcm, CipherSuite, DhkemX25519HkdfSha256, HkdfSha256 } from "@hpke/core";

const hex = (bytes) => Buffer.from(new Uint8Array(bytes)).toString("hex");
const bytes = (text) => {
  const b = Buffer.from(text, "hex");
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
};

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });

const recipient = await suite.kem.deriveKeyPair(bytes(input.ikm_r));
const receiver = await suite.createRecipientContext({
  recipientKey: recipient,
  enc: bytes(input.enc),
  info: bytes(input.info),
});
let opened = "";
try {
  opened = hex(await receiver.open(bytes(input.ct), bytes(input.aad)));
} catch {
  opened = "failed";
}

const pk = await suite.kem.deserializePublicKey(bytes(input.seal_to));
const sender = await suite.createSenderContext({ recipientPublicKey: pk, info: bytes(input.seal_info) });
const sealed = await sender.seal(bytes(input.seal_pt), bytes(input.seal_aad));
console.log(JSON.stringify({ opened, enc: hex(sender.enc), ct: hex(sealed) }));
