#include "kestrin_jobs/pdf_run.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/env.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "common/try.h"
#include "kestrin_jobs/pdf_artifact_repair.h"
#include "kestrin_jobs/pdf_page_commit.h"
#include "kestrin_jobs/pdf_repair.h"
#include "kestrin_jobs/pdf_summary.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/protocol.h"
#include "pdf/diagnostics.h"
#include "pdf/page_artifact_compression.h"
#include "pdf/page_state.h"
#include "pdf/pdf2zh_invoke.h"
#include "pdf/progress.h"
#include "pdf/rasterize.h"
#include "pdf/run_state.h"
#include "store/path.h"
#include "store/store.h"

namespace kestrin_jobs {

namespace pipeline = kestrin_pdf::pdf2zh_invoke;

namespace {

constexpr std::size_t kDefaultChunkSize = 10;
constexpr std::size_t kShortLightningRunPages = 30;
constexpr std::size_t kShortLightningRunChunkSize = 100;
constexpr std::size_t kLargestChunkSize = 1000;

}  // namespace

PdfUnitProviderConfig shim_provider_from_parts(std::string_view base_url,
                                               const std::optional<std::string>& provider_id,
                                               std::string_view endpoint,
                                               const std::optional<std::string>& internal_token,
                                               const std::optional<std::string>& body_password,
                                               std::uint64_t timeout_ms) {
  auto lightning = [&] {
    return pipeline::LightningProvider{
        std::string(base_url),
        endpoint.empty() ? std::string(kDefaultLightningEndpoint) : std::string(endpoint),
        internal_token.value_or(""), body_password.value_or(""), timeout_ms};
  };
  auto batch_chat = [&] { return pipeline::MobileBatchChatProvider{std::string(base_url), timeout_ms}; };
  if (provider_id == kLightningProviderId) return lightning();
  if (provider_id == kBatchChatProviderId) return batch_chat();
  if (provider_id == kLlamaCppProviderId) {
    return pipeline::LlamaCppProvider{std::string(base_url), timeout_ms};
  }
  // An id this build does not know counts as none: the endpoint decides.
  if (endpoint.empty()) return batch_chat();
  return lightning();
}

std::string_view provider_id_of(const PdfUnitProviderConfig& config) {
  struct Id {
    std::string_view operator()(const pipeline::LightningProvider&) const {
      return kLightningProviderId;
    }
    std::string_view operator()(const pipeline::MobileBatchChatProvider&) const {
      return kBatchChatProviderId;
    }
    std::string_view operator()(const pipeline::LlamaCppProvider&) const {
      return kLlamaCppProviderId;
    }
  };
  return std::visit(Id{}, config);
}

std::size_t pdf_run_chunk_size_for_provider_id(const std::optional<std::string>& provider_id,
                                               std::size_t pages_to_process) {
  if (provider_id != kLightningProviderId) return kDefaultChunkSize;
  // Read on every call, so a changed setting applies to the next run.
  const std::size_t configured = kestrin_common::env::positive_usize(kLightningChunkSizeVariable, 0);
  if (configured != 0) return std::min(configured, kLargestChunkSize);
  return pages_to_process <= kShortLightningRunPages ? kShortLightningRunChunkSize
                                                     : kDefaultChunkSize;
}

std::size_t pdf_run_chunk_size_for_provider(const PdfUnitProviderConfig& config,
                                            std::size_t pages_to_process) {
  return pdf_run_chunk_size_for_provider_id(std::string(provider_id_of(config)), pages_to_process);
}

}  // namespace kestrin_jobs

// ---- The run ----------------------------------------------------------------------

namespace kestrin_jobs {

namespace {

namespace page_state = kestrin_pdf::page_state;
using kestrin_common::Error;
using kestrin_common::ErrorCode;
namespace run_state = kestrin_pdf::run_state;
namespace diagnostics = kestrin_pdf::diagnostics;
namespace compression = kestrin_pdf::page_artifact_compression;
namespace fs = std::filesystem;
using kestrin_pdf::PdfError;
using page_state::PdfPageTranslation;
using page_state::PdfPageTranslationState;
using run_state::PdfTranslationRun;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNotPdfMessage = "当前文档不是 PDF，无法按页翻译。";
constexpr std::string_view kNoBaseUrlMessage =
    "PDF 翻译需要配置 API 地址。请先启动本地运行时或配置远程 API。";
constexpr std::string_view kNoTextSentMessage =
    "PDF 重翻没有向翻译模型发送任何文本，已拒绝复用旧译文。请确认该页包含可提取文本后再试。";
constexpr std::string_view kNothingRenderedMessage = "PDF 批次未生成译文页。";
constexpr std::string_view kAdmissionClosedMessage = "该文档正在删除或本地数据正在清除，暂时无法开始 PDF 翻译。";
constexpr std::uint64_t kDefaultTimeoutMs = 120000;

std::uint64_t whole_ms_since(SteadyClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

Json pages_json(const std::vector<std::uint32_t>& pages) {
  Json out = Json::array();
  for (const auto page : pages) out.push_back(page);
  return out;
}

const PdfPageTranslation* record_of(const PdfPageTranslationState& state, std::uint32_t page) {
  for (const auto& record : state.pages) {
    if (record.page_number == page) return &record;
  }
  return nullptr;
}
PdfPageTranslation* mutable_record_of(PdfPageTranslationState& state, std::uint32_t page) {
  for (auto& record : state.pages) {
    if (record.page_number == page) return &record;
  }
  return nullptr;
}

// Text units a window's results report for the pages of its chunk, each page
// once (the first result of a page is the one that counts).
std::uint64_t source_units_of(const std::vector<PdfPageResult>& results,
                              const std::vector<std::uint32_t>& chunk) {
  std::set<std::uint32_t> seen;
  std::uint64_t units = 0;
  for (const auto& result : results) {
    if (std::find(chunk.begin(), chunk.end(), result.page_number) == chunk.end()) continue;
    if (!seen.insert(result.page_number).second) continue;
    units += result.source_unit_count;
  }
  return units;
}

// The result kind of a page whose window ran past the layout worker's time
// budget or memory limit: a run that continues leaves it alone, since it would
// only hold the worker as long again; a forced run tries it anew.
constexpr std::string_view kOverBudgetResultKind = "over_budget";

bool failed_over_budget(const PdfPageTranslation* record) {
  return record != nullptr && record->status == "failed" &&
         record->result_kind == kOverBudgetResultKind;
}

// A page with an outcome that needs no more work: translated, with its
// artifact or as a page without text.
bool is_done(const PdfPageTranslation* record) {
  return record != nullptr && record->status == "translated" &&
         (record->translated_pdf_path.has_value() || record->result_kind == "no_text");
}

void remove_tree_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// What a process killed in the middle of installing a page left in the
// language's folder: temporary copies, never an artifact.
void remove_commit_leftovers(const fs::path& pages_dir) {
  std::error_code ec;
  fs::directory_iterator it(pages_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".page-") || name.size() < 8) continue;
    const std::string file_name = name.substr(1, name.size() - 8);
    if (!file_name.ends_with(".pdf")) continue;
    if (!kestrin_common::atomic_file::is_checked_copy_temp_name(name, file_name)) continue;
    if (fs::is_regular_file(it->symlink_status(ec))) fs::remove(it->path(), ec);
  }
}

// The page commits of a run's windows, on a thread of their own, in the order
// the pages arrive: a window's callback only hands each result over, so the
// worker renders the next page while the previous one is flushed to the disk
// (a commit waits for several flushes). Each commit holds `state_mutex`, which
// guards the run's page state and commit totals against the run's own
// thread; the committers handed over must outlive finish().
class CommitLane {
 public:
  explicit CommitLane(std::mutex& state_mutex)
      : state_mutex_(state_mutex), thread_(start_lane([this] { drain(); })) {}
  ~CommitLane() { finish(); }
  CommitLane(const CommitLane&) = delete;
  CommitLane& operator=(const CommitLane&) = delete;

