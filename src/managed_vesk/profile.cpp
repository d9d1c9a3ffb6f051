/*
 * Keeps the six-row table kProfiles and the lookups over it, which hand out pointers and spans
 * into the table instead of copies. Rows hold only views, so the URL arrays and digests named
 * above the table are storage that must live as long as it does. A command's id passes through
 * resolve_command_profile to resolve_command_profile_for, which finds the row with profile_by_id
 * and then tests its enabled flag and platform; candidate_profiles applies the same two tests to
 * the whole table. summary_of turns a row into owned strings. The one writer,
 * replace_model_source_for_test_build, edits a row in place, so pointers handed out earlier stay
 * valid and show the new values.
 */
#include "managed_vesk/profile.h"

#include <array>
#include <vector>

#include <fmt/core.h>

#include "common/platform.h"
#include "common/text.h"

namespace managed_vesk {

namespace {

using namespace std::string_view_literals;

// The sv suffix decides the element type: with it the array is deduced as std::string_view and
// converts to the span a row stores; plain literals would give an array of const char*, which does
// not. The order here is the order summary_of copies into supportedDirections.
constexpr std::array kDirections = {"en-zh"sv, "zh-en"sv};
// An empty list leaves nothing to deduce the element type from, so it is spelled out. Rows without
// runtime pack downloads point here and get a span of size 0.
constexpr std::array<std::string_view, 0> kNoUrls = {};

// Download locations. The hosts are the project's own distribution points; the
// table fixes only their number, order and form (HTTPS, file name last).
constexpr std::array kMlxModelUrls = {
    "https://hub-mirror.vesk-models.example/vesk/vesk7-0.4b-mlx-6bit/resolve/main/"
    "vesk7-0.4B-g1d-translate-20260607-ctx4096-mlx-6bit.zip"sv,
    "https://hub.vesk-models.example/vesk/vesk7-0.4b-mlx-6bit/resolve/main/"
    "vesk7-0.4B-g1d-translate-20260607-ctx4096-mlx-6bit.zip"sv,
};
// Adjacent literals join into one URL, and the comma after the sv suffix ends the element: the
// four literals here make two URLs. Losing a comma would silently join two URLs into one element.
// Only the disabled macos-arm64-webvesk row uses this list.
constexpr std::array kWebveskModelUrls = {
    "https://hub-mirror.vesk-models.example/vesk/vesk-translate-1.5b-nf4/resolve/main/"
    "VESK_v7_G1c_1.5B_Translate_ctx4096_20260118-nf4.prefab"sv,
    "https://hub.vesk-models.example/vesk/vesk-translate-1.5b-nf4/resolve/main/"
    "VESK_v7_G1c_1.5B_Translate_ctx4096_20260118-nf4.prefab"sv,
};
// Used by both llama.cpp rows, Windows and Linux. A row has one digest and one size for its whole
// list, so each location must serve the same bytes; a new model file means changing the list, the
// digest and both rows' name and size together.
constexpr std::array kGgufModelUrls = {
    "https://models-two.vesk.example/vesk/vesk7-g1d-0.4b-translate-gguf/files/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf"sv,
    "https://accel.vesk-mirror.example/vesk/vesk7-g1d-0.4b-translate-gguf/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf?download=true"sv,
    "https://hub-mirror.vesk-models.example/vesk/vesk7-g1d-0.4b-translate-gguf/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf?download=true"sv,
    "https://hub.vesk-models.example/vesk/vesk7-g1d-0.4b-translate-gguf/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf"sv,
};
// The same three locations as kLinuxPthUrls, with the first two swapped. Both lists stand for one
// file, so a location or file name changed here has to change there too.
constexpr std::array kWindowsPthUrls = {
    "https://models-two.vesk.example/vesk/vesk7-0.4b-translate-pth/files/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
    "https://hub-mirror.vesk-models.example/vesk/vesk7-0.4b-translate-pth/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
    "https://hub.vesk-models.example/vesk/vesk7-0.4b-translate-pth/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
};
constexpr std::array kLinuxPthUrls = {
    "https://hub-mirror.vesk-models.example/vesk/vesk7-0.4b-translate-pth/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
    "https://models-two.vesk.example/vesk/vesk7-0.4b-translate-pth/files/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
    "https://hub.vesk-models.example/vesk/vesk7-0.4b-translate-pth/resolve/main/"
    "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth"sv,
};
// The first entry is a proxy prefix followed by the complete second URL, so the file's path
// appears twice and both copies must change together. The last path component equals the row's
// runtimePackFilename.
constexpr std::array kWindowsLlamaPackUrls = {
    "https://dl-proxy.vesk.example/https://releases.vesk-code.example/vesk/runtimes/releases/"
    "download/b9775/llama-b9775-bin-win-vulkan-x64.zip"sv,
    "https://releases.vesk-code.example/vesk/runtimes/releases/download/b9775/"
    "llama-b9775-bin-win-vulkan-x64.zip"sv,
};
constexpr std::array kWindowsLightningPackUrls = {
    "https://dl-proxy.vesk.example/https://releases.vesk-code.example/vesk/runtimes/releases/"
    "download/lightning-v1.0.2/VESK_lightning_CUDA_sm75+_Win_MSVC_V1.0.2_kestrin-loopback.zip"sv,
    "https://releases.vesk-code.example/vesk/runtimes/releases/download/lightning-v1.0.2/"
    "VESK_lightning_CUDA_sm75+_Win_MSVC_V1.0.2_kestrin-loopback.zip"sv,
};
// The Linux pack is a separate build from the Windows one, with its own version, size and digest.
// Moving to another pack means updating this list together with runtimePackId,
// runtimePackFilename, runtimePackSizeBytes and runtimePackSha256 of the Linux Lightning row.
constexpr std::array kLinuxLightningPackUrls = {
    "https://dl-proxy.vesk.example/https://releases.vesk-code.example/vesk/runtimes/releases/"
    "download/lightning-v1.0.3/VESK_lightning_CUDA_sm75+_Linux_GCC15_V1.0.3.zip"sv,
    "https://releases.vesk-code.example/vesk/runtimes/releases/download/lightning-v1.0.3/"
    "VESK_lightning_CUDA_sm75+_Linux_GCC15_V1.0.3.zip"sv,
};

constexpr std::string_view kMlxModelSha =
    "e626e7aafae21753f5873582a19cd7f48a3779359b465db9f9fb81f89460f43a";
constexpr std::string_view kWebveskModelSha =
    "c08ac20bd1934aec65e6b7f57e727e797b2a0d6de314a8195273eb862d8eb267";
// Shared by the two llama.cpp rows, which also repeat the same modelFilename and the size
// 501498208. The size is written out in each row, so it does not follow a change made here.
constexpr std::string_view kGgufModelSha =
    "834ff84427dde9e7155fb7a81255409260a38201b5e10dbac7c32e1fa926cfb5";
// Shared by the Windows and Linux Lightning rows. Their modelId values differ, but the file name,
// the digest and the size 901775740 are the same.
constexpr std::string_view kPthModelSha =
    "3a47378a8b049207fdaf8ac00b455d413eee0a83f91128f27159c044d04c3add";

// Constant once the process runs: only a test build's start-up changes a row,
// before any other thread exists (see replace_model_source_for_test_build).
std::array<RuntimeProfile, 6> kProfiles = {{
    {
        .id = "macos-arm64-mlx",
        .providerId = "vesk-mobile-batch-chat",
        .platformOs = "macos",
        .platformArch = "aarch64",
        .runtimeLabel = "VESK Mobile MLX",
        .hardwareRequirement = "Apple Silicon",
        .backend = "mlx",
        .providerKind = RuntimeProviderKind::BatchChat,
        .serverFilename = "vesk-server-aarch64-apple-darwin",
        .tokenizerFilename = "b_vesk_vocab_v20230424.txt",
        .modelId = "vesk7-0.4b-mlx-6bit",
        .modelFilename = "vesk7-0.4B-g1d-translate-20260607-ctx4096-mlx-6bit.zip",
        .modelSizeBytes = 377343557,
        .modelSha256 = kMlxModelSha,
        .modelUrls = kMlxModelUrls,
        .modelIsZip = true,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/health",
        .batchChatPath = "/v1/batch/chat",
        .bindHost = "127.0.0.1",
        .runtimeWarning = std::nullopt,
        .runtimePackId = std::nullopt,
        .runtimePackFilename = std::nullopt,
        .runtimePackSizeBytes = 404232359,
        .runtimePackSha256 = "8a339532c44715f5dfbac9e428741534cc001592476c6044277656de7e1f68f8",
        .runtimePackUrls = kNoUrls,
        .runtimeLibSubdir = std::nullopt,
        .recommended = true,
        .enabled = true,
    },
    {
        .id = "macos-arm64-webvesk",
        .providerId = "vesk-mobile-batch-chat",
        .platformOs = "macos",
        .platformArch = "aarch64",
        .runtimeLabel = "VESK Mobile WebVESK",
        .hardwareRequirement = "Apple Silicon",
        .backend = "web-vesk",
        .providerKind = RuntimeProviderKind::BatchChat,
        .serverFilename = "vesk-server-aarch64-apple-darwin",
        .tokenizerFilename = "b_vesk_vocab_v20230424.txt",
        .modelId = "vesk-translate-1.5b-nf4",
        .modelFilename = "VESK_v7_G1c_1.5B_Translate_ctx4096_20260118-nf4.prefab",
        .modelSizeBytes = 1355373863,
        .modelSha256 = kWebveskModelSha,
        .modelUrls = kWebveskModelUrls,
        .modelIsZip = false,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/health",
        .batchChatPath = "/v1/batch/chat",
        .bindHost = "127.0.0.1",
        .runtimeWarning = "已被 MLX profile 取代，仅保留用于回归排查。",
        .runtimePackId = std::nullopt,
        .runtimePackFilename = std::nullopt,
        .runtimePackSizeBytes = std::nullopt,
        .runtimePackSha256 = std::nullopt,
        .runtimePackUrls = kNoUrls,
        .runtimeLibSubdir = std::nullopt,
        .recommended = false,
        .enabled = false,
    },
    {
        .id = "windows-amd64-llamacpp-vulkan",
        .providerId = "llama-cpp-chat-completions",
        .platformOs = "windows",
        .platformArch = "x86_64",
        .runtimeLabel = "llama.cpp Vulkan",
        .hardwareRequirement = "Vulkan-capable GPU or integrated GPU",
        .backend = "vulkan",
        .providerKind = RuntimeProviderKind::LlamaCpp,
        .serverFilename = "llama-server.exe",
        .tokenizerFilename = "",
        .modelId = "vesk7-g1d-0.4b-translate-gguf-q8",
        .modelFilename = "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
        .modelSizeBytes = 501498208,
        .modelSha256 = kGgufModelSha,
        .modelUrls = kGgufModelUrls,
        .modelIsZip = false,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/v1/models",
        .batchChatPath = "/completion",
        .bindHost = "127.0.0.1",
        .runtimeWarning = std::nullopt,
        .runtimePackId = "llama-cpp-vulkan-b9775",
        .runtimePackFilename = "llama-b9775-bin-win-vulkan-x64.zip",
        .runtimePackSizeBytes = 31881712,
        .runtimePackSha256 = "ee73d3749f2de85e10cdd4dc38c0b0ed19fa3af3d03843fb8e410dcfab426fa3",
        .runtimePackUrls = kWindowsLlamaPackUrls,
        .runtimeLibSubdir = std::nullopt,
        .recommended = true,
        .enabled = true,
    },
    {
        .id = "windows-amd64-vesk-lightning-cuda",
        .providerId = "vesk-lightning-contents",
        .platformOs = "windows",
        .platformArch = "x86_64",
        .runtimeLabel = "VESK Lightning NVIDIA CUDA",
        .hardwareRequirement = "NVIDIA GPU, SM75 or newer",
        .backend = "cuda-openai",
        .providerKind = RuntimeProviderKind::Lightning,
        .serverFilename = "vesk_lighting_cuda.exe",
        .tokenizerFilename = "vesk_vocab_v20230424.txt",
        .modelId = "vesk7-0.4b-translate-windows-pth",
        .modelFilename = "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",
        .modelSizeBytes = 901775740,
        .modelSha256 = kPthModelSha,
        .modelUrls = kWindowsPthUrls,
        .modelIsZip = false,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/v1/models",
        .batchChatPath = "/v1/batch/completions",
        .bindHost = "[::1]",
        .runtimeWarning = std::nullopt,
        .runtimePackId = "vesk-lightning-cuda-sm75-msvc-v1.0.2",
        .runtimePackFilename = "VESK_lightning_CUDA_sm75+_Win_MSVC_V1.0.2_kestrin-loopback.zip",
        .runtimePackSizeBytes = 404846501,
        .runtimePackSha256 = "8f0f21e7842a466a86e79619b8dd5579935f11edac00e7024400102500a74a1c",
        .runtimePackUrls = kWindowsLightningPackUrls,
        .runtimeLibSubdir = "lib",
        .recommended = true,
        .enabled = true,
    },
    {
        .id = "linux-x64-vesk-lightning-cuda",
        .providerId = "vesk-lightning-contents",
        .platformOs = "linux",
        .platformArch = "x86_64",
        .runtimeLabel = "VESK Lightning NVIDIA CUDA",
        .hardwareRequirement = "NVIDIA GPU, SM75 or newer",
        .backend = "cuda-openai",
        .providerKind = RuntimeProviderKind::Lightning,
        .serverFilename = "vesk_lighting_cuda",
        .tokenizerFilename = "vesk_vocab_v20230424.txt",
        .modelId = "vesk7-0.4b-translate-pth",
        .modelFilename = "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",
        .modelSizeBytes = 901775740,
        .modelSha256 = kPthModelSha,
        .modelUrls = kLinuxPthUrls,
        .modelIsZip = false,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/v1/models",
        .batchChatPath = "/v1/batch/completions",
        .bindHost = "127.0.0.1",
        .runtimeWarning = std::nullopt,
        .runtimePackId = "vesk-lightning-cuda-sm75-gcc15-v1.0.3-linux-x64",
        .runtimePackFilename = "VESK_lightning_CUDA_sm75+_Linux_GCC15_V1.0.3.zip",
        .runtimePackSizeBytes = 430509983,
        .runtimePackSha256 = "d4c1b45a84ccd32e161594a11926066fb88c9303062653b57a60050713c008a5",
        .runtimePackUrls = kLinuxLightningPackUrls,
        .runtimeLibSubdir = "lib",
        .recommended = true,
        .enabled = true,
    },
    {
        .id = "linux-x64-llamacpp-vulkan",
        .providerId = "llama-cpp-chat-completions",
        .platformOs = "linux",
        .platformArch = "x86_64",
        .runtimeLabel = "llama.cpp Vulkan",
        .hardwareRequirement = "Vulkan-capable GPU or CPU fallback",
        .backend = "vulkan",
        .providerKind = RuntimeProviderKind::LlamaCpp,
        .serverFilename = "llama-server",
        .tokenizerFilename = "",
        .modelId = "vesk7-g1d-0.4b-translate-gguf-q8",
        .modelFilename = "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
        .modelSizeBytes = 501498208,
        .modelSha256 = kGgufModelSha,
        .modelUrls = kGgufModelUrls,
        .modelIsZip = false,
        .supportedDirections = kDirections,
        .servedModelName = "vesk-translate",
        .healthPath = "/v1/models",
        .batchChatPath = "/completion",
        .bindHost = "127.0.0.1",
        .runtimeWarning = std::nullopt,
        .runtimePackId = "llama-cpp-vulkan-b9775-linux-x64",
        .runtimePackFilename = std::nullopt,
        .runtimePackSizeBytes = std::nullopt,
        .runtimePackSha256 = std::nullopt,
        .runtimePackUrls = kNoUrls,
        .runtimeLibSubdir = std::nullopt,
        .recommended = true,
        .enabled = true,
    },
}};

// Filters the table by exact, case-sensitive comparison of both platform names and keeps table
// order. For "linux" and "x86_64" it gives the Lightning row and then the llama.cpp row; for
// "macos" and "aarch64" only the MLX row, because the WebVESK row is disabled. An unknown pair
// gives an empty vector.
std::vector<const RuntimeProfile*> rows_of_platform(std::string_view os, std::string_view arch) {
  std::vector<const RuntimeProfile*> rows;
  // The loop variable has to be a reference: its address is stored, and the address of a copy
  // would dangle after each turn.
  for (const auto& row : kProfiles) {
    if (row.enabled && row.platformOs == os && row.platformArch == arch) rows.push_back(&row);
  }
  return rows;
}

}  // namespace

namespace profile {

// A view of the live table, disabled rows included; nothing is copied, and the span stays usable
// for as long as the process runs.
std::span<const RuntimeProfile> all_profiles() { return kProfiles; }

// Scans the rows in order; the ids are unique, so the first match is the only one. The id is not
// trimmed here, which is why resolve_command_profile_for trims before calling. An unknown id gives
// nullptr, and callers have to test for it.
const RuntimeProfile* profile_by_id(std::string_view id) {
  for (const auto& row : kProfiles) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::span<const RuntimeProfile* const> candidate_profiles() {
  // Built once, on the first call; the language makes that initialisation safe when several
  // threads arrive together. The vector is static because the returned span only points into it.
  // It stores row addresses, so a model source replaced later is still seen through it.
  static const std::vector<const RuntimeProfile*> rows =
      rows_of_platform(kestrin_common::platform::kOs, kestrin_common::platform::kArch);
  return rows;
}

// Dereferences without a test, so kDefaultProfileId must remain the id of a row in kProfiles.
// Renaming that row's id without changing the constant in the header would dereference a null
// pointer.
const RuntimeProfile& default_profile() { return *profile_by_id(kDefaultProfileId); }

// Only the URL list, the digest and the size change; the file name, modelIsZip and the other
// fields keep the table's values. An unknown id returns false before anything is stored.
bool replace_model_source_for_test_build(std::string_view profile_id, std::string url,
                                         std::string sha256, std::uint64_t size_bytes) {
  // A row owns no text, so the replacement strings need a home that outlives this call. This is
  // one set of storage shared by all calls, enough for one replaced row per process.
  static std::string stored_url;
  static std::string stored_sha;
  static std::array<std::string_view, 1> urls;
  for (auto& row : kProfiles) {
    if (row.id != profile_id) continue;
    stored_url = std::move(url);
    stored_sha = std::move(sha256);
    // The view is taken only after stored_url has its final value, because the move assignment may
    // replace the buffer the view points to. The same order holds for stored_sha and modelSha256.
    urls[0] = stored_url;
    // The span now covers the one-element static array, so the row's former list, with its two or
    // three locations, is no longer reachable through it.
    row.modelUrls = urls;
    row.modelSha256 = stored_sha;
    row.modelSizeBytes = size_bytes;
    return true;
  }
  return false;
}

}  // namespace profile

// Checks in a fixed order: blank, unknown, disabled, wrong platform; the first that applies
// decides the answer. For "linux" and "x86_64", the id " linux-x64-vesk-lightning-cuda " is
// trimmed and gives its row, while "macos-arm64-mlx" is known and enabled but fails the platform
// test.
std::expected<const RuntimeProfile*, std::string> resolve_command_profile_for(
    const std::optional<std::string>& profile_id, std::string_view os, std::string_view arch,
    std::string_view default_id) {
  // An absent id becomes an empty view, so absent and blank ids share the default path below.
  const std::string_view trimmed =
      profile_id ? kestrin_common::text::trim(*profile_id) : std::string_view();
  // The default row is returned as found, without the enabled and platform tests below. default_id
  // must therefore name an existing row; otherwise the result holds a null pointer as its value,
  // not an error.
  if (trimmed.empty()) return profile::profile_by_id(default_id);
  const RuntimeProfile* row = profile::profile_by_id(trimmed);
  if (row == nullptr) {
    return std::unexpected(fmt::format("Unknown managed VESK runtime profile: {}", trimmed));
  }
  // Tested before the platform, so "macos-arm64-webvesk" is reported as disabled on every
  // platform.
  if (!row->enabled) {
    return std::unexpected(fmt::format("Managed VESK runtime profile is disabled: {}", trimmed));
  }
  // Either mismatch rejects the row. The message names the requested pair, not the row's own, for
  // example "is not valid for windows-x86_64."
  if (row->platformOs != os || row->platformArch != arch) {
    return std::unexpected(fmt::format("Managed VESK runtime profile {} is not valid for {}-{}.",
                                       trimmed, os, arch));
  }
  return row;
}

// Both platform names are fixed at build time, so within one process an id always resolves to the
// same row.
std::expected<const RuntimeProfile*, std::string> resolve_command_profile(
    const std::optional<std::string>& profile_id) {
  return resolve_command_profile_for(profile_id, kestrin_common::platform::kOs,
                                     kestrin_common::platform::kArch, kDefaultProfileId);
}

// Copies the views into owned strings, so the summary does not depend on the table afterwards.
// Download URLs, the runtime pack fields, modelId and the enabled flag are left out. A field added
// to the summary has to be filled here and listed in its record_table.
RuntimeProfileSummary summary_of(const RuntimeProfile& p) {
  RuntimeProfileSummary out;
  out.id = p.id;
  out.providerId = p.providerId;
  out.platformOs = p.platformOs;
  out.platformArch = p.platformArch;
  out.runtimeLabel = p.runtimeLabel;
  out.hardwareRequirement = p.hardwareRequirement;
  out.recommended = p.recommended;
  // A row without a warning leaves the field unset rather than empty. In the table only
  // macos-arm64-webvesk has one.
  if (p.runtimeWarning) out.runtimeWarning = std::string(*p.runtimeWarning);
  out.backend = p.backend;
  out.modelFilename = p.modelFilename;
  out.modelSizeBytes = p.modelSizeBytes;
  out.modelSha256 = p.modelSha256;
  // Builds a std::string from each view, in the same order: "en-zh", then "zh-en".
  out.supportedDirections.assign(p.supportedDirections.begin(), p.supportedDirections.end());
  out.healthPath = p.healthPath;
  out.batchChatPath = p.batchChatPath;
  out.bindHost = p.bindHost;
  return out;
}

std::string_view kind_name(RuntimeProviderKind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a name.
  switch (kind) {
    case RuntimeProviderKind::BatchChat: return "BatchChat";
    case RuntimeProviderKind::Lightning: return "Lightning";
    case RuntimeProviderKind::LlamaCpp: return "LlamaCpp";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; the
  // function still has to return something.
  return "LlamaCpp";
}

}  // namespace managed_vesk
