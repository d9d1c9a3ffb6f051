#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/provider_chunks.h"

// The bounded queue of translated units between the unit translation task and
// the page window run, and the memory account of one window: how many
// translated units and how much text wait in the queue, in the map of units not
// yet rendered and in the render request being sent, with their peaks. The
// account only feeds diagnostics; it never changes what the window does.
namespace kestrin_pdf::pdf2zh_invoke {

inline constexpr std::size_t kTranslationQueueCapacity = 32;

struct PendingTranslationMetrics {
  std::uint64_t translation_queue_capacity_units = kTranslationQueueCapacity;

  std::uint64_t queue_units = 0;
  std::uint64_t queue_chars = 0;
  std::uint64_t queue_payload_bytes = 0;
  std::uint64_t pending_units = 0;
  std::uint64_t pending_chars = 0;
  std::uint64_t pending_payload_bytes = 0;
  std::uint64_t render_units = 0;
  std::uint64_t render_chars = 0;
  std::uint64_t render_payload_bytes = 0;

  std::uint64_t translation_queue_peak_units = 0;
  std::uint64_t translation_queue_peak_payload_bytes = 0;
  std::uint64_t pending_translation_map_peak_units = 0;
  std::uint64_t pending_translation_map_peak_chars = 0;
  std::uint64_t pending_translation_map_peak_payload_bytes = 0;
  std::uint64_t render_payload_peak_units = 0;
  std::uint64_t render_payload_peak_chars = 0;
  std::uint64_t render_payload_peak_bytes = 0;
  std::uint64_t combined_pending_peak_units = 0;
  std::uint64_t combined_pending_peak_chars = 0;
  std::uint64_t combined_pending_peak_payload_bytes = 0;

  // Each step of the account; the caller holds the lock. Subtractions stop at 0.
  // Returns the text's scalar count.
  std::uint64_t record_queue_enqueued(const PdfUnitTranslation& item);
  void record_queue_dequeued(const PdfUnitTranslation& item);
  void set_render_payload(std::uint64_t units, std::uint64_t chars, std::uint64_t bytes);
  void clear_render_payload();
  void raise_pending_peaks();
  void raise_combined_peaks();
};

// The account behind its mutex, shared by the run, both queue halves, the
// task's delivery and the render loop. The mutex is held only for one step of
// the account, never across a wait.
struct SharedPendingMetrics {
  std::mutex mutex;
  PendingTranslationMetrics metrics;
};
using PendingMetricsHandle = std::shared_ptr<SharedPendingMetrics>;

PendingMetricsHandle new_pending_metrics();
std::unique_lock<std::mutex> lock_pending_metrics(const PendingMetricsHandle& handle);

namespace detail {
struct TranslationChannel;
}

// The sending half, held by the unit translation task. Copies share the half;
// the queue closes once every copy is gone.
class PdfUnitTranslationSender {
 public:
  PdfUnitTranslationSender(std::shared_ptr<detail::TranslationChannel> channel,
                           PendingMetricsHandle metrics);
  PdfUnitTranslationSender(const PdfUnitTranslationSender& other);
  PdfUnitTranslationSender& operator=(const PdfUnitTranslationSender&) = delete;
  ~PdfUnitTranslationSender();

  // Waits for a free slot, records the enqueue and places the item. Fails when
  // the receiving half is gone (also while waiting). Safe from any thread.
  std::expected<void, std::string> send(PdfUnitTranslation item) const;

 private:
  std::shared_ptr<detail::TranslationChannel> channel_;
  PendingMetricsHandle metrics_;
};

// The receiving half, held by the page window run. Dropping it makes every
// send fail.
class PdfUnitTranslationReceiver {
 public:
  PdfUnitTranslationReceiver(std::shared_ptr<detail::TranslationChannel> channel,
                             PendingMetricsHandle metrics);
  PdfUnitTranslationReceiver(PdfUnitTranslationReceiver&&) = default;
  PdfUnitTranslationReceiver& operator=(PdfUnitTranslationReceiver&&) = default;
  ~PdfUnitTranslationReceiver();

  enum class Status { Item, Closed, TimedOut };
  struct Received {
    Status status = Status::TimedOut;
    std::optional<PdfUnitTranslation> item;
  };
  // The next item (its dequeue recorded), Closed once the queue is closed and
  // empty, or TimedOut after `timeout`.
  Received recv_for(std::chrono::milliseconds timeout);
  // Waits without limit; nothing once the queue is closed and empty.
  std::optional<PdfUnitTranslation> recv();

  // Wakes a waiting recv_for early (used when another source of the run's wait
  // changes, such as the task's end).
  void notify() const;

 private:
  std::shared_ptr<detail::TranslationChannel> channel_;
  PendingMetricsHandle metrics_;
};

// Capacity must be above 0.
std::pair<PdfUnitTranslationSender, PdfUnitTranslationReceiver> bounded_translation_queue(
    std::size_t capacity, PendingMetricsHandle metrics);

// Received translations whose page is not yet rendered: unit id -> text.
using PendingTranslations = std::map<std::string, std::string>;

void retain_translation(PendingTranslations& pending, const PendingMetricsHandle& metrics,
                        PdfUnitTranslation item);
void release_page_translations(const std::vector<std::string>& unit_ids,
                               PendingTranslations& pending, const PendingMetricsHandle& metrics);

}  // namespace kestrin_pdf::pdf2zh_invoke
