#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"

// Ed25519 signatures in the minisign file format, verified with OpenSSL.
//
// A public key file is two lines: an untrusted comment, then the standard
// base64 of 42 bytes: the algorithm "Ed", an 8-byte key id and the 32-byte
// public key. A signature file is four lines: an untrusted comment; the base64
// of 74 bytes (the algorithm, the key id of the signing key and the 64-byte
// signature); a trusted comment; and the base64 of a 64-byte global signature
// made over the signature bytes followed by the trusted comment's text. The
// algorithm "Ed" signs the file's bytes themselves, "ED" their BLAKE2b-512
// digest; both are accepted, and both are checked over the exact bytes given.
//
// Everything here is pure and safe from any thread.
namespace kestrin_common::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Fault {
  MalformedKey,        // the public key text is not a key of this format
  MalformedSignature,  // the signature text is not a signature of this format
  KeyMismatch,         // the signature names another key id
  BadSignature,        // the signature does not match the bytes
  BadTrustedComment,   // the global signature does not match the trusted comment
  Read,                // the file could not be read (detail: the system's text)
  Cancelled,           // the cancel flag was seen while reading
};

struct Failure {
  Fault fault = Fault::BadSignature;
  std::string detail;  // plain English, for logs
};

// The text of a public key file (its comment line may be left out).
std::expected<PublicKey, Failure> parse_public_key(std::string_view text);

// The compiled-in form of a key: the standard base64 of a public key file's
// whole text.
std::expected<PublicKey, Failure> parse_encoded_public_key(std::string_view base64);

// The text of a signature file (trailing blank lines and carriage returns
// allowed).
std::expected<Signature, Failure> parse_signature(std::string_view text);

// Checks the signature over `bytes` with `key`: the key ids must match, the
// signature must cover the bytes and the global signature the trusted comment.
std::expected<void, Failure> verify(const PublicKey& key, const Signature& signature,
                                    std::span<const std::uint8_t> bytes);

// The same over a file's bytes. "ED" signatures stream the file through the
// digest; "Ed" signatures map it into memory. The cancel flag is looked at
// before every block read.
std::expected<void, Failure> verify_file(const PublicKey& key, const Signature& signature,
                                         const std::filesystem::path& file,
                                         const std::optional<CancelFlag>& cancel = std::nullopt);

// The key id as minisign prints it: 16 uppercase hexadecimal digits of the
// little-endian number.
std::string key_id_text(const KeyId& id);

// Standard base64 without line breaks, and its reader (padding required; none
// for anything that is not base64).
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrin_common::minisign
