#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/app_handle.h"
#include "store/model.h"
#include "store/path.h"

// Making jobs: import of one file or of a folder of text files, the built-in
// welcome document, blank text documents, and rebuilding a text job after its
// source was edited.
//
// A new job's directory is created exclusively (store::create_job_dir_exclusive)
// only after every check on the input has passed, and it is removed again when
// anything later fails, so a refused import never leaves a directory behind.
// All functions do blocking file work on the caller's thread.
namespace kestrin_jobs::import {

namespace fs = std::filesystem;
using kestrin_store::model::KestrinDocument;
using kestrin_store::model::KestrinJobBundle;
using kestrin_store::model::Segment;

// The largest text file (and edited text) accepted: 5 MiB, exactly 5 MiB passes.
inline constexpr std::uintmax_t kMaxTextBytes = 5u * 1024u * 1024u;

// Imports one text, Markdown or PDF file as a new single-file job.
std::expected<KestrinJobBundle, kestrin_common::Error> import_kestrin_document_from_path(
    const kestrin_store::path::JobsRoot& jobs, const std::string& path);

// Imports every text and Markdown file under a folder (at most 200) as one job.
std::expected<KestrinJobBundle, std::string> import_kestrin_project_from_directory(
    const kestrin_store::path::JobsRoot& jobs, const std::string& path);

// The built-in Markdown text of the welcome job.
std::string_view welcome_markdown();

// Returns the stored welcome job, or creates it when nothing is at its place.
std::expected<KestrinJobBundle, std::string> create_welcome_document(const kestrin_store::path::JobsRoot& jobs);

// The file name stem a typed document name becomes (without ".txt").
std::string clean_blank_document_name(std::string_view name);

// A new empty plain-text job named after `name`.
std::expected<KestrinJobBundle, std::string> create_blank_txt_document(const kestrin_store::path::JobsRoot& jobs,
                                                                          const std::string& name);

// Replaces the text of a single-file TXT job and rebuilds its blocks and
// segments; translations, translation files and revisions are dropped.
std::expected<KestrinJobBundle, std::string> update_txt_source_file(const kestrin_store::path::JobsRoot& jobs,
                                                                       const std::string& job_id,
                                                                       const std::string& file_id,
                                                                       const std::string& text);

// Rebuilds one TXT file's blocks and segments in memory from `text`.
std::expected<void, std::string> rebuild_txt_source_file(KestrinDocument& document,
                                                         std::vector<Segment>& segments,
                                                         const std::string& file_id,
                                                         const std::string& text);

// The open dialogs: the chosen path, or nothing when the user cancels. They
// wait for the answer on the calling (pool) thread, never on the main thread.
using PickedPath = std::optional<std::string>;
std::expected<PickedPath, std::string> pick_kestrin_import_path(
    const kestrin_shell::AppHandle& app);
std::expected<PickedPath, std::string> pick_kestrin_import_directory(
    const kestrin_shell::AppHandle& app);

}  // namespace kestrin_jobs::import
