#pragma once

// Putting a staged layout pack in place so that a failure at any later step
// leaves the previously installed pack exactly as it was: the pack directory
// swap and the install record, each as a transaction that restores the
// previous state when dropped without a commit, the removal of Python
// bytecode, and the repair of a swap that a crash interrupted.
//
// All operations are synchronous file-system calls made by the one running
// install (or at start-up, before any install can run).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel_flag.h"
#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/pack_download.h"
#include "managed_pdf2zh/profile.h"

namespace managed_pdf2zh::install {

namespace fs = std::filesystem;

// The swapped pack directory and the previous pack kept aside for rollback.
class PackInstallTransaction {
 public:
  // Moves an existing pack directory aside (a sibling named
  // ".{name}.previous-{pid}-{ms}") and renames `staged` into its place; on a
  // failed second rename the previous pack is put back.
  static std::expected<PackInstallTransaction, std::string> activate(const fs::path& staged,
                                                                     const fs::path& pack_dir);

  PackInstallTransaction(PackInstallTransaction&& other) noexcept;
  PackInstallTransaction& operator=(PackInstallTransaction&&) = delete;
  PackInstallTransaction(const PackInstallTransaction&) = delete;
  PackInstallTransaction& operator=(const PackInstallTransaction&) = delete;
  // Without a commit: removes the new pack and renames the previous one back.
  ~PackInstallTransaction();

  // Keeps the new pack and removes the previous one; never fails (a failed
  // clean-up is logged).
  void commit();

  const std::optional<fs::path>& backup() const { return backup_; }

 private:
  PackInstallTransaction(fs::path pack_dir, std::optional<fs::path> backup)
      : pack_dir_(std::move(pack_dir)), backup_(std::move(backup)) {}
  fs::path pack_dir_;
  std::optional<fs::path> backup_;
  bool committed_ = false;
  bool moved_from_ = false;
};

// The replaced "manifest.json" kept aside for rollback.
class ManifestInstallTransaction {
 public:
  // Moves an existing manifest aside and renames `temp` into its place.
  static std::expected<ManifestInstallTransaction, std::string> replace(
      const fs::path& temp, const fs::path& manifest_path, const std::string& suffix);

  ManifestInstallTransaction(ManifestInstallTransaction&& other) noexcept;
  ManifestInstallTransaction& operator=(ManifestInstallTransaction&&) = delete;
  ManifestInstallTransaction(const ManifestInstallTransaction&) = delete;
  ManifestInstallTransaction& operator=(const ManifestInstallTransaction&) = delete;
  ~ManifestInstallTransaction();

  void commit();

 private:
  ManifestInstallTransaction(fs::path manifest_path, std::optional<fs::path> backup)
      : manifest_path_(std::move(manifest_path)), backup_(std::move(backup)) {}
  fs::path manifest_path_;
  std::optional<fs::path> backup_;
  bool committed_ = false;
  bool moved_from_ = false;
};

// Writes the install record through a synced temporary file beside it.
std::expected<ManifestInstallTransaction, std::string> write_manifest(
    const layout::Pdf2zhLayout& layout, const profile::Pdf2zhProfile& profile,
    const std::string& source_url, std::optional<std::uint64_t> expected_size,
    const std::optional<std::string>& sha256, bool custom,
    const capabilities::Pdf2zhEngineCapabilities& capabilities, const ArchiveStats& stats);

// Removes "*.pyc" files and "__pycache__" directories below `dir`, never
// following symbolic links; the cancel flag is looked at before every entry.
std::expected<void, std::string> scrub_python_bytecode_inner(
    const fs::path& dir, const kestrin_common::CancelFlag& cancel);

// Finishes what an install killed between the swap and its commit left
// behind: when a rollback copy of the previous pack is still there, the
// uncommitted new pack goes and the previous one comes back whole; copies
// already committed for removal, temporary install records and the staging
// directory are removed. Answers whether a previous pack was restored. Call it
// only while no install runs (at start-up, and by the install itself).
bool recover_interrupted_activation(const layout::Pdf2zhLayout& layout);

// ---- Fault seam for tests ------------------------------------------------------

enum class ActivationStep {
  MoveAside,        // before the previous pack is renamed to its rollback copy
  MoveIn,           // before the staged pack is renamed into place
  ManifestTemp,     // before the record's temporary file is created
  ManifestReplace,  // before the temporary record is renamed into place
  CommitPack,       // before the rollback copy is set aside for removal
  RemoveBackup,     // before that copy is removed
  CommitManifest,   // before the previous record is removed
};

// Called before each step; a non-zero errno value makes the step fail as if
// the system had answered so. Only tests install one (while no install runs).
using ActivationHook = std::function<int(ActivationStep step)>;
void set_activation_hook(ActivationHook hook);

}  // namespace managed_pdf2zh::install
