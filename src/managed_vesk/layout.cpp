/*
 * Works out where a profile's files belong and finds the programs and data needed to run it.
 * resolve derives every path from one root without touching the disk; ensure_dirs creates the
 * shared directories, and is_runtime_installed tests what is there. The find functions try a fixed
 * list of places, in general the installed runtime before bundled resources and the development
 * tree. Places that do not apply are empty optionals, which under() passes on and first_file()
 * skips.
 */
#include "managed_vesk/layout.h"

#include <array>
#include <system_error>

#include <fmt/core.h>

#include "common/resources.h"

#ifndef KESTRIN_SOURCE_DIR
#define KESTRIN_SOURCE_DIR ""
#endif

namespace managed_vesk::layout {

namespace fs = std::filesystem;

namespace {

// The error_code overload does not throw on a file system error, so a path that cannot be examined
// simply counts as no directory.
bool is_dir(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The server file name without the target suffix that the bundled program
// carries, so a plainly named copy is found too.
std::string base_server_name(std::string_view name) {
  constexpr std::array<std::string_view, 4> kSuffixes = {
      "-aarch64-apple-darwin", "-x86_64-apple-darwin", "-x86_64-pc-windows-msvc.exe",
      "-x86_64-pc-windows-gnu.exe"};
  for (auto suffix : kSuffixes) {
    // "server-x86_64-pc-windows-msvc.exe" becomes "server", losing its extension as well. The
    // strict size test leaves a name that is nothing but a suffix whole, so the result is not cut
    // to nothing.
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return std::string(name);
}

// The order of the candidates is their priority. Empty ones are skipped, so callers can list
// places that may not exist for this profile.
std::optional<fs::path> first_file(std::initializer_list<std::optional<fs::path>> candidates) {
  for (const auto& candidate : candidates) {
    if (candidate && is_file(*candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> under(const std::optional<fs::path>& base, const fs::path& rest) {
  if (!base) return std::nullopt;
  return *base / rest;
}

}  // namespace

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Optional paths mirror the profile: without a runtimePackId there is no runtime directory, and so
// no server, library directory or runtime manifest either. Other code reads a missing path as "not
// part of this profile".
RuntimeLayout RuntimeLayout::resolve(const fs::path& root_dir, const RuntimeProfile& profile) {
  RuntimeLayout l;
  l.root = root_dir / "managed-vesk";
  l.modelsDir = l.root / "models";
  l.runtimesDir = l.root / "runtimes";
  l.downloadsDir = l.root / "downloads";
  if (profile.runtimePackId) l.runtimeDir = l.runtimesDir / std::string(*profile.runtimePackId);
  if (profile.runtimePackFilename) {
    l.runtimePackDownload = l.downloadsDir / std::string(*profile.runtimePackFilename);
  }
  if (l.runtimeDir) {
    l.runtimeServer = *l.runtimeDir / std::string(profile.serverFilename);
    if (profile.runtimeLibSubdir) l.runtimeLibDir = *l.runtimeDir / std::string(*profile.runtimeLibSubdir);
    l.runtimeManifest = *l.runtimeDir / "manifest.json";
  }
  l.modelDir = l.modelsDir / std::string(profile.modelId);
  l.modelFile = l.modelDir / std::string(profile.modelFilename);
  if (profile.modelIsZip) {
    // "model.zip" unpacks into "model" beside it. Cutting the extension keeps the directory from
    // having the archive's own path.
    std::string_view name = profile.modelFilename;
    if (name.size() >= 4 && name.ends_with(".zip")) name.remove_suffix(4);
    l.modelExtractedDir = l.modelDir / std::string(name);
  }
  l.modelManifest = l.modelDir / "manifest.json";
  l.runtimeStateDir = l.root / "runtime-state";
  l.activeRuntimeFile = l.runtimeStateDir / "active-runtime.json";
  l.logsDir = l.root / "logs";
  l.runtimeLog = l.logsDir / "runtime.log";
  return l;
}

std::expected<RuntimeLayout, std::string> RuntimeLayout::from_app(
    const kestrin_shell::AppHandle& app, const RuntimeProfile& profile) {
  auto local = app.app_local_data_dir();
  if (!local) {
    return std::unexpected(fmt::format("无法解析 Kestrin 应用本地数据目录: {}", local.error()));
  }
  return resolve(*local, profile);
}

// Stops at the first directory that cannot be made. runtimeDir and modelExtractedDir are left out
// on purpose of the checks elsewhere: an existing modelExtractedDir is taken by the installer as a
// finished model, so creating it here would skip the download.
std::expected<void, std::string> RuntimeLayout::ensure_dirs() const {
  for (const fs::path* dir : {&modelDir, &runtimesDir, &downloadsDir, &runtimeStateDir, &logsDir}) {
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error) return std::unexpected(fmt::format("无法创建 {}: {}", dir->string(), error.message()));
  }
  return {};
}

// Tests presence only, not content. Each piece counts only if the layout has it; providers other
// than LlamaCpp also need a runtime directory with the tokenizer in it.
bool RuntimeLayout::is_runtime_installed(const RuntimeProfile& profile) const {
  if (runtimeServer && !is_file(*runtimeServer)) return false;
  if (profile.providerKind != RuntimeProviderKind::LlamaCpp) {
    if (!runtimeDir) return false;
    if (!is_file(*runtimeDir / std::string(profile.tokenizerFilename))) return false;
  }
  if (runtimeLibDir) return is_dir(*runtimeLibDir);
  return true;
}

// Returns a reference into this layout, so it must not outlive the layout or a change to these
// fields.
const fs::path& RuntimeLayout::model_path() const {
  return modelExtractedDir ? *modelExtractedDir : modelFile;
}

// A pack id without a pack file name means there is a directory for the server but nothing to
// download into it.
bool server_placed_by_hand(const RuntimeProfile& profile) {
  return profile.runtimePackId.has_value() && !profile.runtimePackFilename.has_value();
}

std::string server_by_hand_message(const RuntimeProfile& profile, const RuntimeLayout& layout) {
  // Names the most exact place known: the server path, else its directory, else the bare file
  // name.
  const std::string place = layout.runtimeServer ? layout.runtimeServer->string()
                            : layout.runtimeDir  ? layout.runtimeDir->string()
                                                 : std::string(profile.serverFilename);
  return fmt::format(
      "{} 在 Linux 上没有可下载的运行包，Kestrin 不会为它下载任何程序。请自行编译或下载 llama.cpp "
      "的 {} 程序（连同它需要的库），放到 {} 并设为可执行，然后再安装或启动。",
      profile.runtimeLabel, profile.serverFilename, place);
}

SearchRoots default_search_roots() {
  SearchRoots roots;
  roots.resourceDir = kestrin_common::resource_dir();
  // Without a source directory developmentDir stays empty, and the development candidates drop out
  // of the searches.
  if (std::string_view(KESTRIN_SOURCE_DIR).size() > 0) roots.developmentDir = fs::path(KESTRIN_SOURCE_DIR);
  return roots;
}

std::string fetch_script_path() {
  const fs::path source = std::string_view(KESTRIN_SOURCE_DIR).empty() ? fs::path(".")
                                                                        : fs::path(KESTRIN_SOURCE_DIR);
  return (source / "scripts" / "fetch-vesk-sidecar.sh").string();
}

std::optional<fs::path> find_server_program(const RuntimeLayout& layout,
                                            const RuntimeProfile& profile,
                                            const SearchRoots& roots) {
  // An installed server wins over any bundled or development copy.
  if (layout.runtimeServer && is_file(*layout.runtimeServer)) return layout.runtimeServer;
  const std::string file_name(profile.serverFilename);
  const std::string base = base_server_name(profile.serverFilename);
  std::optional<fs::path> bundle_dir;
  // In a macOS app bundle, programs sit beside the resources: "X.app/Contents/Resources" leads to
  // "X.app/Contents/MacOS". Elsewhere the path normally does not exist and the candidates just
  // fail the file test.
  if (roots.resourceDir && roots.resourceDir->has_parent_path()) {
    bundle_dir = roots.resourceDir->parent_path() / "MacOS";
  }
  // The plain name is tried first in the bundle, the name with its target suffix first in the
  // development tree.
  return first_file({under(bundle_dir, base), under(bundle_dir, file_name),
                     under(roots.developmentDir, fs::path("binaries") / file_name),
                     under(roots.developmentDir, fs::path("binaries") / base)});
}

std::optional<fs::path> find_tokenizer(const RuntimeLayout& layout, const RuntimeProfile& profile,
                                       const SearchRoots& roots) {
  // No tokenizer is the expected answer for this provider, not a failed search;
  // is_runtime_installed does not ask for one either.
  if (profile.providerKind == RuntimeProviderKind::LlamaCpp) return std::nullopt;
  const fs::path name = std::string(profile.tokenizerFilename);
  const fs::path bundled = fs::path("resources") / "vesk-sidecar" / name;
  return first_file({under(layout.runtimeDir, name), under(roots.resourceDir, bundled),
                     under(roots.resourceDir, fs::path("_up_") / bundled),
                     under(roots.developmentDir, bundled)});
}

std::optional<fs::path> find_metallib(const RuntimeProfile& profile,
                                      const std::optional<fs::path>& server_program,
                                      const SearchRoots& roots) {
  // An empty result has two meanings: the backend is not mlx, or it is and no file was found.
  // Callers have to look at the backend to tell them apart.
  if (profile.backend != "mlx") return std::nullopt;
  std::optional<fs::path> beside;
  // The copy next to the chosen server goes first, so the server has to be looked up before this
  // call for that place to be tried.
  if (server_program) beside = server_program->parent_path() / "default.metallib";
  const fs::path bundled = fs::path("resources") / "vesk-sidecar" / "default.metallib";
  return first_file({beside, under(roots.resourceDir, bundled),
                     under(roots.resourceDir, fs::path("_up_") / bundled),
                     under(roots.developmentDir, fs::path("binaries") / "default.metallib")});
}

}  // namespace managed_vesk::layout
