/*
 * A bounded queue for many senders and one receiver, built on one mutex and one condition variable
 * that both halves share, with an account of the text in flight. A unit is counted when it enters
 * the queue, counted out when received, counted again when retain_translation puts it in the
 * pending map, and dropped by release_page_translations. The channel lock is taken before the
 * metrics lock wherever both are held, and nothing here takes them the other way round.
 */
#include "pdf/translation_queue.h"

#include <algorithm>

#include "common/text.h"

namespace kestrin_pdf::pdf2zh_invoke {

namespace detail {

// The mutex guards items, senders and receiver_alive. Senders waiting for space and the receiver
// waiting for an item sleep on the same condition, so a change must wake them all: waking just one
// could pick a thread whose own condition is still false.
struct TranslationChannel {
  explicit TranslationChannel(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<PdfUnitTranslation> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

namespace {

std::uint64_t chars_of(const std::string& s) {
  return static_cast<std::uint64_t>(kestrin_common::text::scalar_count(s));
}

// Stops at 0 because the values are unsigned: 5 minus 7 would otherwise wrap to a huge count and
// spoil every later peak.
void sub(std::uint64_t& value, std::uint64_t amount) { value = value > amount ? value - amount : 0; }

void raise(std::uint64_t& peak, std::uint64_t value) { peak = std::max(peak, value); }

}  // namespace

// Characters cover the text alone, while bytes also include the unit id. An id "p1" with the text
// "abc" adds 3 characters and 5 bytes. The queue's characters have no peak of their own and show
// up only in the combined one.
std::uint64_t PendingTranslationMetrics::record_queue_enqueued(const PdfUnitTranslation& item) {
  const std::uint64_t chars = chars_of(item.text);
  queue_units += 1;
  queue_chars += chars;
  queue_payload_bytes += item.unit_id.size() + item.text.size();
  raise(translation_queue_peak_units, queue_units);
  raise(translation_queue_peak_payload_bytes, queue_payload_bytes);
  raise_combined_peaks();
  return chars;
}

// Needs the same id and text that were enqueued, since the amounts are computed again from the
// item. Peaks stay as they are.
void PendingTranslationMetrics::record_queue_dequeued(const PdfUnitTranslation& item) {
  sub(queue_units, 1);
  sub(queue_chars, chars_of(item.text));
  sub(queue_payload_bytes, item.unit_id.size() + item.text.size());
}

// Replaces the previous render figures instead of adding to them, so the account describes one
// render payload at a time.
void PendingTranslationMetrics::set_render_payload(std::uint64_t units, std::uint64_t chars,
                                                   std::uint64_t bytes) {
  render_units = units;
  render_chars = chars;
  render_payload_bytes = bytes;
  raise(render_payload_peak_units, render_units);
  raise(render_payload_peak_chars, render_chars);
  raise(render_payload_peak_bytes, render_payload_bytes);
  raise_combined_peaks();
}

void PendingTranslationMetrics::clear_render_payload() {
  render_units = 0;
  render_chars = 0;
  render_payload_bytes = 0;
}

void PendingTranslationMetrics::raise_pending_peaks() {
  raise(pending_translation_map_peak_units, pending_units);
  raise(pending_translation_map_peak_chars, pending_chars);
  raise(pending_translation_map_peak_payload_bytes, pending_payload_bytes);
}

// Takes the peak of the sum at one moment, not the sum of the separate peaks. A queue of 4 with an
// empty map, followed by a queue of 1 with a map of 6, gives 7 and not 10.
void PendingTranslationMetrics::raise_combined_peaks() {
  raise(combined_pending_peak_units, queue_units + pending_units + render_units);
  raise(combined_pending_peak_chars, queue_chars + pending_chars + render_chars);
  raise(combined_pending_peak_payload_bytes,
        queue_payload_bytes + pending_payload_bytes + render_payload_bytes);
}

PendingMetricsHandle new_pending_metrics() { return std::make_shared<SharedPendingMetrics>(); }

std::unique_lock<std::mutex> lock_pending_metrics(const PendingMetricsHandle& handle) {
  return std::unique_lock<std::mutex>(handle->mutex);
}

PdfUnitTranslationSender::PdfUnitTranslationSender(std::shared_ptr<detail::TranslationChannel> channel,
                                                   PendingMetricsHandle metrics)
    : channel_(std::move(channel)), metrics_(std::move(metrics)) {
  std::lock_guard lock(channel_->mutex);
  channel_->senders += 1;
}

// Delegates so that a copy registers itself as a sender too. With no move constructor declared,
// moving a sender also copies it, and the count stays balanced with the destructors.
PdfUnitTranslationSender::PdfUnitTranslationSender(const PdfUnitTranslationSender& other)
    : PdfUnitTranslationSender(other.channel_, other.metrics_) {}

PdfUnitTranslationSender::~PdfUnitTranslationSender() {
  {
    // The count changes under the lock so that a receiver between its check and its sleep cannot
    // miss the closing wake-up.
    std::lock_guard lock(channel_->mutex);
    channel_->senders -= 1;
  }
  channel_->changed.notify_all();
}

std::expected<void, std::string> PdfUnitTranslationSender::send(PdfUnitTranslation item) const {
  auto& ch = *channel_;
  std::unique_lock lock(ch.mutex);
  ch.changed.wait(lock, [&] { return !ch.receiver_alive || ch.items.size() < ch.capacity; });
  // Checked before the item is placed, because the wait also ends when the receiver goes away,
  // even if the queue is still full.
  if (!ch.receiver_alive) return std::unexpected(std::string("receiver dropped"));
  {
    // Recorded while the channel is still locked, so the receiver cannot record the dequeue first.
    // That subtraction would stop at 0 and leave the unit counted for good.
    auto metrics = lock_pending_metrics(metrics_);
    metrics_->metrics.record_queue_enqueued(item);
  }
  ch.items.push_back(std::move(item));
  lock.unlock();
  ch.changed.notify_all();
  return {};
}

PdfUnitTranslationReceiver::PdfUnitTranslationReceiver(
    std::shared_ptr<detail::TranslationChannel> channel, PendingMetricsHandle metrics)
    : channel_(std::move(channel)), metrics_(std::move(metrics)) {}

PdfUnitTranslationReceiver::~PdfUnitTranslationReceiver() {
  if (!channel_) return;  // moved from
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->items.clear();
  }
  channel_->changed.notify_all();
}

PdfUnitTranslationReceiver::Received PdfUnitTranslationReceiver::recv_for(
    std::chrono::milliseconds timeout) {
  auto& ch = *channel_;
  std::unique_lock lock(ch.mutex);
  ch.changed.wait_for(lock, timeout, [&] { return !ch.items.empty() || ch.senders == 0; });
  // Items are looked at before the sender count, so whatever is still queued is handed out after
  // the last sender has gone, and Closed comes only once the queue is empty.
  if (ch.items.empty()) {
    return {ch.senders == 0 ? Status::Closed : Status::TimedOut, std::nullopt};
  }
  PdfUnitTranslation item = std::move(ch.items.front());
  ch.items.pop_front();
  {
    auto metrics = lock_pending_metrics(metrics_);
    metrics_->metrics.record_queue_dequeued(item);
  }
  lock.unlock();
  ch.changed.notify_all();
  return {Status::Item, std::move(item)};
}

std::optional<PdfUnitTranslation> PdfUnitTranslationReceiver::recv() {
  for (;;) {
    // The hour is just the length of one wait; a timeout starts the next round.
    auto got = recv_for(std::chrono::hours(1));
    if (got.status == Status::Item) return std::move(got.item);
    if (got.status == Status::Closed) return std::nullopt;
  }
}

void PdfUnitTranslationReceiver::notify() const {
  { std::lock_guard lock(channel_->mutex); }
  channel_->changed.notify_all();
}

std::pair<PdfUnitTranslationSender, PdfUnitTranslationReceiver> bounded_translation_queue(
    std::size_t capacity, PendingMetricsHandle metrics) {
  // At least 1, since with a capacity of 0 the test for a free slot in send could never pass.
  auto channel = std::make_shared<detail::TranslationChannel>(std::max<std::size_t>(capacity, 1));
  return {PdfUnitTranslationSender(channel, metrics),
          PdfUnitTranslationReceiver(channel, metrics)};
}

void retain_translation(PendingTranslations& pending, const PendingMetricsHandle& handle,
                        PdfUnitTranslation item) {
  auto lock = lock_pending_metrics(handle);
  auto& m = handle->metrics;
  const std::uint64_t chars = chars_of(item.text);
  auto it = pending.find(item.unit_id);
  if (it == pending.end()) {
    m.pending_units += 1;
    m.pending_chars += chars;
    m.pending_payload_bytes += item.unit_id.size() + item.text.size();
    pending.emplace(std::move(item.unit_id), std::move(item.text));
  } else {
    // A repeated id replaces the text, so the unit count and the id's bytes stay. Going from "abc"
    // to "abcde" under "p1" moves characters from 3 to 5 and bytes from 5 to 7.
    sub(m.pending_chars, chars_of(it->second));
    sub(m.pending_payload_bytes, it->second.size());
    m.pending_chars += chars;
    m.pending_payload_bytes += item.text.size();
    it->second = std::move(item.text);
  }
  m.raise_pending_peaks();
  m.raise_combined_peaks();
}

void release_page_translations(const std::vector<std::string>& unit_ids,
                               PendingTranslations& pending, const PendingMetricsHandle& handle) {
  auto lock = lock_pending_metrics(handle);
  auto& m = handle->metrics;
  for (const auto& id : unit_ids) {
    auto it = pending.find(id);
    // An id with no retained text, or one listed twice, is passed over and subtracts nothing.
    if (it == pending.end()) continue;
    sub(m.pending_units, 1);
    // The amounts must be read before the erase, which destroys the stored text.
    sub(m.pending_chars, chars_of(it->second));
    sub(m.pending_payload_bytes, id.size() + it->second.size());
    pending.erase(it);
  }
}

}  // namespace kestrin_pdf::pdf2zh_invoke
