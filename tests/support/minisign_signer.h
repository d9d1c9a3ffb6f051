#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin_test {

// A signing key of the tests, from a fixed 32-byte seed: the public key file
// text it verifies with and minisign signature files over bytes or a file.
class MinisignSigner {
 public:
  // `seed_byte` fills the seed and `id_byte` the key id, so two signers made
  // with different bytes are two different keys.
  MinisignSigner(std::uint8_t seed_byte, std::uint8_t id_byte);

  // The public key file's text (comment line and key line).
  std::string public_key_text() const;
  // The compiled-in form: base64 of the public key file's text.
  std::string encoded_public_key() const;

  // A signature file over `bytes`; `prehashed` signs the BLAKE2b-512 digest.
  std::string sign(std::string_view bytes, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:0") const;
  std::string sign_file(const std::filesystem::path& file, bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_key_{};
  std::array<std::uint8_t, 8> key_id_{};
};

}  // namespace kestrin_test
