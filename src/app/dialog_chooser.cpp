#include "app/dialog_chooser.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/core.h>

namespace kestrin_app::dialog_chooser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

const char* kind_name(kestrin_shell::DialogKind kind) {
  switch (kind) {
    case kestrin_shell::DialogKind::Open: return "open";
    case kestrin_shell::DialogKind::Save: return "save";
    case kestrin_shell::DialogKind::Folder: return "folder";
  }
  return "open";
}

// An absolute path with "." and ".." resolved by name, or why not.
std::expected<fs::path, std::string> absolute_path(const std::string& text) {
  if (text.empty() || text.front() != '/') {
    return std::unexpected(fmt::format("请给出以 / 开头的完整路径：{}", text));
  }
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("路径中有无效字符。"));
  fs::path path = fs::path(text).lexically_normal();
  // "/a/b/" normalises to "/a/b/" with an empty file name; the folder is meant.
  if (path.has_parent_path() && path.filename().empty() && path != path.root_path()) {
    path = path.parent_path();
  }
  return path;
}

// Whether a component of an absolute, normalised path names a hidden entry.
// Hidden folders (".ssh", ".config") hold what a page has no business seeing,
// whichever way their path is reached.
bool has_hidden_component(const fs::path& path) {
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name.front() == '.') return true;
  }
  return false;
}

// Where a path leads once every link in it is followed, or nothing when it
// leads nowhere (missing, a broken link, a loop) or somewhere hidden. A link is
// judged by its target: a visible name cannot lend itself to a hidden or
// system file.
std::optional<fs::path> visible_target(const fs::path& path) {
  if (has_hidden_component(path)) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec || has_hidden_component(target)) return std::nullopt;
  return target;
}

enum class Need { Folder, File };

// A target the user running Kestrin may open for what the dialog needs: a
// folder it can list, or a file it can read.
bool usable(const fs::path& target, Need need) {
  std::error_code ec;
  const fs::file_status status = fs::status(target, ec);
  if (ec) return false;
  if (need == Need::Folder) {
    return fs::is_directory(status) && ::access(target.c_str(), R_OK | X_OK) == 0;
  }
  return fs::is_regular_file(status) && ::access(target.c_str(), R_OK) == 0;
}

// The most entries of one folder that a listing reads. A folder of a hundred
// thousand files would otherwise cost a second per listing in stat calls
// alone; past this many the listing says it is cut short and the user types
// the path instead.
constexpr std::size_t kMaxEntriesRead = 20'000;

}  // namespace

fs::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "/";
}

json describe(std::uint64_t id, const kestrin_shell::DialogRequest& request, const fs::path& home) {
  json out = {{"id", id},
              {"kind", kind_name(request.kind)},
              {"title", request.title},
              {"home", home.string()},
              {"filters", json::array()},
              {"defaultPath", nullptr}};
  if (request.filter) {
    out["filters"].push_back({{"name", request.filter->name}, {"extensions", request.filter->extensions}});
  }
  if (request.default_file_name) out["defaultPath"] = *request.default_file_name;
  return out;
}

bool matches_filter(const kestrin_shell::DialogRequest& request, const fs::path& file) {
  if (!request.filter || request.filter->extensions.empty()) return true;
  const std::string extension = lower(file.extension().string());
  for (const std::string& wanted : request.filter->extensions) {
    if (wanted == "*") return true;
    if (!extension.empty() && extension.substr(1) == lower(wanted)) return true;
  }
  return false;
}

