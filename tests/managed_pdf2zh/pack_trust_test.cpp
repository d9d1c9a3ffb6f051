// Which pack archives from the user's disk the installer takes: the build's
// own pack, or one signed with the pack key; an archive that is neither is
// refused before anything is unpacked. Paths are taken as paths, whatever
// characters they hold.
#include <gtest/gtest.h>

#include "install_support.h"
#include "managed_pdf2zh/pack_trust.h"
#include "support/minisign_signer.h"

namespace kestrin_test {
namespace {

// The pack key of these tests, swapped in for the compiled-in one the way the
// test build's start-up does it, and put back afterwards.
class PackKey {
 public:
  explicit PackKey(const MinisignSigner& signer) : saved_(install::pack_public_key()) {
    install::set_pack_public_key_for_test_build(signer.encoded_public_key());
  }
  ~PackKey() { install::set_pack_public_key_for_test_build(saved_); }

 private:
  std::string saved_;
};

const MinisignSigner kPackSigner(0x31, 0x01);
const MinisignSigner kStranger(0x32, 0x02);

// A pack that differs from the built one by one added file.
fs::path changed_pack(const fs::path& dir, const std::string& name) {
  return derived_pack(dir / "work", dir / name,
                      [](const fs::path& pack) { write_file(pack / "NOTE.txt", "a local build\n"); });
}

struct Case {
  const char* name;
  // Writes the signature file beside the archive, or nothing.
  std::function<void(const fs::path& archive)> sign;
  std::optional<std::string> refusal;  // none: installs
};

class LocalPackTrust : public ::testing::TestWithParam<Case> {};

TEST_P(LocalPackTrust, SignedByThePackKeyOrRefused) {
  const Case& c = GetParam();
  PackKey key(kPackSigner);
  TempDir dir;
  const fs::path archive = changed_pack(dir.path(), "pack.tar.gz");
  c.sign(archive);
  InstallRig rig;
  Pdf2zhInstallOptions options;
  options.repair = true;
  options.pack_path = archive.string();
  auto result = rig.install(options);
  if (!c.refusal) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(fs::exists(rig.layout().pack_dir / "NOTE.txt"));
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message.starts_with(*c.refusal)) << result.error();
  // Refused before unpacking: no pack, no archive, nothing half-done.
  EXPECT_FALSE(fs::exists(rig.layout().pack_dir));
  EXPECT_FALSE(fs::exists(rig.layout().downloads_dir / "kestrin-pdf2zh-linux-x64.tar.gz"));
  EXPECT_TRUE(leftovers(rig.layout()).empty());
  EXPECT_EQ(rig.registry.snapshot().phase, install::Pdf2zhInstallPhase::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalPackTrust,
    ::testing::Values(
        Case{"SignedWithThePackKey",
             [](const fs::path& a) { write_file(a.string() + ".minisig", kPackSigner.sign_file(a)); },
             std::nullopt},
        Case{"NoSignature", [](const fs::path&) {},
             "这个 PDF 组件包不是本版本的官方组件包（SHA-256 "},
        Case{"SignedWithAnotherKey",
             [](const fs::path& a) { write_file(a.string() + ".minisig", kStranger.sign_file(a)); },
             "PDF 组件包不是用 Kestrin 的组件密钥签名的"},
        Case{"SignatureOfOtherBytes",
             [](const fs::path& a) {
               write_file(a.string() + ".minisig", kPackSigner.sign("another archive"));
             },
             "PDF 组件包的签名与内容不符"},
        Case{"GarbageSignatureFile",
             [](const fs::path& a) { write_file(a.string() + ".minisig", "not a signature\n"); },
             "PDF 组件包的签名文件无效"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(LocalPackPaths, NamesWithUrlCharactersAreTakenLiterally) {
  // The build's own pack under a name that a URL reader would cut or decode.
  TempDir dir;
  const fs::path odd = dir.path() / "my packs #1 100%" / "a?b c.tar.gz";
  fs::create_directories(odd.parent_path());
  fs::copy_file(kPackArchive, odd);
  InstallRig rig;
  Pdf2zhInstallOptions options;
  options.pack_path = odd.string();
  auto result = rig.install(options);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(rig.layout().managed_pack_ready(managed_pdf2zh::profile::current_profile()));
}

TEST(LocalPackPaths, ARelativePathIsRefused) {
  InstallRig rig;
  Pdf2zhInstallOptions options;
  options.pack_path = "packs/pack.tar.gz";
  auto result = rig.install(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "文件路径不是绝对路径: packs/pack.tar.gz");
}

}  // namespace
}  // namespace kestrin_test
