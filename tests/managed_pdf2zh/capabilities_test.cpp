/*
 * Tests the decisions on whether a PDF engine pack, or a worker that is already running, can be
 * used. A worker's report, the pack's capability file and the pack's install record are each fed
 * in as JSON, and the outcome is compared as "ok" or as the exact error text. Most of the cases
 * start from a valid value and alter one thing, so a different message means that the checks
 * changed their order or their rule. The last tests cover older packs that carry no capability
 * file and are accepted only when they match a profile's archive.
 */
#include <gtest/gtest.h>

#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install.h"
#include "pdf2zh_fixture.h"
#include "support/scoped_env.h"

namespace {

using namespace kestrin_test;
namespace caps = managed_pdf2zh::capabilities;
namespace layout = managed_pdf2zh::layout;

// The order matters: the lists are compared element by element, and the error messages name absent
// words in this same order.
const std::vector<std::string> kAllWords = {"authoritative-render-slots", "durable-layout-cache",
                                            "partial-page-accounting", "reusable-prepared-run"};

// Turns success into "ok" so that one string comparison covers both outcomes and a mismatch prints
// the real message.
std::string worker_verdict(const Json& report, bool trust_legacy) {
  auto verdict = caps::validate_worker_capabilities(report, trust_legacy);
  return verdict ? std::string("ok") : verdict.error();
}

TEST(EngineCapabilities, RequirementIsTheFourWordsOfContractTwo) {
  const auto required = caps::required_engine_capabilities();
  EXPECT_EQ(required.schema_version, 1u);
  EXPECT_EQ(required.engine_contract_version, 2u);
  EXPECT_EQ(required.engine_revision, 1u);
  EXPECT_EQ(required.capabilities, kAllWords);
}

TEST(EngineCapabilities, WorkerReports) {
  // The older report form, with exactly these seven keys and neither a revision nor a word list.
  // It is accepted only when the caller trusts it, and even then each value is still examined.
  const Json legacy = {{"engineVersion", "kestrin-pdf-engine-v2.1"},
                       {"contractVersion", 2},
                       {"supportsPrepareWindow", true},
                       {"supportsUnitCollection", true},
                       {"supportsPageRendering", true},
                       {"supportsSinglePageArtifacts", true},
                       {"timingsMs", {{"warmup", 5}}}};
  // base is taken by value, so each row gets its own altered copy and the shared report stays as
  // it is.
  auto with = [](Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  const Json current = {{"contractVersion", 2}, {"engineRevision", 1}, {"capabilities", kAllWords}};
  struct Row {
    const char* name;
    Json report;
    bool trust;
    std::string verdict;
  };
  // A report with a revision is judged by contract, then revision, then words, and an absent word
  // list counts as empty. A report without one must have the exact older form and the caller's
  // trust; an eighth key is enough to lose that, and gives the same message as no trust at all. An
  // empty timingsMs keeps the form, so it gets its own message. Contract -2 counts as not
  // reported, whereas 3 is reported but incompatible.
  const std::vector<Row> rows = {
      {"current", current, false, "ok"},
      {"extra keys and words", with(with(current, "capabilities", Json::array({"x", "reusable-prepared-run", "durable-layout-cache", "partial-page-accounting", "authoritative-render-slots", "x"})), "linuxCpuSession", {{"a", 1}}), false, "ok"},
      {"newer revision", with(current, "engineRevision", 7), false, "ok"},
      {"no words", Json{{"contractVersion", 2}, {"engineRevision", 1}}, false,
       "组件缺少必要能力: authoritative-render-slots, durable-layout-cache, "
       "partial-page-accounting, reusable-prepared-run"},
      {"two words missing",
       with(current, "capabilities", Json::array({"authoritative-render-slots", "partial-page-accounting"})),
       false, "组件缺少必要能力: durable-layout-cache, reusable-prepared-run"},
      {"words are case-sensitive",
       with(current, "capabilities", Json::array({"Authoritative-Render-Slots", "durable-layout-cache", "partial-page-accounting", "reusable-prepared-run"})),
       false, "组件缺少必要能力: authoritative-render-slots"},
      {"contract 3", with(current, "contractVersion", 3), false,
       "PDF engine contract 不兼容（需要 2，当前为 3）"},
      {"revision 0", with(current, "engineRevision", 0), false,
       "PDF engine revision 过旧（需要至少 1，当前为 0）"},
      {"no revision, untrusted", Json{{"contractVersion", 2}}, false,
       "运行中的 PDF engine 未报告兼容能力"},
      {"no revision, trusted", Json{{"contractVersion", 2}}, true,
       "运行中的 PDF engine 未报告兼容能力"},
      {"negative contract", with(current, "contractVersion", -2), false,
       "运行中的 PDF engine 未报告兼容能力"},
      {"legacy untrusted", legacy, false, "运行中的 PDF engine 未报告兼容能力"},
      {"legacy trusted", legacy, true, "ok"},
      {"legacy with an eighth key", with(legacy, "linuxCpuSession", Json::object()), true,
       "运行中的 PDF engine 未报告兼容能力"},
      {"legacy without timings", with(legacy, "timingsMs", Json::object()), true,
       "旧版 PDF engine 未报告预热计时"},
      {"legacy without rendering", with(legacy, "supportsPageRendering", false), true,
       "旧版 PDF engine 未报告完整的 v2 功能支持"},
      {"legacy of another version", with(legacy, "engineVersion", "v1"), true,
       "PDF engine 版本不兼容（需要 kestrin-pdf-engine-v2.1，当前为 v1）"},
      {"legacy of contract 1", with(legacy, "contractVersion", 1), true,
       "PDF engine contract 不兼容（需要 2，当前为 1）"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(worker_verdict(row.report, row.trust), row.verdict) << row.name;
  }
}

TEST(EngineCapabilities, PackCapabilityFile) {
  TempDir pack;
  // Reads the folder afresh on each call, so the same lambda follows the file through the rewrites
  // below.
  auto verdict = [&] {
    auto read = caps::read_pack_engine_capabilities(pack.path());
    return read ? std::string("ok") : read.error();
  };
  EXPECT_EQ(verdict(), "组件缺少 engine-capabilities.json，它可能是旧版组件");
  const auto file = pack.path() / "engine-capabilities.json";
  // The word list is empty too, but the schema version is judged first and is the only thing
  // reported.
  write_file(file, R"({"schemaVersion":2,"engineContractVersion":2,"engineRevision":1,"capabilities":[]})");
  EXPECT_EQ(verdict(), "组件能力清单版本不受支持（需要 1，当前为 2）");
  write_file(file, R"({"schemaVersion":1,"engineRevision":1,"capabilities":[]})");
  // rfind with position 0 is a prefix test; whatever the parser adds after the field name is left
  // open.
  EXPECT_EQ(verdict().rfind("组件能力清单无法解析: missing field `engineContractVersion`", 0), 0u)
      << verdict();
  // The byte 0xff cannot occur in UTF-8. Such a file gives the same message as an absent one, not
  // a parse error.
  write_file(file, std::string("{\"schemaVersion\":1,\xff}"));
  EXPECT_EQ(verdict(), "组件缺少 engine-capabilities.json，它可能是旧版组件");
  // The pack's own file, as the build ships it.
  fs::copy_file(fs::path(KESTRIN_TEST_DATA) / "../../resources/layout-pack/engine-capabilities.json",
                file, fs::copy_options::overwrite_existing);
  EXPECT_EQ(verdict(), "ok");
}

TEST(EngineCapabilities, StagedPackWithoutTheFile) {
  TempDir pack;
  const auto& rows = managed_pdf2zh::profile::pdf2zh_profiles();
  // The tests depend on the order of the profile table: macOS at index 0 and Linux at index 2.
  // Both must state a digest and a size, since these are dereferenced below.
  const auto& mac = rows[0];
  const auto& linux = rows[2];
  using managed_pdf2zh::install::resolve_pack_engine_capabilities;
  const std::string missing = "组件缺少 engine-capabilities.json，它可能是旧版组件";
  // The macOS profile trusts its own exact archive.
  auto trusted = resolve_pack_engine_capabilities(pack.path(), mac, false, *mac.sha256, *mac.size_bytes);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(trusted->capabilities, kAllWords);
  // Each of these calls spoils one condition: the flag, the size, or the profile. The Linux
  // archive is refused even with its own exact digest and size.
  EXPECT_EQ(resolve_pack_engine_capabilities(pack.path(), mac, true, *mac.sha256, *mac.size_bytes).error(), missing);
  EXPECT_EQ(resolve_pack_engine_capabilities(pack.path(), mac, false, *mac.sha256, 1).error(), missing);
  EXPECT_EQ(resolve_pack_engine_capabilities(pack.path(), linux, false, *linux.sha256, *linux.size_bytes).error(), missing);
  // A file that is there but wrong is refused for its own reason.
  write_file(pack.path() / "engine-capabilities.json", "[]");
  // The arguments are those of the trusted call above, so the trust replaces only an absent file
  // and does not excuse a bad one. "[]" is valid JSON but not an object.
  auto refused = resolve_pack_engine_capabilities(pack.path(), mac, false, *mac.sha256, *mac.size_bytes);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("组件能力清单无法解析: ", 0), 0u);
}

TEST(PackManifest, CompatibilityWithTheProfile) {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  using Manifest = managed_pdf2zh::install::Pdf2zhPackManifest;
  struct Row {
    const char* name;
    // Applied to a manifest that matches the current profile, so the row's verdict is due to this
    // change and the URL alone.
    std::function<void(Manifest&)> change;
    const char* custom_url;  // KESTRIN_PDF2ZH_PACK_URL, or nullptr
    std::string verdict;
  };
  // A custom pack is not held to the profile's size and file count, so 7 bytes and 3 files pass,
  // but its digest must be 64 lower-case hex digits: 64 times 'B' and 63 times 'b' both fail. A
  // custom URL in the environment makes the pack custom even if the record does not say so. A URL
  // of blanks does not, so there a well-formed digest is still compared with the profile's. Schema
  // 1 may leave the unpacked size and file count at zero.
  const std::vector<Row> rows = {
      {"as installed", [](Manifest&) {}, nullptr, "ok"},
      {"schema 1 without sizes",
       [](Manifest& m) { m.schema_version = 1; m.unpacked_size_bytes = 0; m.file_count = 0; },
       nullptr, "ok"},
      {"other size", [](Manifest& m) { m.size_bytes = 1; }, nullptr, "组件大小与当前 profile 不匹配"},
      {"no size", [](Manifest& m) { m.size_bytes.reset(); }, nullptr, "组件大小与当前 profile 不匹配"},
      {"other file count", [](Manifest& m) { m.file_count += 1; }, nullptr,
       "组件文件数与当前 profile 不匹配"},
      {"custom with its own digest",
       [](Manifest& m) { m.custom_pack = true; m.sha256 = std::string(64, 'b'); m.size_bytes = 7; m.file_count = 3; },
       nullptr, "ok"},
      {"custom with an upper-case digest",
       [](Manifest& m) { m.custom_pack = true; m.sha256 = std::string(64, 'B'); }, nullptr,
       "自定义组件安装记录缺少有效 SHA-256"},
      {"custom by the environment", [](Manifest& m) { m.sha256 = std::string(63, 'b'); }, "file:///p.tar.gz",
       "自定义组件安装记录缺少有效 SHA-256"},
      {"blank custom URL changes nothing", [](Manifest& m) { m.sha256 = std::string(64, 'b'); }, "   ",
       "组件 SHA-256 与当前 profile 不匹配"},
      {"no engine values",
       [](Manifest& m) { m.engine_capability_schema_version = 0; m.engine_contract_version = 0; m.engine_revision = 0; },
       nullptr, "组件能力清单版本不受支持（需要 1，当前为 0）"},
  };
  for (const auto& row : rows) {
    TempDir dir;
    // Set anew for each row and undone at the end of the pass, so one row's URL cannot reach the
    // next.
    ScopedEnv url("KESTRIN_PDF2ZH_PACK_URL",
                  row.custom_url ? std::optional<std::string>(row.custom_url) : std::nullopt);
    const auto l = layout::Pdf2zhLayout::resolve(dir.path(), profile);
    auto m = profile_manifest();
    row.change(m);
    write_manifest(l, m);
    auto verdict = l.pack_manifest_compatibility(profile);
    EXPECT_EQ(verdict ? std::string("ok") : verdict.error(), row.verdict) << row.name;
  }
  // A schema 2 record must carry the unpacked size and the file count.
  for (const auto& [key, verdict] : {std::pair{"unpackedSizeBytes", "组件安装记录缺少解压体积"},
                                     std::pair{"fileCount", "组件安装记录缺少文件数"}}) {
    TempDir dir;
    const auto l = layout::Pdf2zhLayout::resolve(dir.path(), profile);
    // The key is erased from the written JSON, which gives a schema 2 record that really lacks it.
    // The same gap is accepted under schema 1, as a row above shows.
    Json text = Json::parse(managed_pdf2zh::install::manifest_text(profile_manifest()));
    text.erase(key);
    write_file(l.manifest_path, text.dump(2));
    EXPECT_EQ(l.pack_manifest_compatibility(profile).error(), verdict);
  }
  // A fresh folder, because the absent record and the unreadable one must give different messages.
  TempDir dir;
  const auto l = layout::Pdf2zhLayout::resolve(dir.path(), profile);
  EXPECT_EQ(l.pack_manifest_compatibility(profile).error(), "组件缺少安装记录");
  write_file(l.manifest_path, "{\"sizeBytes\": \"1\"}");
  EXPECT_EQ(l.pack_manifest_compatibility(profile).error(), "组件安装记录无法解析");
}

TEST(PackManifest, ReadingDefaultsNullsAndWrongTypes) {
  // An empty object is a readable record: reading fills in defaults, and judging them is left to
  // the compatibility check.
  auto empty = layout::parse_pack_manifest("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->schema_version, 0u);
  EXPECT_TRUE(empty->profile_id.empty());
  EXPECT_FALSE(empty->size_bytes.has_value());
  EXPECT_FALSE(empty->custom_pack);
  EXPECT_TRUE(empty->capabilities.empty());

  // null is read like an absent key, also for a plain number such as engineRevision.
  auto nulls = layout::parse_pack_manifest(R"({"sizeBytes":null,"sha256":null,"engineRevision":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->size_bytes.has_value());
  EXPECT_FALSE(layout::parse_pack_manifest(R"({"sizeBytes":"12"})").has_value());
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold. It has to be refused,
  // since cutting it down would give 0.
  EXPECT_FALSE(layout::parse_pack_manifest(R"({"engineRevision":4294967296})").has_value());

  // What the installer writes reads back key by key; the four install-only
  // keys are ignored.
  auto written = profile_manifest();
  written.custom_pack = true;
  const std::string text = managed_pdf2zh::install::manifest_text(written);
  // Pins the layout of the file as well: two-space indentation and no newline at the end.
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"profileId\": \"linux-x64-pdf2zh\",\n"), std::string::npos) << text;
  auto read = layout::parse_pack_manifest(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->schema_version, 2u);
  EXPECT_EQ(read->sha256, written.sha256);
  EXPECT_EQ(read->size_bytes, written.size_bytes);
  EXPECT_EQ(read->unpacked_size_bytes, written.unpacked_size_bytes);
  EXPECT_EQ(read->file_count, written.file_count);
  EXPECT_EQ(read->engine_contract_version, 2u);
  EXPECT_EQ(read->capabilities, kAllWords);
  EXPECT_TRUE(read->custom_pack);
}

TEST(PackManifest, LegacyTrustNeedsTheProfilesExactArchive) {
  TempDir dir;
  const auto& mac = managed_pdf2zh::profile::pdf2zh_profiles()[0];
  const auto l = layout::Pdf2zhLayout::resolve(dir.path(), mac);
  // The fixture's manifest describes the Linux profile, so every field that identifies the archive
  // is replaced with the macOS values.
  auto m = profile_manifest();
  m.profile_id = std::string(mac.id);
  m.pack_filename = std::string(mac.pack_filename);
  m.sha256 = std::string(*mac.sha256);
  m.size_bytes = mac.size_bytes;
  m.schema_version = 1;
  write_manifest(l, m);
  EXPECT_TRUE(l.trusted_legacy_worker_capabilities(mac));
  {
    // The record on disk is unchanged; the custom URL alone withdraws the trust. The block ends
    // the setting before the next check, which would otherwise be false for this reason.
    ScopedEnv url("KESTRIN_PDF2ZH_PACK_URL", "https://example.invalid/p.tar.gz");
    EXPECT_FALSE(l.trusted_legacy_worker_capabilities(mac));
  }
  // The presence of the file is enough, even with nothing useful in it: a pack that has one is no
  // longer treated as legacy.
  write_file(l.pack_dir / "engine-capabilities.json", "{}");
  EXPECT_FALSE(l.trusted_legacy_worker_capabilities(mac));
  // The Linux profile never trusts legacy reports.
  const auto& linux = managed_pdf2zh::profile::current_profile();
  // Uses a pack installed for the Linux profile itself, so the refusal is not due to a record that
  // belongs to another profile.
  RecordedApp app;
  EXPECT_FALSE(install_built_pack(app.local_data_dir()).trusted_legacy_worker_capabilities(linux));
}

}  // namespace
