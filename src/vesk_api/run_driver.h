#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "common/cancel_flag.h"
#include "store/model.h"
#include "vesk_api/run_registry.h"

// What the three translation runs (lightning, batch chat, llama.cpp) share:
// reading and selecting the segments, registering the run, and the batch loop
// with its marking, saving, status changes and cancel checks. The protocols
// differ only in how batches are cut, how one batch is translated and what
// they write to standard error at a cancel.
namespace vesk_api::run_driver {

using kestrin_store::model::Segment;

// The fields every start request carries.
struct RunTarget {
  std::string run_id;
  std::string job_id;
  std::string translation_file_id;
  std::vector<std::string> source_segment_ids;
  std::string target_lang;
};

// A registered run, owned by the start command's task.
struct ActiveRun {
  RunTarget target;
  std::filesystem::path job_dir;
  std::vector<Segment> selected;
  // The translation file's segments as this run last saved them. While the
  // batches run, the run's writer holds and marks them (see run_batches).
  std::vector<TranslationSegment> working;
  kestrin_common::CancelFlag cancel_flag;
  // The file record's source file and language as the first save made them;
  // later records are rebuilt from these and the working copy.
  std::string source_file_id;
  std::string file_language;
  // Keeps other runs off this run id and translation file until the run ends.
  LiveRunClaim claim;
  // The status as registered; its state is completed when nothing was selected.
  VeskTranslationRunStatus status;
};

// The segments of "segments.json" (in their order) that a run translates: asked
// for, not skipped, not blank, and with a translation segment (the first one
// with its id) that is not skipped.
std::vector<Segment> select_run_segments(
    const std::vector<Segment>& segments, std::span<const std::string> requested_ids,
    const std::vector<TranslationSegment>& translation_segments);

// Claims the run id and file, reads the job, selects the segments, saves the
// file once and registers the run ("翻译运行已开始。"). When nothing is
// selected the run is ended at once with the nothing-to-do change. A failure
// before registration leaves no entry.
std::expected<ActiveRun, std::string> start_run(const kestrin_shell::AppHandle& app,
                                                VeskTranslationRunRegistry& registry,
                                                RunTarget target);

// What one provider call gave for one batch.
struct BatchReply {
  bool ok = false;
  std::string message;
  std::vector<std::string> translations;
};

struct BatchProtocol {
  // Translates the texts of one batch, polling the run's cancel flag.
  std::function<BatchReply(const std::vector<std::string>& texts)> translate;
  // Message when an ok reply holds another number of translations than texts
  // ("{}" translations, "{}" texts); empty when the protocol guarantees the count.
  std::string count_mismatch_format;
  // Called when the cancel flag is seen before batch i of n, or after batch
  // i's call with that call's ok; for the protocol's diagnostics.
  std::function<void(std::size_t i, std::size_t n)> on_cancel_before;
  std::function<void(std::size_t i, bool ok)> on_cancel_after;
};

// Works through the batches (lists of indexes into run.selected) and answers
// the final status: completed, failed at the first failed batch, or cancelled
// at the first cancel check that sees the flag.
//
// The translation file is saved after every step, but the saves are written by
// a writer thread of the run while the next request is already in flight, so
// the run does not wait for the disk between batches. A finished batch and the
// start of the next one, which follow each other at once, are written together
// in one save, begun just after the next request has gone out. The writer always writes
// the latest snapshot of the segment list (a snapshot superseded before its
// turn is skipped, as the next one contains it), and applies the status change
// of a step only once a snapshot containing that step is on disk: the registry
// never reports a step that was not saved. The run waits for the writer before
// every final status and before the save of a cancel, so the files hold the
// final state when the command answers. A failed save ends the run with the
// save's message at its next step, at the latest when the request in flight
// returns; nothing is written after it.
std::expected<VeskTranslationRunStatus, std::string> run_batches(
    VeskTranslationRunRegistry& registry, ActiveRun& run,
    const std::vector<std::vector<std::size_t>>& batches, const BatchProtocol& protocol);

// Runs `body`, the rest of a started run, and makes sure that the run ends
// whatever happens inside it. When the body answers an error (a failed save, a
// failed status change) or throws (an allocation failure, a library's
// exception) while the run is still running or cancelling, the segments it has
// marked "translating" go back to "pending" and are saved, and the run ends
// "failed" with the message; the body's own error is answered. A body that
// ended the run itself (completed, cancelled, failed) is answered unchanged.
std::expected<VeskTranslationRunStatus, std::string> run_to_end(
    VeskTranslationRunRegistry& registry, ActiveRun& run,
    const std::function<std::expected<VeskTranslationRunStatus, std::string>()>& body);

// Stops the run before any batch (nothing reverted).
std::expected<VeskTranslationRunStatus, std::string> cancel_without_batch(
    VeskTranslationRunRegistry& registry, ActiveRun& run);

}  // namespace vesk_api::run_driver