  void push(PdfPageCommitter& committer, PdfPageResult result) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({&committer, std::move(result)});
    }
    ready_.notify_all();
  }

  // Returns once every page handed over so far is committed or rejected.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  // Commits what is left and stops the thread.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Throws like a std::thread that cannot start, so the run fails with the
  // system's reason.
  static kestrin_common::SideThread start_lane(std::function<void()> work) {
    auto thread = kestrin_common::SideThread::start(std::move(work));
    if (!thread) throw std::system_error(thread.error(), "the page commits cannot start");
    return std::move(*thread);
  }

  struct Item {
    PdfPageCommitter* committer;
    PdfPageResult result;
  };

  void drain() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      {
        std::lock_guard state_lock(state_mutex_);
        commit(*item.committer, item.result);
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  static void commit(PdfPageCommitter& committer, PdfPageResult& result) {
    try {
      committer.commit(result);
    } catch (const std::exception& e) {
      committer.commit_failed(
          result, fmt::format("PDF 第 {} 页提交失败: {}", result.page_number, e.what()));
    } catch (...) {
      committer.commit_failed(result, fmt::format("PDF 第 {} 页提交失败。", result.page_number));
    }
  }

  std::mutex& state_mutex_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool closed_ = false;
  kestrin_common::SideThread thread_;
};

// One page window of a run in flight on a worker lane: its thread runs the
// window (once more on a new worker when its worker died under it); the run's
// thread settles it, in chunk order, once the thread has ended.
struct WindowFlight {
  std::size_t index = 0;
  std::vector<std::uint32_t> chunk;
  fs::path chunk_dir;
  managed_pdf2zh::worker::WorkerLane lane = managed_pdf2zh::worker::kSharedWorkerLane;
  SteadyClock::time_point start;
  std::unique_ptr<PdfPageCommitter> committer;
  std::mutex held_mutex;
  std::vector<PdfPageResult> held;  // every result the window delivered, in order
  std::set<std::uint32_t> delivered_before_retry;
  std::uint32_t invocations = 0;
  std::optional<std::expected<pipeline::Pdf2zhOutput, kestrin_pdf::PdfError>> window;
  bool ended = false;  // guarded by LaneSignal::mutex
  std::thread thread;
};

// What the windows' threads and the lanes' worker starts tell the run's
// thread: lanes that became free, and (through WindowFlight::ended) windows
// that ended.
struct LaneSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<managed_pdf2zh::worker::WorkerLane> free;
};

// The values the set-up computes and the chunk loop and the end of the run
// share, and the run's steps. One instance per admitted run, on the command's
// thread.
class PdfRun {
 public:
  PdfRun(const kestrin_shell::AppHandle& app, PdfTranslationCancelState& runs,
         const TranslatePdfPagesRequest& request, std::string run_id, std::string run_key)
      : app_(app),
        runs_(runs),
        request_(request),
        run_id_(std::move(run_id)),
        run_key_(std::move(run_key)) {}

