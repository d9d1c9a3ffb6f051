/*
 * Decides whether a PDF engine fits this application by holding what it claims against one
 * built-in requirement. Claims come from a manifest file in a pack directory, from a running
 * worker's JSON report, or from values the caller already holds, and validate_claim judges them by
 * the same rules. A worker may also answer in an older fixed form, which has its own checks and is
 * tried only when the newer form cannot be read and the caller allows it. The requirement is
 * parsed anew for each check. Failures come back as messages, except a broken built-in
 * requirement, which ends the process.
 */
#include "managed_pdf2zh/capabilities.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <type_traits>

#include <fmt/core.h>

#include "common/strict_json.h"
#include "common/text.h"

namespace managed_pdf2zh::capabilities {

namespace sj = kestrin_common::strict_json;

namespace {

// The requirement as the application carries it (224 bytes).
constexpr std::string_view kRequiredText = R"({
  "schemaVersion": 1,
  "engineContractVersion": 2,
  "engineRevision": 1,
  "capabilities": [
    "authoritative-render-slots",
    "durable-layout-cache",
    "partial-page-accounting",
    "reusable-prepared-run"
  ]
}
)";

constexpr std::string_view kCapabilitiesFile = "engine-capabilities.json";
// Compared as a whole string, so another version in the older form is refused, even a later one.
constexpr std::string_view kLegacyEngineVersion = "kestrin-pdf-engine-v2.1";
constexpr std::string_view kNoCompatibleReport = "运行中的 PDF engine 未报告兼容能力";

// The report of a current worker.
struct WorkerEngineCapabilities {
  // Must equal the required contract version, whereas engine_revision below is a minimum.
  std::uint32_t contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;
};

// The older fixed report; only from a trusted legacy pack.
struct TrustedLegacyWorkerEngineCapabilities {
  std::string engine_version;
  std::uint32_t contract_version = 0;
  bool supports_prepare_window = false;
  bool supports_unit_collection = false;
  bool supports_page_rendering = false;
  bool supports_single_page_artifacts = false;
  // Only the number of timings is kept, since the check asks merely whether there are any.
  std::size_t timing_count = 0;
};

// Turns an absent list into an empty one, but still passes on the error of a malformed list. A
// worker that reports no words is then told by validate_claim which ones are missing, instead of
// being called unreadable.
std::expected<std::vector<std::string>, std::string> strings_or_empty(const sj::ObjectReader& r,
                                                                      std::size_t i) {
  auto list = r.optional_strings(i);
  if (!list) return std::unexpected(list.error());
  return list->value_or(std::vector<std::string>{});
}

}  // namespace

// Serves both the built-in requirement and a pack's manifest, so a change to the accepted keys
// affects both. The numbers in the reads are positions in kKeys.
std::expected<Pdf2zhEngineCapabilities, std::string> read_record(
    const sj::Value& value, const sj::Source& source, std::type_identity<Pdf2zhEngineCapabilities>) {
  static constexpr std::string_view kKeys[] = {"schemaVersion", "engineContractVersion",
                                               "engineRevision", "capabilities"};
  auto r = sj::ObjectReader::open(value, "struct Pdf2zhEngineCapabilities", kKeys, source);
  if (!r) return std::unexpected(r.error());
  Pdf2zhEngineCapabilities out;
  auto schema = r->u32(0);
  if (!schema) return std::unexpected(schema.error());
  auto contract = r->u32(1);
  if (!contract) return std::unexpected(contract.error());
  auto revision = r->u32(2);
  if (!revision) return std::unexpected(revision.error());
  // Required here, unlike in the worker's report: a manifest without the list does not parse at
  // all.
  auto words = r->list<std::string>(3, /*required=*/true);
  if (!words) return std::unexpected(words.error());
  out.schema_version = *schema;
  out.engine_contract_version = *contract;
  out.engine_revision = *revision;
  out.capabilities = std::move(*words);
  return out;
}

