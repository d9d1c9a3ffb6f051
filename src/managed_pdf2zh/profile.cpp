/*
 * Builds the layout pack table at compile time and picks this build's row from it on first use.
 * The download addresses are joined from string literals, and the last row takes its digest, sizes
 * and file count from pack_identity, while the other rows spell out digest and size. Both
 * accessors return references into the same static table, so callers may keep them.
 */
#include "managed_pdf2zh/profile.h"

#include <cstdlib>
#include <cstdio>

#include "common/platform.h"
#include "managed_pdf2zh/pack_identity.h"

namespace managed_pdf2zh::profile {

namespace {

// The mirror takes the whole direct URL as its path.
#define KESTRIN_PACK_RELEASE(tag, file) \
  "https://github.com/kestrin-desktop/kestrin/releases/download/" tag "/" file
// Must end in a slash and stay a literal: it is pasted directly before the release literal, with
// no comma between them, to form one string.
#define KESTRIN_PACK_MIRROR "https://dl.kestrin-mirror.net/"

// Rows are filled by position, so their values must follow the member order of Pdf2zhProfile. A
// new release tag goes into both addresses of a row, together with the digest and size of its
// archive.
constexpr std::array<Pdf2zhProfile, 3> kProfiles = {{
    {
        "macos-arm64-pdf2zh",
        "macos",
        "aarch64",
        "macos-arm64",
        "bin/pdf2zh",
        "kestrin-pdf2zh-macos-arm64.tar.gz",
        {KESTRIN_PACK_MIRROR KESTRIN_PACK_RELEASE("pdf-layout-pack-macos-arm64-v2026.07.24.1",
                                                  "kestrin-pdf2zh-macos-arm64.tar.gz"),
         KESTRIN_PACK_RELEASE("pdf-layout-pack-macos-arm64-v2026.07.24.1",
                              "kestrin-pdf2zh-macos-arm64.tar.gz")},
        "6f1c0d2b8e4a3975c1d0e9b7a6f5c4d3e2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7",
        412'354'817ULL,
        std::nullopt,
        std::nullopt,
        true,
    },
    {
        "windows-amd64-pdf2zh",
        "windows",
        "x86_64",
        "windows-amd64",
        "python/python.exe",
        "kestrin-pdf2zh-windows-amd64.zip",
        {KESTRIN_PACK_MIRROR KESTRIN_PACK_RELEASE("pdf-layout-pack-windows-x64-v2026.07.24.1",
                                                  "kestrin-pdf2zh-windows-amd64.zip"),
         KESTRIN_PACK_RELEASE("pdf-layout-pack-windows-x64-v2026.07.24.1",
                              "kestrin-pdf2zh-windows-amd64.zip")},
        "2a9e8c7b6d5f4e3a2c1b0d9f8e7a6c5b4d3f2e1a0c9b8d7f6e5a4c3b2d1f0e9a",
        498'201'664ULL,
        std::nullopt,
        std::nullopt,
        true,
    },
    {
        "linux-x64-pdf2zh",
        "linux",
        "x86_64",
        "linux-x64",
        "bin/pdf2zh",
        "kestrin-pdf2zh-linux-x64.tar.gz",
        {KESTRIN_PACK_MIRROR KESTRIN_PACK_RELEASE("pdf-layout-pack-linux-x64-v2026.07.30.1",
                                                  "kestrin-pdf2zh-linux-x64.tar.gz"),
         KESTRIN_PACK_RELEASE("pdf-layout-pack-linux-x64-v2026.07.30.1",
                              "kestrin-pdf2zh-linux-x64.tar.gz")},
        // The archive this build makes (resources/layout-pack), identified at
        // build time.
        pack_identity::kLinuxX64Sha256,
        pack_identity::kLinuxX64SizeBytes,
        pack_identity::kLinuxX64UnpackedSizeBytes,
        pack_identity::kLinuxX64FileCount,
        false,
    },
}};

#undef KESTRIN_PACK_RELEASE
#undef KESTRIN_PACK_MIRROR

}  // namespace

const std::array<Pdf2zhProfile, 3>& pdf2zh_profiles() { return kProfiles; }

const Pdf2zhProfile& current_profile() {
  // The search runs once, and later calls reuse the pointer.
  static const Pdf2zhProfile* chosen = [] {
    for (const auto& row : kProfiles) {
      // Both names must match: the Windows and Linux rows share "x86_64", so on Linux the
      // architecture alone would pick the Windows row.
      if (row.platform_os == kestrin_common::platform::kOs &&
          row.platform_arch == kestrin_common::platform::kArch) {
        // The address outlives the loop because row is a reference into kProfiles, not a copy.
        return &row;
      }
    }
    std::fprintf(stderr, "no PDF layout pack profile for this platform\n");
    // A reference cannot express "no row", so an unmatched platform ends the process.
    std::abort();
  }();
  return *chosen;
}

}  // namespace managed_pdf2zh::profile