  // The whole run. Every way out after the run state was written leaves a
  // state that is not "running" on disk (as far as the disk lets it).
  std::expected<PdfPageTranslationState, Error> execute() {
    std::expected<PdfPageTranslationState, Error> result =
        std::unexpected(std::string("PDF 翻译失败。"));
    try {
      result = run();
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("PDF 翻译失败: {}", e.what()));
    } catch (...) {
      result = std::unexpected(std::string("PDF 翻译失败: 未知错误。"));
    }
    if (!result && run_state_written_ && !ended_) write_failed_state(result.error());
    return result;
  }

  // Whether the background compression is to start once the run has ended,
  // and with which run id filter.
  struct Compression {
    std::uint32_t source_page_count = 0;
    std::optional<std::string> run_id_filter;
  };
  const std::optional<Compression>& compression_after_end() const { return compress_after_; }

 private:
  std::expected<PdfPageTranslationState, Error> run() {
    if (auto prepared = set_up(); !prepared) return std::unexpected(std::move(prepared.error()));
    if (nothing_to_do_) return std::move(state_);
    if (auto looped = chunk_loop(); !looped) return std::unexpected(std::move(looped.error()));
    return finish();
  }

  // ---- Set-up ---------------------------------------------------------------------

  std::expected<void, Error> set_up() {
    const auto& r = request_;
    // The repair comes first, with this run's own key: the language is the
    // run's already, and the repair may rewrite it for the run. Its outcome
    // does not matter here; what it could not mend fails the steps below.
    (void)repair_pdf_job_inner(app_, runs_, r.job_id, run_key_);
    // From here no compression pass changes this language's files until the
    // run has ended (a pass of the previous run may still be going).
    no_compression_.emplace(compression::compression_key(r.job_id, r.target_lang));
    KESTRIN_TRY(const fs::path root, kestrin_store::path::jobs_root(app_));
    KESTRIN_TRY(const auto bundle, kestrin_store::store::load_job_bundle(root, r.job_id));
    if (bundle.document.format != "pdf") {
      return kestrin_common::fail(ErrorCode::InvalidInput, std::string(kNotPdfMessage));
    }
    KESTRIN_TRY(source_pdf_, kestrin_store::store::cached_pdf_source_path(app_, r.job_id));
    auto counted = kestrin_pdf::rasterize::count_pages(app_, source_pdf_);
    if (!counted) return std::unexpected(counted.error().error());
    page_count_ = *counted;
    KESTRIN_TRY(selected_, page_state::parse_pdf_page_selection(r.page_selection, page_count_));
    KESTRIN_TRY(job_dir_, kestrin_store::path::checked_job_dir(root, r.job_id));

    const fs::path pages_dir =
        job_dir_ / "translated-pages" / page_state::pdf_page_language_dir(r.target_lang);
    if (const auto ec = kestrin_store::path::create_dirs_below(job_dir_, pages_dir)) {
      return std::unexpected(fmt::format("无法创建 PDF 页译文目录: {}", ec.message()));
    }
    remove_commit_leftovers(pages_dir);
    // Read only now that the run owns the language: nothing else writes it
    // until the run ends.
    KESTRIN_TRY(state_, page_state::read_pdf_page_translation_state(job_dir_, page_count_,
                                                                    r.target_lang));

    if (r.source_lang && *r.source_lang != "auto") {
      source_lang_ = *r.source_lang;
    } else if (!bundle.document.files.empty() && bundle.document.files.front().source_lang) {
      source_lang_ = *bundle.document.files.front().source_lang;
    } else {
      source_lang_ = "en";
    }
    const std::string base_url(kestrin_common::text::trim(r.vesk_base_url));
    if (base_url.empty()) {
      return kestrin_common::fail(ErrorCode::InvalidInput, std::string(kNoBaseUrlMessage));
    }
    const std::string endpoint(kestrin_common::text::trim(r.provider_endpoint.value_or("")));
    provider_ = shim_provider_from_parts(base_url, r.provider_id, endpoint,
                                         r.provider_internal_token, r.provider_body_password,
                                         r.timeout_ms.value_or(kDefaultTimeoutMs));
    force_ = r.force.value_or(false);
    mode_ = !force_                               ? "continue"
            : selected_.size() == page_count_     ? "retranslate-all"
                                                  : "retranslate-selected";
    for (const auto page : selected_) {
      const PdfPageTranslation* record = record_of(state_, page);
      if (force_ || (!is_done(record) && !failed_over_budget(record))) to_process_.push_back(page);
    }
    chunk_size_ = pdf_run_chunk_size_for_provider(provider_, to_process_.size());

    timeline("translation.requested", false,
             Json{{"pageSelection", r.page_selection},
                  {"sourcePageCount", page_count_},
                  {"selectedPageCount", selected_.size()},
                  {"pagesToProcess", to_process_.size()},
                  {"force", force_},
                  {"mode", mode_},
                  {"providerId", r.provider_id.value_or("default")},
                  {"sourceLang", source_lang_}});

    if (to_process_.empty()) {
      timeline("translation.skipped", false,
               Json{{"reason", "all-requested-pages-already-translated"},
                    {"pageSelection", r.page_selection},
                    {"selectedPageCount", selected_.size()}});
      KESTRIN_CHECK(sync_pdf_page_translation_summary(root, r.job_id, r.target_lang, state_));
      compress_after_ = Compression{page_count_, std::nullopt};
      nothing_to_do_ = true;
      return {};
    }

    run_start_ = SteadyClock::now();
    run_ = PdfTranslationRun::create(run_id_, r.job_id, r.target_lang, mode_, to_process_,
                                     runs_.owner_session_id());
    run_.sent_unit_count = 0;
    KESTRIN_CHECK(run_state::write_pdf_run_state(job_dir_, run_));
    run_state_written_ = true;
    timeline("run.started", true,
             Json{{"mode", mode_},
                  {"requestedPages", pages_json(to_process_)},
                  {"requestedPageCount", to_process_.size()},
                  {"chunkSize", chunk_size_},
                  {"ownerSessionId", runs_.owner_session_id()}});
    profile_ = diagnostics::new_profile(run_id_, r.job_id, source_lang_, r.target_lang,
                                        r.page_selection,
                                        static_cast<std::uint32_t>(to_process_.size()),
                                        kestrin_store::path::timestamp_ms_string());
    // A forced run deletes nothing up front: each page's earlier translation is
    // replaced only when its new one is installed, so pages the run never
    // reaches (a pause, a failure, a server that is down) keep theirs.
    kestrin_pdf::pdf2zh_invoke::emit_progress_phase(
        app_, r.job_id, "warmup", 0, "正在准备翻译引擎…",
        static_cast<std::uint32_t>(to_process_.size()));

    run_tmp_ = job_dir_ / ".tmp" / "pdf-runs" / run_id_;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(run_tmp_, ec))) {
      fs::remove_all(run_tmp_, ec);
      if (ec) return std::unexpected(fmt::format("无法清理旧 PDF run 临时目录: {}", ec.message()));
    }
    if (const auto made = kestrin_store::path::create_dirs_below(job_dir_, run_tmp_)) {
      return std::unexpected(fmt::format("无法创建 PDF run 临时目录: {}", made.message()));
    }
    return {};
  }

  // ---- Chunk loop ------------------------------------------------------------------

  // The windows run on as many worker lanes as the machine allows, each
  // preparing, translating and rendering its own chunk, so the next windows
  // are prepared while earlier ones are translated and rendered. They are
  // settled (timeline, page accounting, run state) in chunk order, by this
  // thread; their pages are committed by one commit lane as they come. The
  // first window that fails, or a pause, stops the windows still running.
  std::expected<void, Error> chunk_loop() {
    KESTRIN_TRY(const fs::path root, kestrin_store::path::jobs_root(app_));
    std::vector<std::vector<std::uint32_t>> chunks;
    for (std::size_t start = 0; start < to_process_.size(); start += chunk_size_) {
      chunks.emplace_back(to_process_.begin() + static_cast<std::ptrdiff_t>(start),
                          to_process_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                    start + chunk_size_, to_process_.size())));
    }
    // Starting a worker costs about as much as one window, so an extra worker
    // is only worth it with at least two windows for it to do.
    managed_pdf2zh::worker::WorkerLaneLease lease(app_, (chunks.size() + 1) / 2);
    // The shared worker, warm already, takes the first window; each extra lane
    // joins once its worker has started, so a short run never waits for
    // workers to start, and a lane whose worker cannot start is left out.
    auto lanes_signal = std::make_shared<LaneSignal>();
    std::vector<managed_pdf2zh::worker::WorkerLane> free_lanes{
        managed_pdf2zh::worker::kSharedWorkerLane};
    for (const auto extra : lease.lanes()) {
      if (extra == managed_pdf2zh::worker::kSharedWorkerLane) continue;
      app_.pool().post([app = app_, extra, lanes_signal] {
        const bool warm = managed_pdf2zh::worker::warm_lane(app, extra);
        {
          std::lock_guard lock(lanes_signal->mutex);
          if (warm) lanes_signal->free.push_back(extra);
        }
        lanes_signal->changed.notify_all();
      });
    }
    // One signal for every window of the run: a pause reaches all of them.
    kestrin_common::CancelFlag window_cancel;
    runs_.register_sender(window_cancel);

    CommitLane lane(state_mutex_);
    std::deque<std::unique_ptr<WindowFlight>> flights;
    // Every way out stops and waits for the windows still running, then for
    // their commits, before the flights (and their committers) go.
    struct Landing {
      kestrin_common::CancelFlag& cancel;
      CommitLane& lane;
      std::deque<std::unique_ptr<WindowFlight>>& flights;
      ~Landing() {
        if (!flights.empty()) cancel.cancel();
        for (auto& flight : flights) {
          if (flight->thread.joinable()) flight->thread.join();
        }
        lane.finish();
        flights.clear();
      }
    } landing{window_cancel, lane, flights};
    // The model server takes the run's chat roles while the first window is
    // prepared, rather than after it. Every way out stops the request if it is
    // still going and waits for it (first, so windows waiting for the server
    // go on).
    struct RolesAhead {
      kestrin_common::CancelFlag stop;
      std::expected<kestrin_common::SideThread, std::error_code> thread;
      ~RolesAhead() {
        stop.cancel();
        if (thread && thread->joinable()) thread->join();
      }
    } roles_ahead;
    roles_ahead.thread = kestrin_common::SideThread::start(
        [provider = provider_, source = source_lang_, target = request_.target_lang,
         stop = roles_ahead.stop, since = run_start_] {
          pipeline::set_chat_roles_ahead(provider, source, target, stop, since);
        });

    std::size_t next = 0;
    std::uint32_t completed_before = 0;
    bool stopping = false;
    for (;;) {
      {
        std::lock_guard lock(lanes_signal->mutex);
        free_lanes.insert(free_lanes.end(), lanes_signal->free.begin(), lanes_signal->free.end());
        lanes_signal->free.clear();
      }
      while (!stopping && next < chunks.size() && !free_lanes.empty()) {
        if (runs_.is_pdf_run_cancelled(run_key_, run_id_)) {
          cancelled_ = true;
          stopping = true;
          break;
        }
        auto flight = std::make_unique<WindowFlight>();
        flight->index = next;
        flight->chunk = chunks[next];
        flight->lane = free_lanes.back();
        if (auto launched =
                launch(*flight, completed_before, flights, window_cancel, lane, lanes_signal);
            !launched) {
          return std::unexpected(std::move(launched.error()));
        }
        free_lanes.pop_back();
        completed_before += static_cast<std::uint32_t>(flight->chunk.size());
        flights.push_back(std::move(flight));
        ++next;
      }
      // With no window in flight the shared lane is free: the run has ended.
      if (flights.empty()) break;
      {
        // The next event: the oldest window ended, or a lane is free for the
        // next chunk.
        std::unique_lock lock(lanes_signal->mutex);
        lanes_signal->changed.wait(lock, [&] {
          return flights.front()->ended ||
                 (!stopping && next < chunks.size() && !lanes_signal->free.empty());
        });
        if (!flights.front()->ended) continue;
      }
      std::unique_ptr<WindowFlight> flight = std::move(flights.front());
      flights.pop_front();
      flight->thread.join();
      KESTRIN_CHECK(
          settle(*flight, flights, lane, root, /*stopped_by_run=*/stopping && !cancelled_));
      if (cancelled_ || run_error_) stopping = true;
      if (stopping) window_cancel.cancel();
    }
    runs_.clear_sender();
    return {};
  }

  // The pages of every window in flight, in chunk order.
  static std::vector<std::uint32_t> pages_in_flight(
      const std::deque<std::unique_ptr<WindowFlight>>& flights) {
    std::vector<std::uint32_t> pages;
    for (const auto& flight : flights) {
      pages.insert(pages.end(), flight->chunk.begin(), flight->chunk.end());
    }
    return pages;
  }

  std::expected<void, std::string> launch(WindowFlight& flight, std::uint32_t completed_before,
                                          const std::deque<std::unique_ptr<WindowFlight>>& flights,
                                          const kestrin_common::CancelFlag& window_cancel,
                                          CommitLane& lane,
                                          const std::shared_ptr<LaneSignal>& lanes_signal) {
    const auto& r = request_;
    const auto& chunk = flight.chunk;
    run_.current_chunk = pages_in_flight(flights);
    run_.current_chunk.insert(run_.current_chunk.end(), chunk.begin(), chunk.end());
    run_.touch_lease();
    KESTRIN_CHECK(run_state::write_pdf_run_state(job_dir_, run_));

    flight.start = SteadyClock::now();
    timeline("chunk.started", true,
             Json{{"chunkIndex", flight.index},
                  {"pages", pages_json(chunk)},
                  {"pageCount", chunk.size()},
                  {"completedBefore", completed_before},
                  {"totalPagesToProcess", to_process_.size()}});
    for (const auto page : chunk) {
      emit_pdf_page_progress_for_run(app_, r.job_id, r.target_lang, run_id_, page, "queued");
    }

    flight.chunk_dir = run_tmp_ / fmt::format("chunk-{:04}", flight.index);
    {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(flight.chunk_dir, ec))) {
        fs::remove_all(flight.chunk_dir, ec);
        if (ec) {
          return std::unexpected(fmt::format("无法清理 PDF 批次临时目录: {}", ec.message()));
        }
      }
      if (const auto made = kestrin_store::path::create_dirs_below(job_dir_, flight.chunk_dir)) {
        return std::unexpected(fmt::format("无法创建 PDF 批次临时目录: {}", made.message()));
      }
    }

    flight.committer = std::make_unique<PdfPageCommitter>(
        PdfPageCommitter::Context{&app_, job_dir_, r.job_id, r.target_lang, run_id_,
                                  static_cast<std::uint32_t>(to_process_.size())},
        state_, totals_, chunk, flight.chunk_dir);
    pipeline::Pdf2zhInvokeOptions options{r.job_id, source_lang_, r.target_lang, chunk, provider_};
    options.worker_lane = flight.lane;
    options.chat_roles_set_since = run_start_;
    const pipeline::PdfWindowProgress frame{completed_before,
                                            static_cast<std::uint32_t>(chunk.size()),
                                            static_cast<std::uint32_t>(to_process_.size())};
    // A forced window keeps its pages back until it has shown that its text
    // went to the model: only then may they replace the earlier translations.
    // Until then every earlier page file and record stays as it was, so a
    // kill, a pause or a refusal at any moment loses nothing. Any other window
    // commits its pages as they come and only keeps note of them.
    flight.thread = std::thread([this, &flight, &lane, window_cancel, options, frame,
                                 lanes_signal] {
      const auto deliver = [&](PdfPageResult result) {
        std::lock_guard lock(flight.held_mutex);
        // A window run again after its worker died renders every page anew;
        // what the first run delivered stays as it was delivered.
        if (flight.delivered_before_retry.contains(result.page_number)) return;
        flight.held.push_back(result);
        if (!force_) lane.push(*flight.committer, std::move(result));
      };
      try {
        flight.invocations = 1;
        auto window = pipeline::invoke_pdf2zh(app_, source_pdf_, flight.chunk_dir, window_cancel,
                                              deliver, options, frame);
        if (!window && window.error().worker_lost() && !window_cancel.is_cancelled()) {
          std::fprintf(stderr, "[pdf-run] window %zu lost its layout worker; running it again\n",
                       flight.index);
          {
            std::lock_guard lock(flight.held_mutex);
            for (const auto& result : flight.held) {
              flight.delivered_before_retry.insert(result.page_number);
            }
          }
          flight.invocations = 2;
          window = pipeline::invoke_pdf2zh(app_, source_pdf_, flight.chunk_dir, window_cancel,
                                           deliver, options, frame);
        }
        flight.window = std::move(window);
      } catch (const std::exception& e) {
        flight.window = std::unexpected(PdfError::generation_failed(e.what()));
      } catch (...) {
        flight.window = std::unexpected(PdfError::generation_failed("unknown exception"));
      }
      // Its lane is free for the next chunk at once; the window itself is
      // settled in its turn.
      {
        std::lock_guard lock(lanes_signal->mutex);
        flight.ended = true;
        lanes_signal->free.push_back(flight.lane);
      }
      lanes_signal->changed.notify_all();
    });
    return {};
  }

  // After a window's thread has ended: its outcome into the page state, the
  // run state, the timeline and the profile. `stopped_by_run`: the run had
  // stopped its windows for an earlier window's failure.
  std::expected<void, Error> settle(WindowFlight& flight,
                                    const std::deque<std::unique_ptr<WindowFlight>>& flights,
                                    CommitLane& lane, const fs::path& root, bool stopped_by_run) {
    const auto& r = request_;
    const auto& chunk = flight.chunk;
    auto& window = *flight.window;
    auto& held = flight.held;
    std::optional<std::string> refusal;
    if (window && window->unit_metrics.request_count == 0 && source_units_of(held, chunk) > 0) {
      // The pages had text, yet none of it went to the model: what the
      // worker rendered is no translation, in any run. Pages without any
      // text (scans) report no units and pass.
      refusal = std::string(kNoTextSentMessage);
    } else if (force_ && window) {
      for (auto& result : held) lane.push(*flight.committer, std::move(result));
    }
    lane.wait_idle();
    std::lock_guard state_lock(state_mutex_);
    if (window) {
      run_.sent_unit_count =
          run_.sent_unit_count.value_or(0) + window->unit_metrics.sent_unit_count;
    }
    if (refusal && !force_) {
      // Its pages were not done before (a run that is not forced skips
      // those), so nothing earlier is lost: the text pages this window
      // committed are taken back and fail below with the reason.
      for (const auto& result : held) {
        if (result.source_unit_count == 0) continue;
        if (std::find(chunk.begin(), chunk.end(), result.page_number) == chunk.end()) continue;
        const PdfPageTranslation* record = record_of(state_, result.page_number);
        if (record == nullptr || record->last_run_id != run_id_) continue;
        clear_pdf_page_artifacts(job_dir_, state_, r.target_lang, result.page_number);
      }
    }
    profile_.invocation_count += flight.invocations;

    std::optional<Error> run_error;
    std::vector<std::uint32_t> over_budget;
    bool window_stopped = false;
    if (!window && window.error().kind() == PdfError::Kind::Cancelled) {
      timeline_timed("chunk.cancelled", whole_ms_since(flight.start),
                     Json{{"chunkIndex", flight.index}, {"pages", pages_json(chunk)}});
      window_stopped = true;
      if (!stopped_by_run) cancelled_ = true;
    } else if (!window) {
      run_error = window.error().error();
      over_budget = window.error().over_budget_pages();
      timeline_timed(
          "chunk.failed", whole_ms_since(flight.start),
          Json{{"chunkIndex", flight.index}, {"pages", pages_json(chunk)}, {"error", run_error->message}});
    } else {
      add_window_to_profile(*window);
      timeline_timed("chunk.completed", whole_ms_since(flight.start),
                     chunk_completed_details(flight.index, chunk, *window));
      aggregate_.add(window->unit_metrics);
      if (auto rejected = flight.committer->first_error()) {
        run_error = Error(std::move(*rejected));
      } else if (refusal && force_) {
        // Nothing of the window is kept and nothing earlier is removed: a
        // page translated before keeps its file and record and says why it
        // was not done again; the run goes on with the next window.
        const std::string now = kestrin_store::path::timestamp_ms_string();
        for (const auto page : chunk) {
          PdfPageTranslation* record = mutable_record_of(state_, page);
          if (!is_done(record)) continue;
          record->error = *refusal;
          record->updated_at = now;
        }
        if (!refused_) refused_ = refusal;
      } else if (refusal) {
        if (!refused_) refused_ = refusal;
      }
    }

    account_chunk_pages(chunk, run_error ? std::optional(run_error->message) : refusal,
                        window_stopped);
    mark_failed_over_budget(over_budget);
    KESTRIN_CHECK(page_state::write_pdf_page_translation_state(job_dir_, state_));

    run_.current_chunk = pages_in_flight(flights);
    run_.touch_lease();
    if (cancelled_) {
      run_.set_state("paused");
      run_.cancel_requested = false;
    } else if (run_error && !run_error_) {
      run_.set_state("failed");
      run_.last_error = run_error->message;
      run_.last_error_code = run_error->code;
    }
    KESTRIN_CHECK(run_state::write_pdf_run_state(job_dir_, run_));
    KESTRIN_CHECK(sync_pdf_page_translation_summary(root, r.job_id, r.target_lang, state_));
    remove_tree_quietly(flight.chunk_dir);
    if (run_error && !run_error_) run_error_ = std::move(run_error);
    return {};
  }

  // The pages of the worker request that ran past its budget, as far as this
  // run failed them (a page finished before in the same window stays done).
  void mark_failed_over_budget(const std::vector<std::uint32_t>& pages) {
    for (auto& record : state_.pages) {
      if (record.status != "failed" || record.last_run_id != run_id_) continue;
      if (std::find(pages.begin(), pages.end(), record.page_number) == pages.end()) continue;
      record.result_kind = std::string(kOverBudgetResultKind);
    }
  }

  // Every page of the chunk, after its window: what it came to in this run.
  // `window_stopped`: the window was stopped (a pause, or the run ending for
  // an earlier window's failure); the pages it did not finish are pending.
  void account_chunk_pages(const std::vector<std::uint32_t>& chunk,
                           const std::optional<std::string>& run_error, bool window_stopped) {
    const auto& r = request_;
    const std::string failure = run_error.value_or(std::string(kNothingRenderedMessage));
    for (const auto page : chunk) {
      const PdfPageTranslation* record = record_of(state_, page);
      const bool done_here = is_done(record) && (!force_ || record->last_run_id == run_id_);
      if (done_here) {
        run_state::append_unique_page(run_.completed_pages, page);
        continue;
      }
      if (force_ && is_done(record)) {
        // A page this forced run did not reach keeps its earlier translation;
        // it failed in this run only when the run itself failed.
        if (!window_stopped) run_state::append_unique_page(run_.failed_pages, page);
        PdfPageProgressPayload payload{r.job_id, r.target_lang, run_id_, page, record->status,
                                       record->result_kind, record->translated_unit_count,
                                       record->fallback_unit_count};
        emit_pdf_page_progress(app_, payload);
        continue;
      }
      if (window_stopped) {
        page_state::upsert_pdf_page_with_run(state_, page, "pending", std::nullopt, std::nullopt,
                                             run_id_);
        emit_pdf_page_progress_for_run(app_, r.job_id, r.target_lang, run_id_, page, "pending");
        continue;
      }
      const bool failed_here = record != nullptr && record->status == "failed" &&
                               record->last_run_id == run_id_ && record->error &&
                               !record->error->empty();
      if (!failed_here) {
        page_state::upsert_pdf_page_with_run(state_, page, "failed", std::nullopt, failure,
                                             run_id_);
      }
      run_state::append_unique_page(run_.failed_pages, page);
      emit_pdf_page_progress_for_run(app_, r.job_id, r.target_lang, run_id_, page, "failed");
    }
  }

  void add_window_to_profile(const kestrin_pdf::pdf2zh_invoke::Pdf2zhOutput& w) {
    auto& d = profile_.durations_ms;
    d.pdf2zh_warmup += w.warmup_ms;
    d.pdf_prepare_font_assets += w.prepare_timings_ms.font_assets;
    d.pdf_prepare_document += w.prepare_timings_ms.prepare_document;
    d.pdf_layout += w.prepare_timings_ms.layout;
    d.pdf_unit_collection += w.prepare_timings_ms.unit_collection;
    d.pdf_prepare_other += w.prepare_timings_ms.other;
    d.pdf_prepare_cache_reset += w.prepare_timings_ms.cache_reset;
    d.pdf_render += w.render_ms;
    d.pdf2zh_process += w.process_ms;
    if (w.prepare_cache_hit) profile_.prepared_cache_hits += 1;
    profile_.render_call_count += w.render_call_count;
  }

  Json chunk_completed_details(std::size_t index, const std::vector<std::uint32_t>& chunk,
                               const kestrin_pdf::pdf2zh_invoke::Pdf2zhOutput& w) const {
    const auto& p = w.pending;
    return Json{{"chunkIndex", index},
                {"pages", pages_json(chunk)},
                {"warmupMs", w.warmup_ms},
                {"prepareCacheHit", w.prepare_cache_hit},
                {"prepareCacheTier", w.prepare_cache_tier},
                {"prepareTimingsMs",
                 Json(managed_pdf2zh::protocol::prepare_timings_json(w.prepare_timings_ms))},
                {"renderMs", w.render_ms},
                {"renderCallCount", w.render_call_count},
                {"translationQueueCapacityUnits", p.translation_queue_capacity_units},
                {"translationQueuePeakUnits", p.translation_queue_peak_units},
                {"translationQueuePeakPayloadBytes", p.translation_queue_peak_payload_bytes},
                {"pendingTranslationMapPeakUnits", p.pending_translation_map_peak_units},
                {"pendingTranslationMapPeakChars", p.pending_translation_map_peak_chars},
                {"pendingTranslationMapPeakPayloadBytes",
                 p.pending_translation_map_peak_payload_bytes},
                {"renderPayloadPeakUnits", p.render_payload_peak_units},
                {"renderPayloadPeakChars", p.render_payload_peak_chars},
                {"renderPayloadPeakBytes", p.render_payload_peak_bytes},
                {"combinedPendingPeakUnits", p.combined_pending_peak_units},
                {"combinedPendingPeakChars", p.combined_pending_peak_chars},
                {"combinedPendingPeakPayloadBytes", p.combined_pending_peak_payload_bytes},
                {"processMs", w.process_ms},
                {"vesk", diagnostics::vesk_snapshot_details(w.unit_metrics)}};
  }

  // ---- End of the run -----------------------------------------------------------------

  std::expected<PdfPageTranslationState, Error> finish() {
    const auto& r = request_;
    remove_tree_quietly(run_tmp_);
    const auto counts = page_state::pdf_page_status_summary(state_);
    profile_.pages_translated = static_cast<std::uint32_t>(counts.translated);
    profile_.pages_failed = static_cast<std::uint32_t>(counts.failed);
    KESTRIN_TRY(const fs::path root, kestrin_store::path::jobs_root(app_));
    KESTRIN_CHECK(sync_pdf_page_translation_summary(root, r.job_id, r.target_lang, state_));

    run_.current_chunk.clear();
    std::string status;
    if (!run_error_ && !cancelled_ && refused_) {
      // Every window ran, but some pages were not done again: the run says
      // so, as their pages do.
      run_error_ = Error(*refused_);
    }
    if (run_error_) {
      run_.set_state("failed");
      run_.last_error = run_error_->message;
      run_.last_error_code = run_error_->code;
      status = "failed";
    } else if (cancelled_) {
      run_.set_state("paused");
      run_.cancel_requested = false;
      status = "cancelled";
    } else {
      run_.set_state("completed");
      status = "completed";
    }
    KESTRIN_CHECK(run_state::write_pdf_run_state(job_dir_, run_));
    ended_ = true;
    finish_profile(status);

    if (run_error_) return std::unexpected(*run_error_);
    if (cancelled_) {
      return kestrin_common::fail(ErrorCode::Cancelled, std::string(kPdfRunCancelledMessage));
    }
    compress_after_ = Compression{page_count_, run_id_};
    return std::move(state_);
  }

  void finish_profile(const std::string& status) {
    profile_.status = status;
    profile_.ended_at = kestrin_store::path::timestamp_ms_string();
    profile_.durations_ms.total = whole_ms_since(run_start_);
    if (aggregate_.request_count > 0) profile_.vesk = aggregate_;
    const auto& d = profile_.durations_ms;
    Json durations{{"total", d.total},
                   {"pdf2zhWarmup", d.pdf2zh_warmup},
                   {"pdfPrepareFontAssets", d.pdf_prepare_font_assets},
                   {"pdfPrepareDocument", d.pdf_prepare_document},
                   {"pdfLayout", d.pdf_layout},
                   {"pdfUnitCollection", d.pdf_unit_collection},
                   {"pdfPrepareOther", d.pdf_prepare_other},
                   {"pdfPrepareCacheReset", d.pdf_prepare_cache_reset},
                   {"pdfRender", d.pdf_render},
                   {"pdf2zhProcess", d.pdf2zh_process},
                   {"pageArtifactAssembly", d.page_artifact_assembly}};
    timeline_timed("run." + status, d.total,
                   Json{{"status", status},
                        {"sourceLang", source_lang_},
                        {"pageSelection", request_.page_selection},
                        {"pagesRequested", profile_.pages_requested},
                        {"pagesTranslated", profile_.pages_translated},
                        {"pagesFailed", profile_.pages_failed},
                        {"invocationCount", profile_.invocation_count},
                        {"preparedCacheHits", profile_.prepared_cache_hits},
                        {"renderCallCount", profile_.render_call_count},
                        {"sentUnitCount", run_.sent_unit_count.value_or(0)},
                        {"durationsMs", durations},
                        {"vesk", diagnostics::vesk_aggregate_details(aggregate_)}});
    diagnostics::write_profile(job_dir_, profile_);
  }

  // Best effort: a run that ends by a failure of its own steps (a write that
  // failed, a full disk, an exception) says so in its run state, with no
  // chunk left current, so it never stays "running" while the application
  // lives.
  void write_failed_state(const Error& error) {
    run_.current_chunk.clear();
    run_.set_state("failed");
    run_.cancel_requested = false;
    run_.last_error = error.message;
    run_.last_error_code = error.code;
    (void)run_state::write_pdf_run_state(job_dir_, run_);
    ended_ = true;
  }

  // ---- Timeline --------------------------------------------------------------------------

  void timeline(std::string event, bool with_run_id, Json details) {
    auto e = diagnostics::PdfTimelineEvent::create(request_.job_id, "translation",
                                                   std::move(event))
                 .with_target_lang(request_.target_lang)
                 .with_details(std::move(details));
    if (with_run_id) e.run_id = run_id_;
    if (!job_dir_.empty()) diagnostics::append_timeline_event(job_dir_, std::move(e));
  }
  void timeline_timed(std::string event, std::uint64_t duration_ms, Json details) {
    diagnostics::append_timeline_event(
        job_dir_, diagnostics::PdfTimelineEvent::create(request_.job_id, "translation",
                                                        std::move(event))
                      .with_run_id(run_id_)
                      .with_target_lang(request_.target_lang)
                      .with_duration_ms(duration_ms)
                      .with_details(std::move(details)));
  }

  const kestrin_shell::AppHandle& app_;
  PdfTranslationCancelState& runs_;
  const TranslatePdfPagesRequest& request_;
  const std::string run_id_;
  const std::string run_key_;

  fs::path job_dir_;
  fs::path source_pdf_;
  std::uint32_t page_count_ = 0;
  std::vector<std::uint32_t> selected_;
  PdfPageTranslationState state_;
  std::string source_lang_;
  PdfUnitProviderConfig provider_;
  bool force_ = false;
  std::string mode_;
  std::vector<std::uint32_t> to_process_;
  std::size_t chunk_size_ = 10;
  bool nothing_to_do_ = false;

  SteadyClock::time_point run_start_;
  PdfTranslationRun run_;
  bool run_state_written_ = false;
  bool ended_ = false;
  diagnostics::PdfTranslationProfile profile_;
  diagnostics::VeskAggregate aggregate_;
  fs::path run_tmp_;
  PdfRunCommitTotals totals_;
  // Guards state_ and totals_ between the commit lane and this thread.
  std::mutex state_mutex_;
  bool cancelled_ = false;
  std::optional<Error> run_error_;
  // The first refusal of a forced window that sent no text; the run goes on,
  // and ends failed with it when nothing else went wrong.
  std::optional<std::string> refused_;
  std::optional<Compression> compress_after_;
  std::optional<compression::CompressionHold> no_compression_;
};

