#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The one atomic write of the job store and every other JSON state file.
//
// The new content goes to a temporary file beside the target, is flushed to the
// disk, and is then renamed over the target; the directory is flushed last so
// the rename itself survives a power cut. The target is never removed first: at
// every moment a reader (or a restart after a crash) finds either the complete
// old file or the complete new one, never no file at all.
//
// Safe from any thread. Writers of the same target within the process take
// turns (they share the temporary file); which of them comes last decides the
// content. Callers that read a file, change it and write it back still need a
// lock of their own around the whole sequence (the job store's lock).
namespace kestrin_common::atomic_file {

// The temporary path for a target: the target's extension (or "json" when it has
// none or it is not UTF-8) followed by ".tmp", in the target's directory.
// "index.json" -> "index.json.tmp", "notes" -> "notes.json.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Replaces `target` by `bytes`: creates the parent directory, writes and fsyncs
// the temporary file, renames it over the target and fsyncs the directory.
// Messages:
//   "无法创建 JSON 目录 {}: {}"      the parent cannot be created
//   "无法写入临时 JSON 文件 {}: {}"  the temporary file cannot be written
//   "无法替换 JSON 文件 {}: {}"      an existing target cannot be replaced
//   "无法提交 JSON 文件 {}: {}"      the rename fails for a target not yet there
// On failure the temporary file is left in place (the next write truncates it)
// and the target keeps its old content.
// With `Parents::MustExist` no directory is made: a target whose folder has
// gone (a job folder deleted meanwhile) fails at the temporary file with
// "无法写入临时 JSON 文件 {}: No such file or directory" instead of bringing the
// folder back.
enum class Parents { Create, MustExist };
std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              Parents parents = Parents::Create);

// Replaces `target`, a file in a folder the user chose (an export), by `bytes`
// in the same way, through a temporary file of a unique name beside it
// (".{file name}.XXXXXX"), so that no file of the user's is taken for the
// temporary one; it is removed again when a step fails, and the target keeps
// its old content. Creates no directory. Answers the errno of the failed step.
// The fault hook applies (steps WriteTemp and Rename).
std::expected<void, int> replace_with_unique_temp(const std::filesystem::path& target,
                                                  std::string_view bytes);

// copy_with_unique_temp with a check between the flush and the rename:
// `source` is never moved or changed, its bytes go to a temporary file of a
// unique name beside the target (".{file name}.XXXXXX"), are flushed to the
// disk, `check` may refuse the copy, and the copy is renamed over the target,
// whose directory is flushed last. The target is never removed first: until the rename it keeps
// its old content, and a refused or failed copy never replaces it. Creates no
// directory; a link at the source is not followed. The temporary file is
// removed again when a step fails. The fault hook applies (steps WriteTemp and
// Rename).
struct CopyFailure {
  enum class At { Copy, Check, Rename };
  At at = At::Copy;
  int error = 0;        // the errno of Copy and Rename
  std::string message;  // the refusal of Check
};
using CopyCheck = std::function<std::expected<void, std::string>(const std::filesystem::path& copy)>;
std::expected<void, CopyFailure> replace_with_checked_copy(const std::filesystem::path& source,
                                                           const std::filesystem::path& target,
                                                           const CopyCheck& check);

// True for a name the unique temporary files of `file_name` get
// (".page-0001.pdf.Ab12Cd" for "page-0001.pdf"): what a process killed in the
// middle of a copy leaves behind.
bool is_checked_copy_temp_name(std::string_view name, std::string_view file_name);

// The same for a large file the caller already has on disk: `source` is copied
// (in the kernel, without passing through memory) into a temporary file of a
// unique name beside `target`, flushed and renamed over the target. Answers the
// number of bytes copied, or the errno of the failed step; on failure the
// temporary file is removed and the target keeps its old content. Creates no
// directory. The fault hook applies (steps WriteTemp and Rename).
std::expected<std::uint64_t, int> copy_with_unique_temp(const std::filesystem::path& source,
                                                        const std::filesystem::path& target);

// The first half of an atomic write, for a caller that renames the file into
// place itself as part of a larger change (keeping the file it replaces aside,
// say): writes `bytes` to the new file `path` (mode `mode` less the umask),
// flushes it to the disk and closes it. An existing file or link at `path` is
// refused (EEXIST at Create). On failure answers the step and its errno; a file
// already created stays for the caller to remove. No fault hook applies: the
// caller's own steps carry its faults.
struct SyncedFileFailure {
  enum class At { Create, Write, Sync };
  At at = At::Create;
  int error = 0;
};
std::expected<void, SyncedFileFailure> write_new_synced(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       unsigned mode = 0644);

// For writers that produce the file themselves: a new, empty file of a unique
// name beside `target` (".{file name}.XXXXXX", mode 0644), open for writing.
// The caller writes and closes `fd`, then calls `commit_unique_temp`, or
// removes the file when its writing fails.
struct UniqueTemp {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<UniqueTemp, int> create_unique_temp(const std::filesystem::path& target);

// Flushes the written temporary file to the disk, renames it over `target` and
// flushes the directory. On failure the temporary file is removed and the
// target keeps its old content. The fault hook applies (step Rename).
std::expected<void, int> commit_unique_temp(const std::filesystem::path& temp,
                                            const std::filesystem::path& target);

// Flushes the entries of a directory (a file created, renamed or removed in it)
// to the disk. Best effort, as after a rename: a failure is not reported.
void sync_directory(const std::filesystem::path& dir);

// ---- Fault seam for tests ------------------------------------------------------

// The steps of write_atomic at which a test may inject a failure.
enum class Step { CreateParent, WriteTemp, Rename };

// Called before each step with the step and the target; a non-zero errno value
// makes that step fail with it, as if the system had answered so, and 0 lets
// it run. Only tests install one.
using FaultHook = std::function<int(Step step, const std::filesystem::path& target)>;

// Installs `hook` for every thread until it is replaced; an empty one removes
// it. Install and remove it while no write is running.
void set_fault_hook(FaultHook hook);

// A path in its display form: bytes that are not UTF-8 become U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace kestrin_common::atomic_file
