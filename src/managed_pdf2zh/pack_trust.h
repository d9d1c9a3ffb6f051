#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "managed_pdf2zh/profile.h"

// Whether a pack archive from the user's disk may be installed. The pack is
// code that the application runs, so an archive chosen from a file must be
// either exactly the pack this build was made with (its SHA-256 equals the
// profile's) or signed with the pack key: a minisign signature file named
// after the archive with ".minisig" appended, beside it, checked over the
// bytes that will be unpacked. Anything else is refused.
namespace managed_pdf2zh::install {

// The minisign public key pack archives from outside the build may be signed
// with (base64 of the key file's text), compiled in.
const std::string& pack_public_key();

// For the executable the tests build, never the shipped one: replaces the pack
// key. Call before any other thread starts.
void set_pack_public_key_for_test_build(std::string key);

// `archive` holds the bytes to unpack (already copied), `digest` their
// SHA-256, and `source` the path the user chose (where the signature file is
// looked for). The message is the user's.
std::expected<void, std::string> check_local_archive_trusted(const profile::Pdf2zhProfile& profile,
                                                             std::string_view digest,
                                                             const std::filesystem::path& archive,
                                                             const std::filesystem::path& source);

}  // namespace managed_pdf2zh::install