// Ends the admitted run's registration on every way out.
class AdmittedRun {
 public:
  explicit AdmittedRun(PdfTranslationCancelState& runs) : runs_(runs) {}
  ~AdmittedRun() { runs_.end_run(); }
  AdmittedRun(const AdmittedRun&) = delete;
  AdmittedRun& operator=(const AdmittedRun&) = delete;

 private:
  PdfTranslationCancelState& runs_;
};

}  // namespace

std::expected<kestrin_pdf::page_state::PdfPageTranslationState, Error> translate_kestrin_pdf_pages(
    const kestrin_shell::AppHandle& app, TranslatePdfPagesRequest request,
    PdfTranslationCancelState& runs) {
  std::fprintf(stderr,
               "[pdf-translate] command received: job_id=%s, target_lang=%s, page_selection=%s, "
               "provider_id=%s, force=%s\n",
               request.job_id.c_str(), request.target_lang.c_str(),
               request.page_selection.c_str(), request.provider_id.value_or("default").c_str(),
               request.force.value_or(false) ? "true" : "false");
  auto failed =
      [&](Error error) -> std::expected<kestrin_pdf::page_state::PdfPageTranslationState, Error> {
    std::fprintf(stderr, "[pdf-translate] command failed: job_id=%s, target_lang=%s, error=%s\n",
                 request.job_id.c_str(), request.target_lang.c_str(), error.message.c_str());
    return std::unexpected(std::move(error));
  };

  // "en " and "en" are one language with one state.
  request.target_lang = std::string(kestrin_common::text::trim(request.target_lang));
  if (request.target_lang.empty()) {
    return failed({ErrorCode::InvalidInput, std::string(kBlankTargetLangMessage)});
  }

  // The key is taken before anything is read, so a pause or a second run
  // during the set-up finds this run.
  const std::string run_id = "run-pdf-" + kestrin_store::path::timestamp_ms_string();
  const std::string run_key = pdf_run_key(request.job_id, request.target_lang);
  // A layout pack install keeps runs out until it ends, which takes minutes:
  // the request is refused at once, in the install's words, rather than
  // waiting out the short holds of a deletion or a reset.
  const auto pack_installing = [&app] {
    const auto* installs = app.try_state<managed_pdf2zh::Pdf2zhInstallRegistry>();
    return installs != nullptr && managed_pdf2zh::install::is_running(installs->snapshot().phase);
  };
  if (pack_installing()) {
    return failed({ErrorCode::Busy, std::string(managed_pdf2zh::install::kAlreadyRunningMessage)});
  }
  auto admission = runs.try_begin_pdf_run(run_key, run_id);
  if (admission == PdfTranslationCancelState::Admission::Closed && pack_installing()) {
    return failed({ErrorCode::Busy, std::string(managed_pdf2zh::install::kAlreadyRunningMessage)});
  }
  if (admission == PdfTranslationCancelState::Admission::Closed &&
      runs.wait_until_admission_open(request.job_id,
                                     SteadyClock::now() + kAdmissionReopenWait)) {
    admission = runs.try_begin_pdf_run(run_key, run_id);
  }
  if (admission == PdfTranslationCancelState::Admission::Busy) {
    return failed({ErrorCode::Busy, std::string(kPdfRunBusyMessage)});
  }
  if (admission == PdfTranslationCancelState::Admission::Closed) {
    return failed({ErrorCode::Busy, std::string(kAdmissionClosedMessage)});
  }

  std::expected<PdfPageTranslationState, Error> result;
  std::optional<PdfRun::Compression> compress;
  {
    const AdmittedRun admitted(runs);
    PdfRun run(app, runs, request, run_id, run_key);
    result = run.execute();
    compress = run.compression_after_end();
  }
  // Started only once the run has let go of the language.
  if (compress) {
    compression::schedule_background_compression(app, request.job_id, request.target_lang,
                                                  compress->source_page_count,
                                                  compress->run_id_filter);
  }
  if (!result) return failed(std::move(result.error()));
  std::fprintf(stderr, "[pdf-translate] command completed: job_id=%s, target_lang=%s, pages=%zu\n",
               request.job_id.c_str(), request.target_lang.c_str(), result->pages.size());
  return std::move(*result);
}

std::expected<kestrin_pdf::page_state::PdfPageTranslationState, Error>
translate_kestrin_pdf_pages_command(const kestrin_shell::AppHandle& app, std::string job_id,
                                    std::string page_selection, std::string target_lang,
                                    std::string vesk_base_url,
                                    std::optional<std::string> provider_id,
                                    std::optional<std::string> provider_endpoint,
                                    std::optional<std::string> provider_internal_token,
                                    std::optional<std::string> provider_body_password,
                                    std::optional<std::string> source_lang,
                                    std::optional<std::uint64_t> timeout_ms,
                                    std::optional<bool> force, PdfTranslationCancelState& runs) {
  return translate_kestrin_pdf_pages(
      app,
      {std::move(job_id), std::move(page_selection), std::move(target_lang),
       std::move(vesk_base_url), std::move(provider_id), std::move(provider_endpoint),
       std::move(provider_internal_token), std::move(provider_body_password),
       std::move(source_lang), timeout_ms, force},
      runs);
}

}  // namespace kestrin_jobs
