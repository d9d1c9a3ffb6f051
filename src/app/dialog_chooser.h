#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

// The file chooser that a page of the browser transport shows for a dialog the
// back end opened: what the page may see of the user's folders while that
// dialog is open, and which answers it may give. The page lists only what the
// dialog asks for — folders for a folder dialog, folders and the files of the
// dialog's filter otherwise — with the access of the user running Kestrin.
// Hidden entries stay hidden however their path is reached (listed, typed, or
// behind a link), a link counts as what it leads to, entries the user cannot
// open are left out, and refusals do not tell whether a path exists.
namespace kestrin_app::dialog_chooser {

// The dialog as a page shows it: {id, kind, title, filters, defaultPath, home}.
nlohmann::json describe(std::uint64_t id, const kestrin_shell::DialogRequest& request,
                        const std::filesystem::path& home);

// Whether a file's name fits the dialog's filter (any file without a filter).
bool matches_filter(const kestrin_shell::DialogRequest& request, const std::filesystem::path& file);

// The entries of the folder `dir` (an absolute path) that the dialog lets the
// page see: {dir, parent, entries: [{name, path, folder}], truncated}; folders
// first, then by name. Hidden entries, entries the user cannot open and
// everything that is neither a folder nor a fitting file stay out; at most
// `limit` entries are answered, from at most the first 20,000 the folder
// holds (`truncated` says when either bound cut the listing short).
std::expected<nlohmann::json, std::string> list_folder(const kestrin_shell::DialogRequest& request,
                                                       const std::string& dir,
                                                       std::size_t limit = 5000);

// The path a page's answer names, checked against what the dialog asked for:
// an existing file of the filter, an existing folder, or a new or existing
// file's name in an existing folder. The normalised absolute path, or why not.
std::expected<std::string, std::string> check_answer(const kestrin_shell::DialogRequest& request,
                                                     const std::string& path);

// The user's home folder, where a chooser starts.
std::filesystem::path home_folder();

}  // namespace kestrin_app::dialog_chooser
