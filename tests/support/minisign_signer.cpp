/*
 * Makes minisign public key texts and signature files from a seed byte and a key id byte, so the
 * same inputs give the same keys. The constructor derives the public key from the seed once;
 * signing rebuilds the private key for each signature, so no OpenSSL handle outlives a call.
 * Signing a file loads all of it and goes through the same path as signing bytes in memory.
 */
#include "support/minisign_signer.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/minisign.h"

namespace kestrin_test {

namespace {

namespace ms = kestrin_common::minisign;

// The caller owns the returned key and must release it with EVP_PKEY_free.
EVP_PKEY* private_key(const std::array<std::uint8_t, 32>& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) throw std::runtime_error("cannot make an Ed25519 key");
  return key;
}

std::array<std::uint8_t, 64> ed25519_sign(const std::array<std::uint8_t, 32>& seed,
                                          std::string_view message) {
  EVP_PKEY* key = private_key(seed);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 64> out{};
  std::size_t size = out.size();
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL signs the whole message in
  // one call.
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestSign(ctx, out.data(), &size,
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
  // Both handles are released before the check below can throw, so a failed signing leaks neither.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok || size != 64) throw std::runtime_error("cannot sign");
  return out;
}

std::string blake2b512(std::string_view bytes) {
  std::string out(64, '\0');
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &size);
  EVP_MD_CTX_free(ctx);
  return out;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

MinisignSigner::MinisignSigner(std::uint8_t seed_byte, std::uint8_t id_byte) {
  seed_.fill(seed_byte);
  key_id_.fill(id_byte);
  EVP_PKEY* key = private_key(seed_);
  std::size_t size = public_key_.size();
  EVP_PKEY_get_raw_public_key(key, public_key_.data(), &size);
  EVP_PKEY_free(key);
}

std::string MinisignSigner::public_key_text() const {
  // The key line encodes 2 + 8 + 32 = 42 bytes: algorithm tag, key id and public key.
  std::string raw = "Ed" + text_of(key_id_) + text_of(public_key_);
  return "untrusted comment: minisign public key " + ms::key_id_text(key_id_) + "\n" +
         ms::base64_encode(bytes_of(raw)) + "\n";
}

std::string MinisignSigner::encoded_public_key() const {
  return ms::base64_encode(bytes_of(public_key_text()));
}

std::string MinisignSigner::sign(std::string_view bytes, bool prehashed,
                                 std::string_view trusted_comment) const {
  const std::string message = prehashed ? blake2b512(bytes) : std::string(bytes);
  const auto signature = ed25519_sign(seed_, message);
  // "ED" tells a verifier to hash the data first, "Ed" that the data itself was signed. The key id
  // sits between the tag and the 64 signature bytes, 74 bytes in all.
  const std::string line =
      std::string(prehashed ? "ED" : "Ed") + text_of(key_id_) + text_of(signature);
  // The second signature covers the 64 raw signature bytes followed by the comment text, without
  // its "trusted comment: " label, so neither can be changed alone.
  const std::string global =
      text_of(ed25519_sign(seed_, text_of(signature) + std::string(trusted_comment)));
  return "untrusted comment: signature from a test key\n" + ms::base64_encode(bytes_of(line)) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         ms::base64_encode(bytes_of(global)) + "\n";
}

std::string MinisignSigner::sign_file(const std::filesystem::path& file, bool prehashed) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return sign(bytes, prehashed);
}

}  // namespace kestrin_test
