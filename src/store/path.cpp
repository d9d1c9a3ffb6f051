/*
 * Builds and checks the paths and ids of the job store. Ids come from slugs of file names and are
 * tested again before they become a folder name; relative paths are turned into "/"-joined text
 * and back, with dot components refused both ways. Prefix checks compare whole components of the
 * path text and do not consult the disk. The helpers at the end do touch the disk: they remove
 * empty folders upwards, look for symbolic links, and create folders one level at a time.
 */
#include "store/path.h"

#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/text.h"
#include "shell/paths.h"

namespace kestrin_store::path {

// Gives the position in `path` just after `prefix`, which is the end when both are equal. The
// iterator belongs to `path`, so that path must outlive it. Whole names are compared: "/x/jobs2"
// does not start with "/x/jobs".
std::optional<fs::path::iterator> rest_after_components(const fs::path& path,
                                                        const fs::path& prefix) {
  auto p = path.begin();
  for (const auto& q : prefix) {
    if (q.empty()) continue;  // a trailing separator of the prefix
    if (p == path.end() || *p != q) return std::nullopt;
    ++p;
  }
  return p;
}

namespace {

// True when `prefix` is a front part of `path`, compared component by component.

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  return rest_after_components(path, prefix).has_value();
}

// Each being a front part of the other means equal, apart from a trailing separator: "/a/b/" and
// "/a/b" match.
bool same_components(const fs::path& a, const fs::path& b) {
  return starts_with_components(a, b) && starts_with_components(b, a);
}

// The components of `p` as a component split sees them: empty components (from
// repeated or trailing separators) and "." components after the first carry no
// name and are folded away.
std::vector<fs::path> significant_components(const fs::path& p) {
  // For example "/x//Docs/./" gives "/", "x" and "Docs", while "./a" keeps its leading ".".
  std::vector<fs::path> parts;
  bool first = true;
  for (const auto& part : p) {
    if (part.empty()) continue;
    if (part == "." && !first) continue;
    parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

std::string display(const fs::path& path) { return kestrin_common::atomic_file::display(path); }

std::expected<fs::path, std::string> jobs_root_in(const fs::path& app_data_dir) {
  fs::path root = app_data_dir / "jobs";
  std::error_code ec;
  // A folder that already exists is no error here, so this can run on every start.
  fs::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("无法创建 jobs 目录: {}", ec.message()));
  return root;
}

// With an app handle the root is worked out, and its folder created if needed, on each call;
// otherwise the stored root is returned as it is.
std::expected<fs::path, std::string> JobsRoot::resolve() const {
  if (app_ != nullptr) return jobs_root(*app_);
  return root_;
}

std::vector<fs::path> JobsRoot::own_data_dirs() const {
  if (app_ != nullptr) return kestrin_store::path::own_data_dirs(*app_);
  return {};
}

// A directory that cannot be determined is left out without an error, so the list may be shorter
// than three or even empty.
std::vector<fs::path> own_data_dirs(const kestrin_shell::AppHandle& app) {
  std::vector<fs::path> out;
  if (auto data = app.app_data_dir()) out.push_back(std::move(*data));
  if (auto local = app.app_local_data_dir()) out.push_back(std::move(*local));
  if (auto logs = kestrin_shell::logs_dir()) out.push_back(std::move(*logs));
  return out;
}

std::expected<fs::path, std::string> jobs_root(const kestrin_shell::AppHandle& app) {
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(fmt::format("无法读取 Kestrin app data 目录: {}", data.error()));
  return jobs_root_in(*data);
}

// ASCII letters, digits, "-" and "_" only. Without dots and separators an id can be neither ".."
// nor more than one path component.
bool is_safe_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, std::string> checked_job_dir(const fs::path& jobs_root,
                                                     std::string_view job_id) {
  if (!is_safe_id(job_id)) return std::unexpected(std::string("项目 id 不安全。"));
  fs::path dir = jobs_root / fs::path(std::string(job_id));
  // A second barrier behind the id check: the result must still lie under the root. Whether the
  // folder exists is not looked at.
  if (!starts_with_components(dir, jobs_root)) {
    return std::unexpected(std::string("项目路径越界。"));
  }
  return dir;
}

// Each other character becomes one "-", and runs are not merged: "My File (2)" gives "my-file--2".
// Text without any ASCII letter or digit, such as "报告", gives the fallback unchanged.
std::string slug(std::string_view text, std::string_view fallback) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = kestrin_common::text::next_scalar(text, pos);
    if ((c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= U'A' && c <= U'Z') {
      out.push_back(static_cast<char>(c - U'A' + U'a'));
    } else {
      out.push_back('-');
    }
  }
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return std::string(fallback);
  const auto last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

std::string safe_id_component(std::string_view text) { return slug(text, "item"); }

std::string timestamp_ms_string() { return std::to_string(kestrin_common::now_ms()); }

std::string new_job_id(const fs::path& source_path) {
  // The stem: the final name without its last extension, where a name whose
  // only dot is its first character keeps the whole name. fs::path::stem has
  // exactly these rules; "." and ".." have no stem here.
  // The final name as a component split sees it: a trailing separator or a
  // "." after the name does not hide it ("/x/Docs/" names "Docs").
  const auto parts = significant_components(source_path);
  const fs::path name = parts.empty() ? fs::path() : parts.back();
  std::string stem;
  // A bare root such as "/" has no file name to use and ends up as "document".
  if (!name.empty() && name != "." && name != ".." && !name.has_root_directory()) {
    stem = name.stem().native();
  }
  if (stem.empty() || !kestrin_common::text::is_valid_utf8(stem)) stem = "document";
  // The id names the job's folder, and a file system takes at most 255 bytes
  // for a name: a long file name gives a shortened slug (the job keeps the
  // full name for display), leaving room for the timestamp and the prefix of
  // the folder a new job is built in.
  constexpr std::size_t kMaxSlug = 120;
  std::string short_slug = slug(stem, "document");
  if (short_slug.size() > kMaxSlug) {
    short_slug.resize(kMaxSlug);
    // The slug is plain ASCII, so the cut cannot split a character, but it may leave a "-" at the
    // end; the second pass trims it.
    short_slug = slug(short_slug, "document");
  }
  return "job-" + timestamp_ms_string() + "-" + short_slug;
}

// The same file and language give the same id each time: "f1" and "zh-CN" give "tr-f1-zh-cn".
// Spellings that differ only in case or punctuation share an id.
std::string translation_file_id(std::string_view source_file_id, std::string_view target_lang) {
  return "tr-" + safe_id_component(source_file_id) + "-" + safe_id_component(target_lang);
}

// Works on the path text alone: "/x/Docs" and "/x/Docs/a/b.txt" give "a/b.txt".
std::expected<std::string, std::string> relative_path_string(const fs::path& folder,
                                                             const fs::path& file) {
  // Walk the folder's components off the front of the file path.
  const auto folder_parts = significant_components(folder);
  const auto file_parts = significant_components(file);
  if (file_parts.size() < folder_parts.size()) {
    return std::unexpected(std::string("文件路径不在所选文件夹内。"));
  }
  for (std::size_t i = 0; i < folder_parts.size(); ++i) {
    if (file_parts[i] != folder_parts[i]) {
      return std::unexpected(std::string("文件路径不在所选文件夹内。"));
    }
  }
  std::string out;
  bool any = false;
  for (std::size_t i = folder_parts.size(); i < file_parts.size(); ++i) {
    const fs::path& part = file_parts[i];
    // Only the part below the folder is checked. "." and "/" can turn up here only as the file's
    // first component, when the folder has no components.
    if (part == ".." || part == "." || part == "/" || part.has_root_name()) {
      return std::unexpected(std::string("文件夹里包含不安全的相对路径。"));
    }
    const std::string& name = part.native();
    if (!kestrin_common::text::is_valid_utf8(name)) {
      return std::unexpected(std::string("文件路径包含无法识别的字符。"));
    }
    if (any) out.push_back('/');
    out += name;
    any = true;
  }
  // Reached with nothing collected when file and folder are the same path.
  if (!any) return std::unexpected(std::string("文件路径为空。"));
  return out;
}

std::expected<fs::path, std::string> path_from_relative(std::string_view relative) {
  fs::path out;
  std::size_t start = 0;
  while (true) {
    const auto slash = relative.find('/', start);
    const std::string_view part_text =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                               : slash - start);
    // An empty part stands for empty input, a leading or trailing "/" or a doubled one, so
    // absolute paths are refused here too.
    if (part_text.empty() || part_text == "." || part_text == "..") {
      return std::unexpected(std::string("文件相对路径不安全。"));
    }
    out /= fs::path(std::string(part_text));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Climbs from `dir`, removing folders while they are empty: with "j/a/b" and the stop "j", it
// removes b, then a, and keeps j. `dir` should lie below `stop`, since otherwise only a folder
// with content, a missing one or the top of the path ends the climb.
std::expected<void, std::string> cleanup_empty_dirs(const fs::path& dir, const fs::path& stop) {
  fs::path current = dir;
  while (true) {
    std::error_code ec;
    const fs::file_status status = fs::status(current, ec);
    // A folder that is already gone counts as success, and its parents are then left alone.
    if (ec || !fs::exists(status)) return {};
    if (same_components(current, stop)) return {};
    fs::directory_iterator it(current, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("无法读取目录 {}: {}", display(current), ec.message()));
    }
    // The first folder with content ends the climb, since its parents cannot be empty either.
    if (it != fs::directory_iterator()) return {};
    if (!fs::remove(current, ec) || ec) {
      return std::unexpected(fmt::format("无法删除空目录 {}: {}", display(current),
                                         ec ? ec.message() : std::string("not removed")));
    }
    // The parent of a root is the root itself, so without this check the loop would not end there.
    if (!current.has_parent_path() || current.parent_path() == current) return {};
    current = current.parent_path();
  }
}

namespace {
bool has_dot_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "." || part == "..") return true;
  }
  return false;
}
}  // namespace

