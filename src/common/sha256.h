#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_flag.h"

// SHA-256 over OpenSSL's EVP interface: a running hasher for data that arrives
// in pieces (a download feeds every chunk as it writes it) and the hash of a
// whole file. A Hasher belongs to one thread at a time; the free functions are
// safe from any thread.
namespace kestrin_common::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // Feeds bytes, in order.
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);

  // Starts over as if nothing had been fed.
  void reset();

  // The digest of everything fed since construction or the last reset. The
  // hasher itself is left unchanged, so feeding may go on afterwards.
  Digest digest() const;
  // The digest as 64 lowercase hexadecimal characters.
  std::string hex_digest() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Two lowercase hexadecimal digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// The block size in which files are read for hashing: 256 KiB.
inline constexpr std::size_t kFileReadBytes = 256 * 1024;

// Feeds the file at `path` to `hasher` in blocks of kFileReadBytes and answers
// the number of bytes fed. The cancel flag is looked at before every block; a
// set flag ends the read early without an error, and the count says how far it
// got (compare it with the file's size, or look at the flag, to tell). The
// error is the system's text of a failed open or read; the bytes fed before a
// read error stay in the hasher.
std::expected<std::uint64_t, std::string> hash_file_into(
    const std::filesystem::path& path, Hasher& hasher,
    const std::optional<CancelFlag>& cancel = std::nullopt);

// The SHA-256 of a whole file as 64 lowercase hexadecimal characters; the error
// is the system's text of a failed open or read.
std::expected<std::string, std::string> hash_file(const std::filesystem::path& path);

}  // namespace kestrin_common::sha256
