/*
 * Builds the inputs the installer tests need and reduces what an install leaves behind to values
 * they can compare. A TestProfile turns its own strings into the view-based row the installer
 * takes, and make_zip and pattern_bytes supply the bytes to serve. During an install
 * RecordingShell stores each emitted event under a mutex and hands progress events to a listener,
 * which is how a test acts at a chosen step. Afterwards tree_of, phase_sequence and messages_of
 * turn a directory or the recorded events into plain vectors.
 */
#include "install_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/child_process.h"

namespace kestrin_test {

namespace fs = std::filesystem;

const managed_vesk::RuntimeProfile& TestProfile::row() {
  static constexpr std::string_view kDirections[] = {"en-zh", "zh-en"};
  // The view vectors are refilled before the row is built, because the row refers to them and to
  // this object's strings. A changed field or URL list therefore needs another row() call before
  // it is used.
  model_views_.assign(modelUrls.begin(), modelUrls.end());
  pack_views_.assign(packUrls.begin(), packUrls.end());
  managed_vesk::RuntimeProfile p{
      .id = id,
      .providerId = "llama-cpp-chat-completions",
      .platformOs = "linux",
      .platformArch = "x86_64",
      .runtimeLabel = "llama.cpp Vulkan",
      .hardwareRequirement = "Vulkan-capable GPU or CPU fallback",
      .backend = "vulkan",
      .providerKind = managed_vesk::RuntimeProviderKind::LlamaCpp,
      .serverFilename = "llama-server",
      .tokenizerFilename = "",
      .modelId = modelId,
      .modelFilename = modelFilename,
      .modelSizeBytes = modelSizeBytes,
      .modelSha256 = modelSha256,
      .modelUrls = model_views_,
      .modelIsZip = modelIsZip,
      .supportedDirections = kDirections,
      .servedModelName = "vesk-translate",
      .healthPath = "/v1/models",
      .batchChatPath = "/completion",
      .bindHost = "127.0.0.1",
      .runtimeWarning = std::nullopt,
      .runtimePackId = packId ? std::optional<std::string_view>(*packId) : std::nullopt,
      .runtimePackFilename =
          packFilename ? std::optional<std::string_view>(*packFilename) : std::nullopt,
      .runtimePackSizeBytes = packSize,
      .runtimePackSha256 = packSha256 ? std::optional<std::string_view>(*packSha256) : std::nullopt,
      .runtimePackUrls = pack_views_,
      .runtimeLibSubdir = std::nullopt,
      .recommended = true,
      .enabled = true,
  };
  // Assigns into the same optional on each call, so a reference returned earlier shows the new
  // values too.
  row_ = p;
  return *row_;
}

std::expected<void, std::string> RecordingShell::emit(const std::string& event,
                                                      const nlohmann::json& payload) {
  // The listener is copied under the lock and called after its release, so it may itself call
  // progress_events or set_listener without locking the mutex twice on one thread.
  std::function<void(const nlohmann::json&)> listener;
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    listener = listener_;
  }
  if (listener && event == "managed-vesk://install-progress") listener(payload);
  return {};
}

std::vector<nlohmann::json> RecordingShell::progress_events() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : events_) {
    if (name == "managed-vesk://install-progress") out.push_back(payload);
  }
  return out;
}

void RecordingShell::set_listener(std::function<void(const nlohmann::json&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  const auto spec = path.string() + ".entries";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto data_file = path.string() + ".data" + std::to_string(i);
    // The temporary stream closes at the end of the statement, so the data is written out before
    // Python opens it. For a.zip the side files are a.zip.data0, a.zip.data1 and so on plus
    // a.zip.entries, and the script removes them as it goes.
    std::ofstream(data_file, std::ios::binary) << e.data;
    list.push_back({{"name", e.name},
                    {"data", data_file},
                    {"kind", e.kind == ZipEntry::Kind::File        ? "file"
                             : e.kind == ZipEntry::Kind::Directory ? "dir"
                                                                   : "symlink"},
                    {"deflate", e.deflate}});
  }
  std::ofstream(spec) << list.dump();
  // The upper 16 bits of external_attr carry the Unix mode: files get 0644, so no entry arrives
  // executable, and a symlink's data is its target. The fixed date_time keeps the clock out of the
  // archive, so equal entries give equal bytes.
  static constexpr const char* kScript = R"PY(
import json, sys, zipfile, os
out, spec = sys.argv[1], sys.argv[2]
entries = json.load(open(spec))
with zipfile.ZipFile(out, "w") as z:
    for e in entries:
        data = open(e["data"], "rb").read()
        os.remove(e["data"])
        info = zipfile.ZipInfo(e["name"], date_time=(2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED if e["deflate"] else zipfile.ZIP_STORED
        if e["kind"] == "dir":
            info.external_attr = (0o40755 << 16) | 0x10
        elif e["kind"] == "symlink":
            info.external_attr = 0o120777 << 16
            info.create_system = 3
        else:
            info.external_attr = 0o100644 << 16
            info.create_system = 3
        z.writestr(info, data)
os.remove(spec)
)PY";
  kestrin_common::ChildProcess::Options options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", kScript, path.string(), spec};
  const auto output = kestrin_common::run_and_capture(options);
  if (!output || !output->success()) {
    throw std::runtime_error("zip writing failed: " + (output ? output->err : output.error()));
  }
}

std::string sha256_hex(std::string_view bytes) {
  kestrin_common::sha256::Hasher hasher;
  hasher.update(bytes);
  return hasher.hex_digest();
}


// The state wraps at 32 bits, and the top byte is used because the low bits of such a generator
// repeat quickly. Seed 0 starts at state 1, steps to 1015568748 and yields 60 as its first byte.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out.emplace_back(fs::relative(entry.path(), root).string(), read_file(entry.path()));
    }
  }
  // Directory iteration has no fixed order, so sorting is what lets the result equal a list
  // written by hand. Directories themselves are not listed, and a missing root gives an empty
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Only neighbouring repeats collapse: downloading, downloading, verifying, downloading becomes
// downloading, verifying, downloading, so a phase entered twice still shows twice.
std::vector<std::string> phase_sequence(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const auto phase = e.at("phase").get<std::string>();
    if (out.empty() || out.back() != phase) out.push_back(phase);
  }
  return out;
}

std::vector<std::string> messages_of(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.at("message").get<std::string>());
  return out;
}

}  // namespace kestrin_test