// Checks the folders strictly between `base` and `target`: for "/j" and "/j/a/b.txt" only "/j/a".
// Neither `base` nor the last component is examined.
bool no_link_below(const fs::path& base, const fs::path& target) {
  const fs::path relative = target.lexically_relative(base);
  // A target equal to `base` gives ".", and one outside it gives "..", so both are refused here.
  if (relative.empty() || has_dot_component(relative)) return false;
  fs::path current = base;
  auto last = relative.end();
  --last;
  for (auto it = relative.begin(); it != last; ++it) {
    current /= *it;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    // A component that does not exist also sets the error; nothing can lie beneath it, and the
    // folders above it were already found not to be links.
    if (ec) return true;
    if (fs::is_symlink(status)) return false;
  }
  return true;
}

std::error_code create_dirs_below(const fs::path& base, const fs::path& dir) {
  std::error_code ec;
  // symlink_status does not follow links, so a `base` that is itself a link to a folder is
  // refused.
  if (!fs::is_directory(fs::symlink_status(base, ec))) {
    return ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
  }
  const auto rest = rest_after_components(dir, base);
  if (!rest) return std::make_error_code(std::errc::invalid_argument);
  fs::path current = base;
  // Components are checked as they are reached, so folders created before a refused one stay in
  // place. A `dir` equal to `base` creates nothing and succeeds.
  for (auto it = *rest; it != dir.end(); ++it) {
    if (it->empty()) continue;
    if (*it == "." || *it == "..") return std::make_error_code(std::errc::invalid_argument);
    current /= *it;
    // The error code is not tested here, because a missing folder sets it too; the status decides,
    // and create_directory below sets the code anew.
    const fs::file_status status = fs::symlink_status(current, ec);
    if (fs::is_symlink(status)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    if (fs::is_directory(status)) continue;
    if (fs::exists(status)) return std::make_error_code(std::errc::not_a_directory);
    // One level only: a parent that vanished meanwhile makes this fail.
    if (!fs::create_directory(current, ec) && ec) return ec;
  }
  return {};
}

}  // namespace kestrin_store::path
