/*
 * Decides whether a copied local archive may be installed. A digest equal to the profile's is
 * enough; otherwise a signature file beside the original must verify against the built-in public
 * key. Each refusal has its own message, and no path skips both tests.
 */
#include "managed_pdf2zh/pack_trust.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include "common/minisign.h"

namespace managed_pdf2zh::install {

namespace {

namespace ms = kestrin_common::minisign;

// The pack signing key of the project; its secret half is not part of the
// sources.
constexpr const char* kPackPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjRFMjQzOUM4RjJCMTlDOApSV1RJR1N1UG5FUGla"
    "TklJRTZXS2l1S29HL1JjZFNsdmtZS2tGQ2tXZ3NteTZZaFpaRFlKNFVCSgo=";

std::string& key_storage() {
  // Built on first use and kept for the whole run. Nothing guards it with a lock, so a replacement
  // key must be set before other threads can read it.
  static std::string key = kPackPublicKey;
  return key;
}

// A signature file is four short lines; anything larger is not one.
constexpr std::uintmax_t kMaxSignatureBytes = 4096;

}  // namespace

const std::string& pack_public_key() { return key_storage(); }

void set_pack_public_key_for_test_build(std::string key) { key_storage() = std::move(key); }

std::expected<void, std::string> check_local_archive_trusted(const profile::Pdf2zhProfile& profile,
                                                             std::string_view digest,
                                                             const std::filesystem::path& archive,
                                                             const std::filesystem::path& source) {
  // An exact text comparison, so both digests must use the same letter case; sha256_file gives
  // lowercase. A profile without a digest always leads to the signature.
  if (profile.sha256 && *profile.sha256 == digest) return {};
  // The suffix is appended to the full name, so "pack.tar.gz" needs "pack.tar.gz.minisig" beside
  // it. The signature is looked for next to source, while the bytes verified below are those of
  // archive.
  const std::filesystem::path signature_path = source.string() + ".minisig";
  std::error_code ec;
  const auto size = std::filesystem::file_size(signature_path, ec);
  if (ec) {
    return std::unexpected(fmt::format(
        "这个 PDF 组件包不是本版本的官方组件包（SHA-256 {}），旁边也没有它的签名文件 {}，不能安装。",
        digest, signature_path.filename().string()));
  }
  if (size > kMaxSignatureBytes) {
    return std::unexpected(std::string("PDF 组件包的签名文件无效，不能安装。"));
  }
  std::ifstream in(signature_path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto signature = ms::parse_signature(text);
  if (!signature) return std::unexpected(std::string("PDF 组件包的签名文件无效，不能安装。"));
  const auto key = ms::parse_encoded_public_key(pack_public_key());
  if (!key) return std::unexpected(std::string("这个版本内置的 PDF 组件公钥无效。"));
  if (auto verified = ms::verify_file(*key, *signature, archive); !verified) {
    // A signature from another key is told apart from content that does not match; every other
    // fault gets the second message.
    if (verified.error().fault == ms::Fault::KeyMismatch) {
      return std::unexpected(std::string("PDF 组件包不是用 Kestrin 的组件密钥签名的，不能安装。"));
    }
    return std::unexpected(std::string("PDF 组件包的签名与内容不符，不能安装。"));
  }
  return {};
}

}  // namespace managed_pdf2zh::install
