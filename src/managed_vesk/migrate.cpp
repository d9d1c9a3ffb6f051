/*
 * Deletes one retired model directory below the local data directory and reports how many bytes
 * that freed. run_migrations resolves the base directory and hands it to run_migrations_in, which
 * measures the target before removing it, since afterwards there is nothing left to measure. Links
 * at the target or below it are not followed, so data they point to elsewhere stays. A removal
 * that fails is logged to stderr and answered with 0.
 */
#include "managed_vesk/migrate.h"

#include <sys/stat.h>

#include <cstdio>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

namespace managed_vesk::migrate {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLabel = "WebVESK 1.5B 模型（已被 MLX 0.4B 取代，beta.8 起不再使用）";

void log_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Clamps to the largest value instead of wrapping; comparing against max - b keeps the test itself
// from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string mebibytes(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

// Sums the sizes of everything below `top` that is neither a directory nor a
// link, never following links; unreadable parts are skipped.
std::uint64_t tree_size(const fs::path& top) {
  std::uint64_t total = 0;
  // An explicit stack replaces recursion, so deep nesting costs heap rather than call stack.
  std::vector<fs::path> stack{top};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) continue;
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) break;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      // lstat reports a link as a link, so a linked directory is not descended into and link
      // cycles cannot loop forever.
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(it->path());
      } else if (!S_ISLNK(info.st_mode)) {
        total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
      }
    }
  }
  return total;
}

}  // namespace

std::uint64_t run_migrations_in(const fs::path& local_data_dir) {
  const fs::path target = local_data_dir / "managed-vesk" / "models" / "vesk-translate-1.5b-nf4";
  struct stat followed {};
  if (::stat(target.c_str(), &followed) != 0) return 0;  // absent or a dangling link

  std::uint64_t total = 0;
  std::error_code error;
  struct stat own {};
  // The stat above followed links to learn whether anything is there; lstat looks at the entry
  // itself, to tell a real directory from a link to one.
  if (::lstat(target.c_str(), &own) != 0) {
    error = std::error_code(errno, std::system_category());
  } else if (S_ISDIR(own.st_mode)) {
    total = tree_size(target);
    fs::remove_all(target, error);
  } else {
    // A file or a link to a directory: only the entry itself goes.
    total = static_cast<std::uint64_t>(own.st_size);
    fs::remove(target, error);
  }
  if (error) {
    log_line(fmt::format("[vesk-migrate] failed to clean {} ({}): {}", target.string(), kLabel,
                         error.message()));
    // A removal that stops halfway also counts as 0, although some files may already be gone.
    total = 0;
  } else {
    log_line(fmt::format("[vesk-migrate] removed {} ({}) — {} MB reclaimed", target.string(), kLabel,
                         mebibytes(total)));
  }
  if (total > 0) {
    log_line(fmt::format("[vesk-migrate] reclaimed {} MB total from legacy artifacts",
                         mebibytes(total)));
  }
  return total;
}

std::uint64_t run_migrations(const kestrin_shell::AppHandle& app) {
  auto local = app.app_local_data_dir();
  if (!local) {
    log_line("[vesk-migrate] could not resolve app_local_data_dir; skipping migrations");
    return 0;
  }
  return run_migrations_in(*local);
}

}  // namespace managed_vesk::migrate
