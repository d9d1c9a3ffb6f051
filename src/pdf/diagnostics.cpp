/*
 * Turns what a PDF translation run records into JSON text and stores it in the job's "diagnostics"
 * folder. Two write paths share one path check, diagnostics_file: timeline events are appended to
 * a growing file, while a run's profile replaces its own file as a whole. Request metrics are
 * folded window by window into a VeskAggregate, which then goes into the profile or becomes the
 * details of a timeline event. Its averages are stored values, so every window has to be added
 * before the aggregate is written out.
 */
#include "pdf/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/atomic_file.h"
#include "common/strict_json.h"
#include "common/write_all.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_pdf::diagnostics {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;

// The timestamp is taken here and not when the line is written, so an event built early and
// appended late keeps the earlier time.
PdfTimelineEvent PdfTimelineEvent::create(std::string job_id, std::string phase,
                                          std::string event) {
  PdfTimelineEvent e;
  e.timestamp_ms = kestrin_store::path::timestamp_ms_string();
  e.job_id = std::move(job_id);
  e.phase = std::move(phase);
  e.event = std::move(event);
  return e;
}

// These setters work on an rvalue and return a reference to that same object, so a chain such as
// create(...).with_run_id(...).with_details(...) moves one event along without copying it. The
// reference dies with the temporary at the end of the full expression: keep the result as a
// PdfTimelineEvent value, not as a reference.
PdfTimelineEvent&& PdfTimelineEvent::with_run_id(std::string id) && {
  run_id = std::move(id);
  return std::move(*this);
}
PdfTimelineEvent&& PdfTimelineEvent::with_target_lang(std::string lang) && {
  target_lang = std::move(lang);
  return std::move(*this);
}
PdfTimelineEvent&& PdfTimelineEvent::with_page_number(std::uint32_t page) && {
  page_number = page;
  return std::move(*this);
}
PdfTimelineEvent&& PdfTimelineEvent::with_duration_ms(std::uint64_t ms) && {
  duration_ms = ms;
  return std::move(*this);
}
PdfTimelineEvent&& PdfTimelineEvent::with_details(nlohmann::json value) && {
  details = std::move(value);
  return std::move(*this);
}

// Members are written one after the other, so the order of the calls is the order in the line. An
// optional field without a value loses its key altogether; no null is written for it.
std::string timeline_line(const PdfTimelineEvent& e) {
  sj::Writer w(sj::Form::Compact);
  w.begin_object();
  w.member("schemaVersion", static_cast<std::uint64_t>(e.schema_version));
  w.member("timestampMs", e.timestamp_ms);
  w.member("jobId", e.job_id);
  if (e.run_id) w.member("runId", *e.run_id);
  w.member("phase", e.phase);
  w.member("event", e.event);
  if (e.target_lang) w.member("targetLang", *e.target_lang);
  if (e.page_number) w.member("pageNumber", static_cast<std::uint64_t>(*e.page_number));
  if (e.duration_ms) w.member("durationMs", *e.duration_ms);
  // A default-constructed details value is JSON null and is left out. An empty object is not null,
  // so it still gets its key.
  if (!e.details.is_null()) {
    w.key("details");
    w.any(e.details);
  }
  w.end_object();
  return w.take();
}

namespace {

// The file `name` in the job's "diagnostics" folder, made when missing. Only
// the last folder is made: a job folder that is gone (a deleted job) is not
// brought back by a late line of its trace. Nothing when the way to it passes
// through a link (the job folder or "diagnostics" itself), which would take
// the write outside the job.
std::optional<fs::path> diagnostics_file(const fs::path& job_dir, std::string_view name) {
  const fs::path file = job_dir / "diagnostics" / std::string(name);
  // Checked before anything is created, so that no folder is made through a link, and again
  // afterwards, when "diagnostics" is sure to exist and can itself be examined.
  if (!kestrin_store::store::check_job_write_target(job_dir, file)) return std::nullopt;
  std::error_code ec;
  // create_directory makes one level and fails when the parent is missing, which is what keeps a
  // deleted job folder from coming back. A folder that already exists is not an error.
  fs::create_directory(file.parent_path(), ec);
  if (ec || !kestrin_store::store::check_job_write_target(job_dir, file)) return std::nullopt;
  return file;
}

}  // namespace

