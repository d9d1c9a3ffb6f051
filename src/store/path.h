#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/app_handle.h"

// Where jobs live and how their ids, timestamps and stored relative paths are
// made. Stateless and safe from any thread; every failure is one user-facing
// message.
namespace kestrin_store::path {

namespace fs = std::filesystem;

// The jobs root as a command receives it. The bridge makes one from the
// application handle; the root is then resolved (and created) only when the
// command asks for it, after the checks that come first. Callers that already
// know the root (tests, benchmarks, other store steps) pass the path itself.
class JobsRoot {
 public:
  // Implicit, so that a caller that knows the root passes the path itself.
  JobsRoot(fs::path root) : root_(std::move(root)) {}
  static JobsRoot from_app(const kestrin_shell::AppHandle& app) { return JobsRoot(&app); }

  // The root: the given path as it is, or `jobs_root(app)`.
  std::expected<fs::path, std::string> resolve() const;
  // The application's own folders (see own_data_dirs); none for a given path.
  std::vector<fs::path> own_data_dirs() const;

 private:
  explicit JobsRoot(const kestrin_shell::AppHandle* app) : app_(app) {}
  const kestrin_shell::AppHandle* app_ = nullptr;
  fs::path root_;
};

// "jobs" in the application data directory, created (with its ancestors) on
// every call. "无法读取 Kestrin app data 目录: {}" / "无法创建 jobs 目录: {}".
std::expected<fs::path, std::string> jobs_root(const kestrin_shell::AppHandle& app);
// The same below a given application data directory.
std::expected<fs::path, std::string> jobs_root_in(const fs::path& app_data_dir);

// The folders that hold the application's own files, which a file from outside
// (an export) must never replace: the data folder, the local data folder and
// the logs folder. Those that cannot be resolved are left out.
std::vector<fs::path> own_data_dirs(const kestrin_shell::AppHandle& app);

// True for a non-empty id of ASCII letters, digits, "-" and "_".
bool is_safe_id(std::string_view id);

// The job's directory below the jobs root; creates nothing.
// "项目 id 不安全。" / "项目路径越界。".
std::expected<fs::path, std::string> checked_job_dir(const fs::path& jobs_root,
                                                     std::string_view job_id);

// "job-{timestamp}-{slug of the source path's stem}". Unique only per
// millisecond and slug: a new job's directory is made with
// `store::create_job_dir_exclusive`, which takes a fresh id on a collision.
std::string new_job_id(const fs::path& source_path);

// The slug of `text` with the fallback "item".
std::string safe_id_component(std::string_view text);
// The slug with an explicit fallback ("document" for job ids).
std::string slug(std::string_view text, std::string_view fallback);

// "tr-{}-{}" of the slugs of the source file id and the target language.
std::string translation_file_id(std::string_view source_file_id, std::string_view target_lang);

// Milliseconds since the Unix epoch in decimal, "0" before the epoch.
std::string timestamp_ms_string();

// The path of `file` below `folder` as "/"-joined components.
// "文件路径不在所选文件夹内。" / "文件路径包含无法识别的字符。" /
// "文件夹里包含不安全的相对路径。" / "文件路径为空。".
std::expected<std::string, std::string> relative_path_string(const fs::path& folder,
                                                             const fs::path& file);

// A relative path from a stored relative path; never absolute and never holding
// "", "." or ".." components. "文件相对路径不安全。".
std::expected<fs::path, std::string> path_from_relative(std::string_view relative);

// Removes `dir` if empty, then each emptied parent, up to but not including
// `stop`. "无法读取目录 {}: {}" / "无法删除空目录 {}: {}".
std::expected<void, std::string> cleanup_empty_dirs(const fs::path& dir, const fs::path& stop);

// A path in its display form (bytes that are not UTF-8 become U+FFFD).
std::string display(const fs::path& path);

// Where `path` goes on after `prefix`, compared component by component (a
// trailing separator of the prefix counts for nothing); none when `prefix` is
// not a front part of `path`.
std::optional<fs::path::iterator> rest_after_components(const fs::path& path,
                                                        const fs::path& prefix);

// True when no component of `target` below `base`, the last one excepted, is a
// symbolic link (and `target` lies below `base` without "." or ".."): a
// directory link there would take a write or a removal outside `base`. The last
// component may be a link: removing a link removes only the link, and the store
// replaces a file rather than writing through it. Components that do not exist
// end the walk, since nothing beyond them exists either.
bool no_link_below(const fs::path& base, const fs::path& target);

// Makes the folder `dir` below the existing folder `base`, one missing
// component at a time, never `base` itself or anything above it: when `base`
// has gone (a job folder deleted meanwhile) nothing is made and the answer is
// "No such file or directory". A component that exists as a link or as
// anything but a folder is refused ("Too many levels of symbolic links", "Not
// a directory"), so nothing is ever made through a link. `dir` must lie below
// `base` without "." or ".." components ("Invalid argument" otherwise).
std::error_code create_dirs_below(const fs::path& base, const fs::path& dir);

}  // namespace kestrin_store::path
