/*
 * Parses minisign public keys and signatures and checks them with OpenSSL against a buffer or a
 * file. Text is split into lines, decoded from base64, checked for exact length and copied into
 * fixed-size fields. Both verifying functions compare key ids first, then hand either the data
 * itself or its BLAKE2b-512 digest to one shared check, which tests the data signature and then
 * the global signature over the trusted comment. Failures come back as a fault with a text, and
 * nothing is kept between calls.
 */
#include "common/minisign.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/core.h>

namespace kestrin_common::minisign {

namespace {

// The trailing space belongs to both prefixes: the trusted comment is cut at the prefix length, so
// its signed bytes start right after that space.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Also the amount hashed between two looks at the cancel flag.
constexpr std::size_t kReadBlock = 256 * 1024;

Failure fail(Fault fault, std::string detail) { return Failure{fault, std::move(detail)}; }

// The text's lines without their line ends; trailing empty lines dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. Blank lines in the middle stay and
  // count, so "a\r\n\nb\n\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// False covers a key OpenSSL refuses and a failed allocation as well as a mismatch; callers can't
// tell them apart.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL takes no
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // An empty message still needs a valid pointer.
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  // The result is compared with 1 because OpenSSL may return a negative value on errors, which
  // would read as true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

std::expected<void, Failure> check_key_id(const PublicKey& key, const Signature& signature) {
  // Neither signature covers the id, so a match here proves nothing by itself; it lets a wrong key
  // be reported as such before any data is read or hashed.
  if (key.key_id != signature.key_id) {
    return std::unexpected(fail(Fault::KeyMismatch,
                                fmt::format("signed with key {}, expected key {}",
                                            key_id_text(signature.key_id), key_id_text(key.key_id))));
  }
  return {};
}

// The global signature covers the signature bytes followed by the trusted comment.
std::expected<void, Failure> check_trusted_comment(const PublicKey& key, const Signature& signature) {
  // The comment was stored without its prefix and line end, so these are not covered: a 10-byte
  // comment makes a 74-byte message.
  std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
  covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verify(key, signature.global_signature, covered)) {
    return std::unexpected(fail(Fault::BadTrustedComment, "the trusted comment is not signed by the key"));
  }
  return {};
}

// `message` is what was actually signed, so the caller must already have chosen between data and
// digest. Success needs both signatures; when both are wrong, the data signature is the one
// reported.
std::expected<void, Failure> check_message(const PublicKey& key, const Signature& signature,
                                           std::span<const std::uint8_t> message) {
  if (!ed25519_verify(key, signature.signature, message)) {
    return std::unexpected(fail(Fault::BadSignature, "the signature does not match the data"));
  }
  return check_trusted_comment(key, signature);
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Four characters for each started group of three bytes: 42 bytes give 56 characters.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends by itself, so the strict alphabet is enforced
  // here first.
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  const auto first_pad = text.find('=');
  // Padding may only fill the last one or two places: "QQ==" passes, "Q===" starts it too early
  // and "QQ=A" goes on after it. The length is at least 4 here, so the subtraction can't wrap.
  if (first_pad != std::string_view::npos &&
      (first_pad < text.size() - 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos)) {
    return std::nullopt;
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock keeps the bytes that padding stands for as zeros.
  std::size_t size = static_cast<std::size_t>(written);
  // A 64-byte signature is 88 characters ending in "==": 66 bytes are decoded and 2 dropped.
  if (text.ends_with("==")) size -= 2;
  else if (text.ends_with('=')) size -= 1;
  out.resize(size);
  return out;
}

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Last byte first, as a little-endian number is written: bytes 01 02 .. 08 give
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, Failure> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is optional, so a bare key line parses too.
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) {
    return std::unexpected(fail(Fault::MalformedKey, "expected one key line after the comment"));
  }
  const auto bytes = base64_decode(lines.front());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which the copies below rely on.
  if (!bytes || bytes->size() != 42) {
    return std::unexpected(fail(Fault::MalformedKey, "the key line is not 42 bytes of base64"));
  }
  if (bytes->compare(0, 2, "Ed") != 0) {
    return std::unexpected(fail(Fault::MalformedKey, "the key is not an Ed25519 key"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<PublicKey, Failure> parse_encoded_public_key(std::string_view base64) {
  // Two layers of base64: the outer one wraps the whole key text, whose key line is base64 again.
  // `text` must live through the parse, which works on views into it.
  const auto text = base64_decode(base64);
  if (!text) return std::unexpected(fail(Fault::MalformedKey, "the key is not base64"));
  return parse_public_key(*text);
}

std::expected<Signature, Failure> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(fail(Fault::MalformedSignature,
                                "expected an untrusted comment, a signature, a trusted comment "
                                "and a global signature"));
  }
  const auto bytes = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!bytes || bytes->size() != 74) {
    return std::unexpected(fail(Fault::MalformedSignature, "the signature line is not 74 bytes of base64"));
  }
  Signature signature;
  // Only the case of the second letter differs: "ED" signs the BLAKE2b-512 digest of the data,
  // "Ed" the data itself.
  if (bytes->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (bytes->compare(0, 2, "Ed") != 0) {
    return std::unexpected(fail(Fault::MalformedSignature, "unknown signature algorithm"));
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  // Copied, so the result does not depend on `text` staying alive.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(fail(Fault::MalformedSignature, "the global signature is not 64 bytes of base64"));
  }
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

std::expected<void, Failure> verify(const PublicKey& key, const Signature& signature,
                                    std::span<const std::uint8_t> bytes) {
  if (auto same = check_key_id(key, signature); !same) return same;
  // The data is the message as it stands; below, its 64-byte digest takes that place.
  if (!signature.prehashed) return check_message(key, signature, bytes);
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::unexpected(fail(Fault::BadSignature, "BLAKE2b-512 is not available"));
  }
  return check_message(key, signature, digest);
}

std::expected<void, Failure> verify_file(const PublicKey& key, const Signature& signature,
                                         const std::filesystem::path& file,
                                         const std::optional<CancelFlag>& cancel) {
  if (auto same = check_key_id(key, signature); !same) return same;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fail(Fault::Read, errno_text(errno)));
  // Closes the descriptor on every return below. Error texts are built before this destructor
  // runs, so closing can't change the errno they report.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (signature.prehashed) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
      return std::unexpected(fail(Fault::BadSignature, "BLAKE2b-512 is not available"));
    }
    std::vector<std::uint8_t> block(kReadBlock);
    for (;;) {
      // Looked at before each read, including the retry after an interrupted one.
      if (cancel && cancel->is_cancelled()) return std::unexpected(fail(Fault::Cancelled, ""));
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fail(Fault::Read, errno_text(errno)));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
      return std::unexpected(fail(Fault::BadSignature, "BLAKE2b-512 failed"));
    }
    return check_message(key, signature, digest);
  }

  // Without prehashing, Ed25519 needs the whole message in one call, so the file is mapped instead
  // of read in blocks.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(fail(Fault::Read, errno_text(errno)));
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message.
  if (size == 0) return check_message(key, signature, {});
  // The last chance to cancel: the check of the mapped file runs to its end.
  if (cancel && cancel->is_cancelled()) return std::unexpected(fail(Fault::Cancelled, ""));
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::unexpected(fail(Fault::Read, errno_text(errno)));
  // The result is held in a variable so that the mapping lasts through the check and is released
  // on success and failure alike.
  auto result = check_message(key, signature,
                              std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped), size));
  ::munmap(mapped, size);
  return result;
}

}  // namespace kestrin_common::minisign
