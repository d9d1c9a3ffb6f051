/*
 * Checks how a runtime profile is chosen from a requested id and a platform, and how the chosen
 * profile is turned into paths on disk. The profile tests work on the built-in table alone, while
 * the layout tests pass a table row and a data directory to RuntimeLayout::resolve and compare the
 * result. The last tests create files in a temporary directory step by step and ask again after
 * each step, so the order of their statements is part of the test. Renaming a profile, a model
 * file or a runtime directory means changing the expected text here too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "managed_vesk/layout.h"
#include "managed_vesk/profile.h"
#include "support/temp_dir.h"
#include "support/answer_text.h"

namespace {

namespace fs = std::filesystem;
using managed_vesk::RuntimeProfile;
using managed_vesk::layout::RuntimeLayout;

// One row of the table below: id, os and arch go in, and either expected_id or expected_error is
// filled, not both.
struct ResolveCase {
  // Absent and empty are separate inputs, and both must lead to the default profile.
  std::optional<std::string> id;
  std::string os;
  std::string arch;
  std::string expected_id;  // empty: an error is expected
  std::string expected_error;
};

TEST(RuntimeProfiles, ResolutionTable) {
  // Blanks are trimmed before the lookup, so " nope " is reported as "nope". Letter case is kept
  // and matters. A disabled row is reported as disabled, not as wrong for the platform.
  const ResolveCase cases[] = {
      {std::nullopt, "linux", "x86_64", "linux-x64-llamacpp-vulkan", ""},
      {"", "linux", "x86_64", "linux-x64-llamacpp-vulkan", ""},
      // Ideographic space and tab count as blanks too.
      {" \t\u3000 ", "linux", "x86_64", "linux-x64-llamacpp-vulkan", ""},
      {"  linux-x64-vesk-lightning-cuda\n", "linux", "x86_64", "linux-x64-vesk-lightning-cuda", ""},
      {"LINUX-X64-LLAMACPP-VULKAN", "linux", "x86_64", "",
       "Unknown managed VESK runtime profile: LINUX-X64-LLAMACPP-VULKAN"},
      {" nope ", "linux", "x86_64", "", "Unknown managed VESK runtime profile: nope"},
      {"macos-arm64-webvesk", "linux", "x86_64", "",
       "Managed VESK runtime profile is disabled: macos-arm64-webvesk"},
      {"macos-arm64-mlx", "linux", "x86_64", "",
       "Managed VESK runtime profile macos-arm64-mlx is not valid for linux-x86_64."},
      {"windows-amd64-llamacpp-vulkan", "linux", "x86_64", "",
       "Managed VESK runtime profile windows-amd64-llamacpp-vulkan is not valid for linux-x86_64."},
      // The same rules hold for another build platform's pair.
      {"linux-x64-llamacpp-vulkan", "macos", "aarch64", "",
       "Managed VESK runtime profile linux-x64-llamacpp-vulkan is not valid for macos-aarch64."},
  };
  for (const auto& c : cases) {
    // "<absent>" keeps a failure for a missing id apart from one for an empty id in the test
    // output.
    SCOPED_TRACE(c.id.value_or("<absent>"));
    // The platform is passed in rather than taken from the build, which lets one machine check the
    // answers for macos-aarch64 as well.
    auto row = managed_vesk::resolve_command_profile_for(c.id, c.os, c.arch,
                                                         managed_vesk::kDefaultProfileId);
    if (c.expected_id.empty()) {
      // ASSERT leaves the whole test, so the rows after a failing one are not run. It has to come
      // before error() is read.
      ASSERT_FALSE(row);
      EXPECT_EQ(row.error(), c.expected_error);
    } else {
      ASSERT_TRUE(row) << row.error();
      EXPECT_EQ((*row)->id, c.expected_id);
    }
  }
}

// Holds for a linux-x86_64 build only, since candidate_profiles() takes no platform argument.
TEST(RuntimeProfiles, ThisBuildAcceptsBothLinuxRowsAsCandidates) {
  const auto candidates = managed_vesk::profile::candidate_profiles();
  // Must stop the test on a wrong size, because the next lines index the list.
  ASSERT_EQ(candidates.size(), 2u);
  // Table order: the CUDA row comes before the llama.cpp row.
  EXPECT_EQ(candidates[0]->id, "linux-x64-vesk-lightning-cuda");
  EXPECT_EQ(candidates[1]->id, "linux-x64-llamacpp-vulkan");
  // The default is the second candidate, so it cannot be found by taking the first one in table
  // order.
  auto blank = managed_vesk::resolve_command_profile(std::nullopt);
  ASSERT_TRUE(blank);
  EXPECT_EQ((*blank)->id, "linux-x64-llamacpp-vulkan");
}

TEST(RuntimeProfiles, TableIsWellFormed) {
  for (const auto& p : managed_vesk::profile::all_profiles()) {
    SCOPED_TRACE(std::string(p.id));
    // A SHA-256 digest is 32 bytes, written as 64 hex digits.
    EXPECT_EQ(p.modelSha256.size(), 64u);
    // Upper-case digits fail here too, so digests in the table are kept in lower case.
    EXPECT_EQ(p.modelSha256.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    for (auto url : p.modelUrls) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      // Without a '?' find returns npos and substr keeps the whole URL. With one, an ending such
      // as "/m.gguf?x=1" is cut to "/m.gguf".
      std::string_view without_query = url.substr(0, url.find('?'));
      // The added slash demands the complete file name: "/old-m.gguf" does not pass for "m.gguf".
      EXPECT_TRUE(without_query.ends_with("/" + std::string(p.modelFilename))) << url;
    }
    for (auto url : p.runtimePackUrls) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      // A row that lists pack URLs must also name the pack file, as the optional is dereferenced
      // here. No query is cut off, so a pack URL has to end with the name itself.
      EXPECT_TRUE(url.ends_with("/" + std::string(*p.runtimePackFilename))) << url;
    }
    if (p.runtimePackSha256) {
      EXPECT_EQ(p.runtimePackSha256->size(), 64u);
    }
  }
  // Rows with the same model file carry the same digest.
  const auto* windows = managed_vesk::profile::profile_by_id("windows-amd64-llamacpp-vulkan");
  const auto* linux_row = managed_vesk::profile::profile_by_id("linux-x64-llamacpp-vulkan");
  // When the model file is replaced, both rows need the new digest together.
  EXPECT_EQ(windows->modelSha256, linux_row->modelSha256);
}

TEST(RuntimeProfiles, SummaryKeepsItsKeyOrder) {
  const auto summary = managed_vesk::summary_of(managed_vesk::profile::default_profile());
  // The comparison is on text, not on parsed JSON, so a moved key or an added space fails. An
  // absent warning must appear as null instead of being left out.
  EXPECT_EQ(kestrin_test::answer_text(summary),
            R"({"id":"linux-x64-llamacpp-vulkan","providerId":"llama-cpp-chat-completions",)"
            R"("platformOs":"linux","platformArch":"x86_64","runtimeLabel":"llama.cpp Vulkan",)"
            R"("hardwareRequirement":"Vulkan-capable GPU or CPU fallback","recommended":true,)"
            R"("runtimeWarning":null,"backend":"vulkan","modelFilename":)"
            R"("VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf","modelSizeBytes":501498208,)"
            R"("modelSha256":"834ff84427dde9e7155fb7a81255409260a38201b5e10dbac7c32e1fa926cfb5",)"
            R"("supportedDirections":["en-zh","zh-en"],"healthPath":"/v1/models",)"
            R"("batchChatPath":"/completion","bindHost":"127.0.0.1"})");
}

// The id must exist in the table, because the returned pointer is dereferenced at once.
const RuntimeProfile& row(std::string_view id) { return *managed_vesk::profile::profile_by_id(id); }

TEST(RuntimeLayoutPaths, LlamaCppRowHasARuntimeDirectoryButNoPackDownload) {
  const auto l = RuntimeLayout::resolve("/data", row("linux-x64-llamacpp-vulkan"));
  EXPECT_EQ(l.root, "/data/managed-vesk");
  EXPECT_EQ(l.modelFile,
            "/data/managed-vesk/models/vesk7-g1d-0.4b-translate-gguf-q8/"
            "VESK_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf");
  EXPECT_EQ(l.modelManifest, "/data/managed-vesk/models/vesk7-g1d-0.4b-translate-gguf-q8/manifest.json");
  // The runtime paths are optionals. An empty one never equals a path, so these comparisons also
  // prove that a value is present.
  EXPECT_EQ(l.runtimeDir, fs::path("/data/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64"));
  EXPECT_EQ(l.runtimeServer,
            fs::path("/data/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64/llama-server"));
  EXPECT_EQ(l.runtimeManifest,
            fs::path("/data/managed-vesk/runtimes/llama-cpp-vulkan-b9775-linux-x64/manifest.json"));
  EXPECT_FALSE(l.runtimePackDownload);
  EXPECT_FALSE(l.runtimeLibDir);
  EXPECT_FALSE(l.modelExtractedDir);
  // With no extracted directory, model_path() falls back to the downloaded file itself.
  EXPECT_EQ(l.model_path(), l.modelFile);
  EXPECT_EQ(l.activeRuntimeFile, "/data/managed-vesk/runtime-state/active-runtime.json");
  EXPECT_EQ(l.runtimeLog, "/data/managed-vesk/logs/runtime.log");
  EXPECT_EQ(l.downloadsDir, "/data/managed-vesk/downloads");
}

TEST(RuntimeLayoutPaths, CudaRowHasPackDownloadAndLibraryDirectory) {
  const auto l = RuntimeLayout::resolve("/d", row("linux-x64-vesk-lightning-cuda"));
  EXPECT_EQ(l.runtimePackDownload,
            fs::path("/d/managed-vesk/downloads/VESK_lightning_CUDA_sm75+_Linux_GCC15_V1.0.3.zip"));
  // The library directory lies inside the runtime directory, while the downloaded pack is kept
  // apart under "downloads".
  EXPECT_EQ(l.runtimeLibDir,
            fs::path("/d/managed-vesk/runtimes/vesk-lightning-cuda-sm75-gcc15-v1.0.3-linux-x64/lib"));
  EXPECT_EQ(l.runtimeServer, fs::path("/d/managed-vesk/runtimes/"
                                      "vesk-lightning-cuda-sm75-gcc15-v1.0.3-linux-x64/vesk_lighting_cuda"));
}

TEST(RuntimeLayoutPaths, ZipModelGetsAnExtractedDirectoryAndNoRuntimeDirectory) {
  const auto l = RuntimeLayout::resolve("/d", row("macos-arm64-mlx"));
  EXPECT_EQ(l.modelExtractedDir, fs::path("/d/managed-vesk/models/vesk7-0.4b-mlx-6bit/"
                                          "vesk7-0.4B-g1d-translate-20260607-ctx4096-mlx-6bit"));
  // For an archive model the directory is what gets used, not the zip file.
  EXPECT_EQ(l.model_path(), *l.modelExtractedDir);
  // The server and manifest paths lie inside the runtime directory, so all three are absent
  // together.
  EXPECT_FALSE(l.runtimeDir);
  EXPECT_FALSE(l.runtimeServer);
  EXPECT_FALSE(l.runtimeManifest);

  // An upper-case ".ZIP" is not the archive suffix: the name stays whole.
  RuntimeProfile upper = row("macos-arm64-mlx");
  // Changes a copy, as row() hands out a const reference to the table's entry.
  upper.modelFilename = "model.ZIP";
  // The directory still exists for this name, so the suffix decides only what it is called, not
  // whether there is one.
  EXPECT_EQ(RuntimeLayout::resolve("/d", upper).modelExtractedDir->filename(), "model.ZIP");
}

TEST(RuntimeLayoutPaths, EnsureDirsCreatesTheWorkingDirectoriesAndReportsAFailure) {
  kestrin_test::TempDir dir;
  const auto l = RuntimeLayout::resolve(dir.path(), row("linux-x64-llamacpp-vulkan"));
  ASSERT_TRUE(l.ensure_dirs());
  for (const auto& p : {l.modelDir, l.runtimesDir, l.downloadsDir, l.runtimeStateDir, l.logsDir}) {
    EXPECT_TRUE(fs::is_directory(p)) << p;
  }
  // A file where "logs" should be stops the sequence with the directory named.
  kestrin_test::TempDir other;
  kestrin_test::write_file(other.path() / "managed-vesk" / "logs", "x");
  const auto blocked = RuntimeLayout::resolve(other.path(), row("linux-x64-llamacpp-vulkan"));
  auto made = blocked.ensure_dirs();
  ASSERT_FALSE(made);
  // rfind with position 0 tests for a prefix. The text after the colon is left open, as only the
  // start of the message is pinned.
  EXPECT_EQ(made.error().rfind("无法创建 " + blocked.logsDir.string() + ": ", 0), 0u) << made.error();
}

TEST(RuntimeLayoutPaths, RuntimeInstalledChecks) {
  kestrin_test::TempDir dir;
  const auto& llama = row("linux-x64-llamacpp-vulkan");
  const auto l = RuntimeLayout::resolve(dir.path(), llama);
  EXPECT_FALSE(l.is_runtime_installed(llama));
  fs::create_directories(*l.runtimeServer);  // a directory is not the program
  EXPECT_FALSE(l.is_runtime_installed(llama));
  // The directory has to go first, since a file of the same name cannot be written while it
  // stands.
  fs::remove(*l.runtimeServer);
  kestrin_test::write_file(*l.runtimeServer, "x");
  // The server file alone is enough for this row; no library directory or vocabulary is asked for.
  EXPECT_TRUE(l.is_runtime_installed(llama));

  const auto& cuda = row("linux-x64-vesk-lightning-cuda");
  const auto c = RuntimeLayout::resolve(dir.path(), cuda);
  // Shares the data directory with the llama.cpp row but has its own runtime directory, so it
  // starts out with nothing installed. It needs three things: program, vocabulary file and "lib".
  kestrin_test::write_file(*c.runtimeServer, "x");
  EXPECT_FALSE(c.is_runtime_installed(cuda));
  kestrin_test::write_file(*c.runtimeDir / "vesk_vocab_v20230424.txt", "v");
  EXPECT_FALSE(c.is_runtime_installed(cuda));  // "lib" still missing
  fs::create_directories(*c.runtimeLibDir);
  EXPECT_TRUE(c.is_runtime_installed(cuda));

  // A row without a runtime directory never counts as installed.
  const auto& mlx = row("macos-arm64-mlx");
  EXPECT_FALSE(RuntimeLayout::resolve(dir.path(), mlx).is_runtime_installed(mlx));
}

TEST(RuntimeLayoutPaths, ServerSearchOrder) {
  kestrin_test::TempDir dir;
  const auto& llama = row("linux-x64-llamacpp-vulkan");
  const auto l = RuntimeLayout::resolve(dir.path() / "data", llama);
  // The first root is the bundle's resource directory, the second the development tree.
  managed_vesk::layout::SearchRoots roots{dir.path() / "bundle" / "Resources", dir.path() / "dev"};
  EXPECT_FALSE(managed_vesk::layout::find_server_program(l, llama, roots));
  kestrin_test::write_file(dir.path() / "dev" / "binaries" / "llama-server", "x");
  EXPECT_EQ(managed_vesk::layout::find_server_program(l, llama, roots),
            dir.path() / "dev" / "binaries" / "llama-server");
  kestrin_test::write_file(*l.runtimeServer, "x");
  // The development copy is still there, so this shows that the installed program wins over it.
  EXPECT_EQ(managed_vesk::layout::find_server_program(l, llama, roots), *l.runtimeServer);

  // The bundled program is found under its plain name beside the resources.
  const auto& mlx = row("macos-arm64-mlx");
  const auto m = RuntimeLayout::resolve(dir.path() / "data", mlx);
  // "MacOS" is a sibling of the resource root, so the search has to step up from "Resources" to
  // reach it.
  kestrin_test::write_file(dir.path() / "bundle" / "MacOS" / "vesk-server", "x");
  EXPECT_EQ(managed_vesk::layout::find_server_program(m, mlx, roots),
            dir.path() / "bundle" / "MacOS" / "vesk-server");
  // Its tokenizer and shader library come from the resources.
  kestrin_test::write_file(dir.path() / "bundle" / "Resources" / "resources" / "vesk-sidecar" /
                               "b_vesk_vocab_v20230424.txt",
                           "v");
  EXPECT_EQ(managed_vesk::layout::find_tokenizer(m, mlx, roots),
            dir.path() / "bundle" / "Resources" / "resources" / "vesk-sidecar" /
                "b_vesk_vocab_v20230424.txt");
  // The vocabulary file now exists under the same roots, yet the llama.cpp row gets no tokenizer.
  EXPECT_FALSE(managed_vesk::layout::find_tokenizer(l, llama, roots));
  kestrin_test::write_file(dir.path() / "bundle" / "MacOS" / "default.metallib", "m");
  EXPECT_EQ(managed_vesk::layout::find_metallib(mlx, dir.path() / "bundle" / "MacOS" / "vesk-server",
                                                roots),
            dir.path() / "bundle" / "MacOS" / "default.metallib");
  // A shader library lies in the bundle by now, but it is not offered to the llama.cpp row.
  EXPECT_FALSE(managed_vesk::layout::find_metallib(llama, *l.runtimeServer, roots));
}

}  // namespace