std::expected<json, std::string> list_folder(const kestrin_shell::DialogRequest& request,
                                             const std::string& dir, std::size_t limit) {
  auto folder = absolute_path(dir);
  if (!folder) return std::unexpected(folder.error());
  // One message for a folder that is missing, hidden, unreadable or no folder
  // at all: the answer must not tell which paths exist.
  const std::string refusal = fmt::format("无法打开这个文件夹：{}", folder->string());
  const auto target = visible_target(*folder);
  if (!target || !usable(*target, Need::Folder)) return std::unexpected(refusal);

  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(*target, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(refusal);
  const bool files_wanted = request.kind != kestrin_shell::DialogKind::Folder;
  std::size_t read = 0;
  bool cut_short = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++read > kMaxEntriesRead) {
      cut_short = true;
      break;
    }
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // Only links need resolving; anything else lies in the folder judged above.
    std::error_code status_error;
    const bool link = entry.is_symlink(status_error);
    if (status_error) continue;
    fs::path entry_target = entry.path();
    if (link) {
      auto resolved = visible_target(entry.path());
      if (!resolved) continue;  // broken, or leading somewhere hidden
      entry_target = std::move(*resolved);
    }
    if (usable(entry_target, Need::Folder)) {
      entries.push_back({name, true});
    } else if (files_wanted && matches_filter(request, entry.path()) &&
               matches_filter(request, entry_target) && usable(entry_target, Need::File)) {
      entries.push_back({name, false});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    const std::string la = lower(a.name);
    const std::string lb = lower(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  json list = json::array();
  for (std::size_t i = 0; i < entries.size() && i < limit; ++i) {
    list.push_back({{"name", entries[i].name},
                    {"path", (*folder / entries[i].name).string()},
                    {"folder", entries[i].folder}});
  }
  json parent = nullptr;
  if (*folder != folder->root_path()) parent = folder->parent_path().string();
  return json{{"dir", folder->string()},
              {"parent", parent},
              {"entries", std::move(list)},
              {"truncated", cut_short || entries.size() > limit}};
}

std::expected<std::string, std::string> check_answer(const kestrin_shell::DialogRequest& request,
                                                     const std::string& text) {
  auto path = absolute_path(text);
  if (!path) return std::unexpected(path.error());
  // Each kind has one refusal for whatever is wrong on disk (missing, hidden,
  // unreadable, of the wrong kind), so that answers tell nothing about paths
  // the page may not see.
  switch (request.kind) {
    case kestrin_shell::DialogKind::Folder: {
      const auto target = visible_target(*path);
      if (!target || !usable(*target, Need::Folder)) {
        return std::unexpected(fmt::format("无法选择这个文件夹：{}", path->string()));
      }
      return path->string();
    }
    case kestrin_shell::DialogKind::Open: {
      // The name is judged before the disk is asked anything.
      if (!matches_filter(request, *path)) {
        return std::unexpected(fmt::format("请选择{}：{}", request.filter->name, path->string()));
      }
      const auto target = visible_target(*path);
      if (!target || !matches_filter(request, *target) || !usable(*target, Need::File)) {
        return std::unexpected(fmt::format("无法选择这个文件：{}", path->string()));
      }
      return path->string();
    }
    case kestrin_shell::DialogKind::Save: {
      const std::string name = path->filename().string();
      if (name.empty() || name == "." || name == ".." || *path == path->root_path()) {
        return std::unexpected(std::string("请填写文件名。"));
      }
      const std::string refusal = fmt::format("不能保存到这里：{}", path->string());
      if (has_hidden_component(*path)) return std::unexpected(refusal);
      const auto folder = visible_target(path->parent_path());
      if (!folder || !usable(*folder, Need::Folder) ||
          ::access(folder->c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(refusal);
      }
      // An existing name is written through: what it leads to must be a
      // visible file this user may replace.
      std::error_code ec;
      const fs::file_status own = fs::symlink_status(*path, ec);
      if (!ec && fs::exists(own)) {
        const auto target = visible_target(*path);
        if (!target || !fs::is_regular_file(fs::status(*target, ec)) ||
            ::access(target->c_str(), W_OK) != 0) {
          return std::unexpected(refusal);
        }
      }
      return path->string();
    }
  }
  return std::unexpected(std::string("未知的对话框。"));
}

}  // namespace kestrin_app::dialog_chooser
