/*
 * Builds timeline events for PDF work and appends each as one JSON line to a file in the job's
 * directory. A caller starts with create, chains the setters on the temporary and passes the
 * result to append_timeline_event, which renders it through timeline_line. The file is opened and
 * closed on every call, so no state is shared between calls.
 */
#include "kestrin_jobs/formats/pdf/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/strict_json.h"
#include "kestrin_jobs/store/path.h"

namespace kestrin_jobs::formats::pdf::diagnostics {

namespace fs = std::filesystem;
namespace sj = kestrin_common::strict_json;

PdfTimelineEvent PdfTimelineEvent::create(std::string job_id, std::string phase,
                                          std::string event) {
  PdfTimelineEvent e;
  e.timestamp_ms = path::timestamp_ms_string();
  e.job_id = std::move(job_id);
  e.phase = std::move(phase);
  e.event = std::move(event);
  return e;
}

// Changes the temporary in place and returns a reference to it, not a copy. The chain must be
// consumed within the same full expression, or the reference outlives its object.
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

// Members are written in the order of the calls. An absent optional drops its key entirely, so a
// reader never meets a null runId or pageNumber.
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
  if (!e.details.is_null()) {
    w.key("details");
    w.any(e.details);
  }
  w.end_object();
  return w.take();
}

void append_timeline_event(const fs::path& job_dir, PdfTimelineEvent event) {
  const fs::path dir = job_dir / "diagnostics";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  const int fd = ::open((dir / "pdf-timeline.jsonl").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // One write call per line, so concurrent writers never interleave inside one.
  const std::string line = timeline_line(event) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // An interrupted write has stored nothing and is retried; any other failure gives up on the
    // rest of the line.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace kestrin_jobs::formats::pdf::diagnostics