namespace {

// Has no schema version to read. An older report lacks "engineRevision", so it fails here, which
// is what lets the caller go on to the older form.
std::expected<WorkerEngineCapabilities, std::string> read_worker_report(const sj::Value& value) {
  static constexpr std::string_view kKeys[] = {"contractVersion", "engineRevision",
                                               "capabilities"};
  const sj::Source source;
  auto r = sj::ObjectReader::open(value, "struct WorkerEngineCapabilities", kKeys, source);
  if (!r) return std::unexpected(r.error());
  auto contract = r->u32(0);
  if (!contract) return std::unexpected(contract.error());
  auto revision = r->u32(1);
  if (!revision) return std::unexpected(revision.error());
  auto words = strings_or_empty(*r, 2);
  if (!words) return std::unexpected(words.error());
  return WorkerEngineCapabilities{*contract, *revision, std::move(*words)};
}

std::expected<TrustedLegacyWorkerEngineCapabilities, std::string> read_legacy_report(
    const sj::Value& value) {
  static constexpr std::string_view kKeys[] = {
      "engineVersion",         "contractVersion",       "supportsPrepareWindow",
      "supportsUnitCollection", "supportsPageRendering", "supportsSinglePageArtifacts",
      "timingsMs"};
  const sj::Source source;
  auto r = sj::ObjectReader::open(value, "struct TrustedLegacyWorkerEngineCapabilities", kKeys,
                                  source);
  if (!r) return std::unexpected(r.error());
  // This form is closed: a key outside the seven makes it unreadable.
  for (const auto& member : value.members) {
    bool known = false;
    for (auto key : kKeys) known = known || member.key == key;
    if (!known) return std::unexpected(fmt::format("unknown field `{}`", member.key));
  }
  TrustedLegacyWorkerEngineCapabilities out;
  auto version = r->string(0);
  if (!version) return std::unexpected(version.error());
  auto contract = r->u32(1);
  if (!contract) return std::unexpected(contract.error());
  // The pointers follow the order of kKeys from position 2 on: i = 0 reads "supportsPrepareWindow"
  // into the first flag, i = 3 reads position 5 into the last. Both orders must change together.
  bool* flags[] = {&out.supports_prepare_window, &out.supports_unit_collection,
                   &out.supports_page_rendering, &out.supports_single_page_artifacts};
  for (std::size_t i = 0; i < 4; ++i) {
    auto flag = r->boolean(2 + i);
    if (!flag) return std::unexpected(flag.error());
    *flags[i] = *flag;
  }
  // Taken as a raw value because the names of the timings are not fixed. Each one must still read
  // as an unsigned integer, so a single negative or textual timing spoils the report.
  const sj::Value* timings = r->find(6);
  if (timings == nullptr) return std::unexpected(r->missing(6));
  if (!timings->is_object()) return std::unexpected("invalid type for `timingsMs`");
  for (const auto& member : timings->members) {
    auto ms = sj::read_u64(member.value, source);
    if (!ms) return std::unexpected(ms.error());
  }
  out.engine_version = std::move(*version);
  out.contract_version = *contract;
  out.timing_count = timings->members.size();
  return out;
}

}  // namespace

// The text is compiled into the program, so a parse failure is a build mistake that no caller
// could handle; hence the abort instead of an error.
Pdf2zhEngineCapabilities required_engine_capabilities() {
  auto parsed = sj::read_text<Pdf2zhEngineCapabilities>(kRequiredText);
  if (!parsed) {
    std::fprintf(stderr, "bundled PDF engine capability manifest must be valid\n");
    std::abort();
  }
  return std::move(*parsed);
}

// Checks run from the outermost version inward and stop at the first mismatch, so the message
// names the first cause. Against the built-in requirement of schema 1, contract 2, revision 1, a
// claim of 1, 2, 3 passes the version checks, while 1, 3, 3 fails on the contract.
std::expected<void, std::string> validate_claim(std::uint32_t schema_version,
                                                std::uint32_t contract_version,
                                                std::uint32_t engine_revision,
                                                const std::vector<std::string>& words,
                                                const Pdf2zhEngineCapabilities& required) {
  if (schema_version != required.schema_version) {
    return std::unexpected(fmt::format("组件能力清单版本不受支持（需要 {}，当前为 {}）",
                                       required.schema_version, schema_version));
  }
  if (contract_version != required.engine_contract_version) {
    return std::unexpected(fmt::format("PDF engine contract 不兼容（需要 {}，当前为 {}）",
                                       required.engine_contract_version, contract_version));
  }
  // A newer revision is accepted, and only a lower one is refused, in contrast to the exact
  // matches above.
  if (engine_revision < required.engine_revision) {
    return std::unexpected(fmt::format("PDF engine revision 过旧（需要至少 {}，当前为 {}）",
                                       required.engine_revision, engine_revision));
  }
  // Collects the absent words before failing, so that one message lists them all. A claim of just
  // "durable-layout-cache" and "reusable-prepared-run" reports "authoritative-render-slots,
  // partial-page-accounting". Extra words in the claim are ignored, as are order and repeats.
  std::string missing;
  for (const auto& word : required.capabilities) {
    bool present = false;
    for (const auto& claimed : words) present = present || claimed == word;
    if (!present) {
      if (!missing.empty()) missing += ", ";
      missing += word;
    }
  }
  if (!missing.empty()) return std::unexpected(fmt::format("组件缺少必要能力: {}", missing));
  return {};
}

