#include "app/dialog_chooser.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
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
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return std::unexpected(fmt::format("不是文件夹：{}", folder->string()));

  struct Entry {
    std::string name;
    bool folder;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(*folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::unexpected(fmt::format("无法读取文件夹 {}：{}", folder->string(), ec.message()));
  const bool files_wanted = request.kind != kestrin_shell::DialogKind::Folder;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    // Links count as what they point to; a broken one is left out.
    std::error_code status_error;
    const fs::file_status status = fs::status(entry.path(), status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      entries.push_back({name, true});
    } else if (files_wanted && fs::is_regular_file(status) && matches_filter(request, entry.path())) {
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
              {"truncated", entries.size() > limit}};
}

std::expected<std::string, std::string> check_answer(const kestrin_shell::DialogRequest& request,
                                                     const std::string& text) {
  auto path = absolute_path(text);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  switch (request.kind) {
    case kestrin_shell::DialogKind::Folder:
      if (!fs::is_directory(status)) return std::unexpected(fmt::format("不是文件夹：{}", path->string()));
      return path->string();
    case kestrin_shell::DialogKind::Open:
      if (!fs::is_regular_file(status)) return std::unexpected(fmt::format("不是文件：{}", path->string()));
      if (!matches_filter(request, *path)) {
        return std::unexpected(fmt::format("请选择{}：{}", request.filter->name, path->string()));
      }
      return path->string();
    case kestrin_shell::DialogKind::Save: {
      const std::string name = path->filename().string();
      if (name.empty() || name == "." || name == ".." || *path == path->root_path()) {
        return std::unexpected(std::string("请填写文件名。"));
      }
      if (fs::is_directory(status)) return std::unexpected(fmt::format("这是一个文件夹：{}", path->string()));
      if (fs::exists(status) && !fs::is_regular_file(status)) {
        return std::unexpected(fmt::format("不能保存到这里：{}", path->string()));
      }
      if (!fs::is_directory(path->parent_path(), ec)) {
        return std::unexpected(fmt::format("文件夹不存在：{}", path->parent_path().string()));
      }
      return path->string();
    }
  }
  return std::unexpected(std::string("未知的对话框。"));
}

}  // namespace kestrin_app::dialog_chooser
