#pragma once

// Where one runtime profile lives on disk, under <app local data>/"managed-vesk":
// the model, the server runtime pack, downloads, runtime state and the server's
// log. Also the searches for the server program, tokenizer and shader library,
// which look in the runtime directory first and then in the application's
// resources and the development tree.
//
// The installer and the server life cycle both start from RuntimeLayout; path
// values are built once per use and never cached across calls.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "managed_vesk/profile.h"

namespace managed_vesk::layout {

struct RuntimeLayout {
  std::filesystem::path root;
  std::filesystem::path modelsDir;
  std::filesystem::path runtimesDir;
  std::filesystem::path downloadsDir;
  std::filesystem::path modelDir;
  std::filesystem::path modelFile;
  std::filesystem::path modelManifest;
  std::filesystem::path runtimeStateDir;
  std::filesystem::path activeRuntimeFile;
  std::filesystem::path logsDir;
  std::filesystem::path runtimeLog;
  std::optional<std::filesystem::path> runtimeDir;
  std::optional<std::filesystem::path> runtimePackDownload;
  std::optional<std::filesystem::path> runtimeServer;
  std::optional<std::filesystem::path> runtimeLibDir;
  std::optional<std::filesystem::path> runtimeManifest;
  std::optional<std::filesystem::path> modelExtractedDir;

  // Pure path arithmetic under <root>/"managed-vesk"; touches no file.
  static RuntimeLayout resolve(const std::filesystem::path& root, const RuntimeProfile& profile);
  // The layout under the application's local data directory.
  static std::expected<RuntimeLayout, std::string> from_app(const kestrin_shell::AppHandle& app,
                                                            const RuntimeProfile& profile);

  // Creates the model, runtimes, downloads, runtime-state and logs directories.
  std::expected<void, std::string> ensure_dirs() const;
  // Whether the profile's server runtime pack is in place.
  bool is_runtime_installed(const RuntimeProfile& profile) const;
  // The model path a server is started with: the extracted directory when the
  // profile has one, else the model file.
  const std::filesystem::path& model_path() const;
};

// Whether the profile's server program has no downloadable pack (the Linux
// llama.cpp row): the user puts the program into the runtime directory.
bool server_placed_by_hand(const RuntimeProfile& profile);

// What a user reads where such a program is missing: where it must go, and
// that nothing is downloaded for it.
std::string server_by_hand_message(const RuntimeProfile& profile, const RuntimeLayout& layout);

// Where the resource searches look beyond the runtime directory. Either may be
// absent; the searches then skip it.
struct SearchRoots {
  std::optional<std::filesystem::path> resourceDir;
  std::optional<std::filesystem::path> developmentDir;
};

// The resource directory of this process and the compiled-in source tree.
SearchRoots default_search_roots();

// The development script the install messages point to.
std::string fetch_script_path();

std::optional<std::filesystem::path> find_server_program(const RuntimeLayout& layout,
                                                         const RuntimeProfile& profile,
                                                         const SearchRoots& roots);
// Absent for llama.cpp profiles, which need no tokenizer.
std::optional<std::filesystem::path> find_tokenizer(const RuntimeLayout& layout,
                                                    const RuntimeProfile& profile,
                                                    const SearchRoots& roots);
// Only for the "mlx" backend; absent otherwise.
std::optional<std::filesystem::path> find_metallib(
    const RuntimeProfile& profile, const std::optional<std::filesystem::path>& server_program,
    const SearchRoots& roots);

// True for an existing regular file (links followed); errors count as absence.
bool is_file(const std::filesystem::path& path);

}  // namespace managed_vesk::layout