// Returns the pack's own claim, not the requirement, so the caller may see a higher revision or
// more words than were asked for.
std::expected<Pdf2zhEngineCapabilities, std::string> read_pack_engine_capabilities(
    const std::filesystem::path& pack_dir) {
  const auto path = pack_dir / kCapabilitiesFile;
  std::string text;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
      return std::unexpected(fmt::format("组件缺少 {}，它可能是旧版组件", kCapabilitiesFile));
    }
    char buffer[8192];
    std::size_t n = 0;
    bool failed = false;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    // The error flag has to be read before fclose, after which the stream may no longer be used.
    // fread returning 0 does not by itself tell the end of the file from a failed read.
    failed = std::ferror(file) != 0;
    std::fclose(file);
    // A failed read or invalid UTF-8 gives the same message as a missing file; only text that gets
    // past this point can yield the parse error below.
    if (failed || !kestrin_common::text::is_valid_utf8(text)) {
      return std::unexpected(fmt::format("组件缺少 {}，它可能是旧版组件", kCapabilitiesFile));
    }
  }
  auto claim = sj::read_text<Pdf2zhEngineCapabilities>(text);
  if (!claim) return std::unexpected(fmt::format("组件能力清单无法解析: {}", claim.error()));
  auto valid = validate_claim(claim->schema_version, claim->engine_contract_version,
                              claim->engine_revision, claim->capabilities,
                              required_engine_capabilities());
  if (!valid) return std::unexpected(valid.error());
  return std::move(*claim);
}

std::expected<void, std::string> validate_worker_capabilities(const nlohmann::json& reported,
                                                              bool trust_legacy) {
  const auto required = required_engine_capabilities();
  const auto tree = sj::from_json_checked(reported);
  if (tree) {
    // Once the newer form can be read, its verdict is final. A report with the wrong contract is
    // refused here and the older form is not tried, whatever trust_legacy says.
    if (auto report = read_worker_report(*tree)) {
      // The report has no schema version, so the required one is passed for both sides and that
      // check holds by construction.
      return validate_claim(required.schema_version, report->contract_version,
                            report->engine_revision, report->capabilities, required);
    }
  }
  if (!trust_legacy || !tree) return std::unexpected(std::string(kNoCompatibleReport));
  auto legacy = read_legacy_report(*tree);
  if (!legacy) return std::unexpected(std::string(kNoCompatibleReport));
  if (legacy->engine_version != kLegacyEngineVersion) {
    return std::unexpected(fmt::format("PDF engine 版本不兼容（需要 {}，当前为 {}）",
                                       kLegacyEngineVersion, legacy->engine_version));
  }
  if (legacy->contract_version != required.engine_contract_version) {
    return std::unexpected(fmt::format("PDF engine contract 不兼容（需要 {}，当前为 {}）",
                                       required.engine_contract_version,
                                       legacy->contract_version));
  }
  // The older form has no capability words; these four flags take their place, and all of them
  // must be true.
  if (!legacy->supports_prepare_window || !legacy->supports_unit_collection ||
      !legacy->supports_page_rendering || !legacy->supports_single_page_artifacts) {
    return std::unexpected("旧版 PDF engine 未报告完整的 v2 功能支持");
  }
  if (legacy->timing_count == 0) return std::unexpected("旧版 PDF engine 未报告预热计时");
  return {};
}

// For values that may be unset. An unset number counts as 0, which the built-in requirement of 1,
// 2 and 1 refuses: without a schema version the message states that 1 is needed and 0 was found.
std::expected<void, std::string> validate_installed_capabilities(
    std::optional<std::uint32_t> schema_version, std::optional<std::uint32_t> contract_version,
    std::optional<std::uint32_t> engine_revision, const std::vector<std::string>& words) {
  return validate_claim(schema_version.value_or(0), contract_version.value_or(0),
                        engine_revision.value_or(0), words, required_engine_capabilities());
}

}  // namespace managed_pdf2zh::capabilities
