// Minisign signatures for the browser tests, with node's own Ed25519 and
// BLAKE2b: keys made from a fixed seed, the public key in the form the
// application compiles in, and signature files over bytes.
import crypto from "node:crypto";

const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

export function signer(seedByte, idByte) {
  const seed = Buffer.alloc(32, seedByte);
  const keyId = Buffer.alloc(8, idByte);
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]),
    format: "der",
    type: "pkcs8",
  });
  const publicRaw = crypto.createPublicKey(privateKey).export({ format: "der", type: "spki" }).subarray(-32);
  const idText = Buffer.from(keyId).reverse().toString("hex").toUpperCase();
  const publicKeyText = `untrusted comment: minisign public key ${idText}\n${Buffer.concat([
    Buffer.from("Ed"),
    keyId,
    publicRaw,
  ]).toString("base64")}\n`;
  return {
    // The compiled-in form: base64 of the key file's text.
    encodedPublicKey: Buffer.from(publicKeyText).toString("base64"),
    sign(bytes, trustedComment = "timestamp:0") {
      const digest = crypto.createHash("blake2b512").update(bytes).digest();
      const signature = crypto.sign(null, digest, privateKey);
      const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(trustedComment)]), privateKey);
      return (
        "untrusted comment: signature from a test key\n" +
        `${Buffer.concat([Buffer.from("ED"), keyId, signature]).toString("base64")}\n` +
        `trusted comment: ${trustedComment}\n${global.toString("base64")}\n`
      );
    },
  };
}
