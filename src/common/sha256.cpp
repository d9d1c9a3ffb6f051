/*
 * Streams bytes into an OpenSSL digest context that a Hasher owns through its State. Both update
 * overloads feed that one context, and digest reads a result out of it without ending the stream.
 * hash_file_into pushes a file block by block through the caller's Hasher, while hash_file runs it
 * with a Hasher of its own and returns the hex form.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace kestrin_common::sha256 {

struct Hasher::State {
  EVP_MD_CTX* context = nullptr;

  State() : context(EVP_MD_CTX_new()) {
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }
  ~State() { EVP_MD_CTX_free(context); }
  // A copied State would hold the same context, and both destructors would free it.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Hasher::Hasher() : state_(std::make_unique<State>()) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// State.
Hasher::~Hasher() = default;
// The source is left with a null state_, so it must be assigned a new Hasher before it is fed or
// asked for a digest.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Hasher::reset() { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }

Digest Hasher::digest() const {
  // Finishing consumes a context, so a copy is finished and the running state
  // is kept for more input.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Digest out{};
  if (copy == nullptr) throw std::bad_alloc();
  EVP_MD_CTX_copy_ex(copy, state_->context);
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, out.data(), &length);
  EVP_MD_CTX_free(copy);
  return out;
}

std::string Hasher::hex_digest() const {
  const Digest d = digest();
  return hex_lower(d);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high nibble comes first: 0xAF gives a, then f.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::expected<std::uint64_t, std::string> hash_file_into(const std::filesystem::path& path,
                                                         Hasher& hasher,
                                                         const std::optional<CancelFlag>& cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::vector<std::uint8_t> block(kFileReadBytes);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel && cancel->is_cancelled()) break;
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(std::error_code(error, std::generic_category()).message());
    }
    if (n == 0) break;
    // A read may return less than a full block, so just the n bytes received are fed.
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path) {
  Hasher hasher;
  // No cancel flag is passed, so success means the end of the file was reached.
  auto read = hash_file_into(path, hasher);
  if (!read) return std::unexpected(std::move(read.error()));
  return hasher.hex_digest();
}

}  // namespace kestrin_common::sha256