void append_timeline_event(const fs::path& job_dir, PdfTimelineEvent event) {
  const auto file = diagnostics_file(job_dir, "pdf-timeline.jsonl");
  if (!file) return;
  // A link at the file itself is not followed either.
  const int fd =
      ::open(file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Every failed open ends here, including the one O_NOFOLLOW causes for a link at the file's
  // name.
  if (fd < 0) return;
  // One write call per line, so concurrent writers never interleave inside one.
  const std::string line = timeline_line(event) + "\n";
  (void)kestrin_common::write_all(fd, line);  // a trace line that cannot be written is dropped
  ::close(fd);
}

namespace {

using pdf2zh_invoke::PdfBatchSizeBucket;
using pdf2zh_invoke::PdfUnitTranslationMetrics;

// Multiplies each batch size by the number of requests that had it: buckets of size 1 with 3
// requests and size 8 with 2 requests give 3 + 16 = 19 items.
std::uint64_t batch_items(const std::vector<PdfBatchSizeBucket>& buckets) {
  std::uint64_t total = 0;
  for (const auto& b : buckets) total += b.batch_size * b.request_count;
  return total;
}

template <class Json>
Json buckets_json(const std::vector<PdfBatchSizeBucket>& buckets) {
  // The JSON type is a parameter so that the buckets can be nested in either kind of object
  // aggregate_json builds.
  Json out = Json::array();
  for (const auto& b : buckets) {
    Json bucket = Json::object();
    bucket["batchSize"] = b.batch_size;
    bucket["requestCount"] = b.request_count;
    out.push_back(std::move(bucket));
  }
  return out;
}

// The fourteen members of an aggregate, in field order.
template <class Json>
Json aggregate_json(const VeskAggregate& a) {
  // With ordered_json the insertion order below is the written order; with nlohmann::json the keys
  // come out sorted. The profile uses the first, timeline details the second.
  Json out = Json::object();
  out["requestCount"] = a.request_count;
  out["failedRequestCount"] = a.failed_request_count;
  out["totalRequestMs"] = a.total_request_ms;
  out["averageRequestMs"] = a.average_request_ms;
  out["maxRequestMs"] = a.max_request_ms;
  out["p95RequestMs"] = a.p95_request_ms;
  out["totalBatchItems"] = a.total_batch_items;
  out["averageBatchSize"] = a.average_batch_size;
  out["batchSizeDistribution"] = buckets_json<Json>(a.batch_sizes);
  out["totalAssemblyWaitMs"] = a.total_assembly_wait_ms;
  out["averageAssemblyWaitMs"] = a.average_assembly_wait_ms;
  out["maxAssemblyWaitMs"] = a.max_assembly_wait_ms;
  out["totalInputChars"] = a.total_input_chars;
  out["totalOutputChars"] = a.total_output_chars;
  return out;
}

}  // namespace

// Folds one window into the run. Totals and maxima grow step by step, while the averages are
// worked out again from the totals, so the fields agree after every call. Two requests taking 300
// ms and then one taking 90 ms give 390 / 3 = 130 ms, not the 120 ms that averaging 150 and 90
// would give.
void VeskAggregate::add(const PdfUnitTranslationMetrics& w) {
  request_count += w.request_count;
  failed_request_count += w.failed_request_count;
  total_request_ms += w.total_request_ms;
  max_request_ms = std::max(max_request_ms, w.max_request_ms);
  p95_request_ms = std::max(p95_request_ms, w.max_request_ms);
  total_batch_items += batch_items(w.batch_sizes);
  for (const auto& bucket : w.batch_sizes) {
    // A size already seen gets the new count added, so it keeps a single bucket: size 8 with 2
    // requests, then size 8 with 1, becomes size 8 with 3. Repeats within one window merge the
    // same way.
    auto it = std::find_if(batch_sizes.begin(), batch_sizes.end(),
                           [&](const auto& b) { return b.batch_size == bucket.batch_size; });
    if (it != batch_sizes.end()) {
      it->request_count += bucket.request_count;
    } else {
      batch_sizes.push_back(bucket);
    }
  }
  // New sizes were appended at the end, so this sort is what keeps the buckets ascending.
  std::stable_sort(batch_sizes.begin(), batch_sizes.end(),
                   [](const auto& a, const auto& b) { return a.batch_size < b.batch_size; });
  total_input_chars += w.input_chars;
  total_output_chars += w.output_chars;
  // A window may hold no requests. Until the first one is counted the averages stay zero, which
  // also keeps a zero divisor out of the integer divisions.
  if (request_count != 0) {
    // Integer division drops the fraction: 100 ms over 3 requests is 33. The average batch size is
    // a double and keeps it.
    average_request_ms = total_request_ms / request_count;
    average_batch_size = static_cast<double>(total_batch_items) / static_cast<double>(request_count);
    average_assembly_wait_ms = total_assembly_wait_ms / request_count;
  } else {
    average_request_ms = 0;
    average_batch_size = 0.0;
    average_assembly_wait_ms = 0;
  }
}

// Fills in what is known when a run starts. End time, page results, durations and counters are
// left to the caller, and status keeps its default "completed", so a run that ends otherwise has
// to set it before write_profile.
PdfTranslationProfile new_profile(std::string run_id, std::string job_id, std::string source_lang,
                                  std::string target_lang, std::string page_selection,
                                  std::uint32_t pages_requested, std::string started_at) {
  PdfTranslationProfile p;
  p.run_id = std::move(run_id);
  p.job_id = std::move(job_id);
  p.source_lang = std::move(source_lang);
  p.target_lang = std::move(target_lang);
  p.page_selection = std::move(page_selection);
  p.pages_requested = pages_requested;
  p.started_at = std::move(started_at);
  return p;
}

std::string profile_text(const PdfTranslationProfile& p) {
  using Json = nlohmann::ordered_json;
  Json durations = Json::object();
  const auto& d = p.durations_ms;
  durations["total"] = d.total;
  durations["pdf2zhWarmup"] = d.pdf2zh_warmup;
  durations["pdfPrepareFontAssets"] = d.pdf_prepare_font_assets;
  durations["pdfPrepareDocument"] = d.pdf_prepare_document;
  durations["pdfLayout"] = d.pdf_layout;
  durations["pdfUnitCollection"] = d.pdf_unit_collection;
  durations["pdfPrepareOther"] = d.pdf_prepare_other;
  durations["pdfPrepareCacheReset"] = d.pdf_prepare_cache_reset;
  durations["pdfRender"] = d.pdf_render;
  durations["pdf2zhProcess"] = d.pdf2zh_process;
  durations["pageArtifactAssembly"] = d.page_artifact_assembly;
  Json out = Json::object();
  out["schemaVersion"] = p.schema_version;
  out["runId"] = p.run_id;
  out["jobId"] = p.job_id;
  out["status"] = p.status;
  out["sourceLang"] = p.source_lang;
  out["targetLang"] = p.target_lang;
  out["pageSelection"] = p.page_selection;
  out["pagesRequested"] = p.pages_requested;
  out["pagesTranslated"] = p.pages_translated;
  out["pagesFailed"] = p.pages_failed;
  out["startedAt"] = p.started_at;
  out["endedAt"] = p.ended_at;
  out["durationsMs"] = std::move(durations);
  out["invocationCount"] = p.invocation_count;
  out["preparedCacheHits"] = p.prepared_cache_hits;
  out["renderCallCount"] = p.render_call_count;
  // A run without an aggregate gets an explicit null, so the key is present in every profile,
  // unlike the optional keys of a timeline line.
  out["vesk"] = p.vesk ? aggregate_json<Json>(*p.vesk) : Json(nullptr);
  // Invalid UTF-8 in a field is written as the replacement character; the library's default
  // handler would throw instead. Characters outside ASCII are kept as they are, not escaped.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

void write_profile(const fs::path& job_dir, const PdfTranslationProfile& profile) {
  // The run id becomes part of the file name, so writing again for the same run replaces the
  // earlier profile. Once a path is returned the folder exists, and the write below need not
  // create parents.
  const auto file =
      diagnostics_file(job_dir, "pdf-translation-profile-" + profile.run_id + ".json");
  if (!file) return;
  // Replaced by a rename, so a link planted at the file's name is replaced,
  // never written through. A profile that cannot be written is dropped.
  (void)kestrin_common::atomic_file::write_atomic(*file, profile_text(profile),
                                                  kestrin_common::atomic_file::Parents::MustExist);
}

// Uses the same keys as a run's aggregate and adds two counts of its own, so window events and
// end-of-run events can be read alike. The averages cover this window alone: 400 ms over 3
// requests is 133.
nlohmann::json vesk_snapshot_details(const PdfUnitTranslationMetrics& w) {
  const std::uint64_t items = batch_items(w.batch_sizes);
  nlohmann::json out = nlohmann::json::object();
  out["requestCount"] = w.request_count;
  out["failedRequestCount"] = w.failed_request_count;
  out["totalRequestMs"] = w.total_request_ms;
  out["averageRequestMs"] = w.request_count != 0 ? w.total_request_ms / w.request_count : 0;
  out["maxRequestMs"] = w.max_request_ms;
  out["p95RequestMs"] = w.max_request_ms;
  out["totalBatchItems"] = items;
  out["averageBatchSize"] = w.request_count != 0 ? static_cast<double>(items) /
                                                       static_cast<double>(w.request_count)
                                                 : 0.0;
  out["batchSizeDistribution"] = buckets_json<nlohmann::json>(w.batch_sizes);
  // The wait keys are written as zeros so that the key set still covers that of the aggregate.
  out["totalAssemblyWaitMs"] = 0;
  out["averageAssemblyWaitMs"] = 0;
  out["maxAssemblyWaitMs"] = 0;
  out["totalInputChars"] = w.input_chars;
  out["totalOutputChars"] = w.output_chars;
  out["truncatedCount"] = w.truncated_count;
  out["emptyOutputCount"] = w.empty_output_count;
  return out;
}

nlohmann::json vesk_aggregate_details(const VeskAggregate& aggregate) {
  return aggregate_json<nlohmann::json>(aggregate);
}

}  // namespace kestrin_pdf::diagnostics
