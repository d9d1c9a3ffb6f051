/*
 * Tests the records that surround a PDF translation run: the prepare request with its cache key
 * and scratch folders, progress payloads, the bounded translation queue and the diagnostics files.
 * Expected JSON is mostly written out as literal text, so key order, null against absent fields
 * and number formatting are part of what is checked. The queue tests share one metrics object
 * between sender, receiver and the map of pending translations, and read it under its lock. File
 * tests work inside a TempDir and build up state step by step, so the order of writes and checks
 * within a test matters.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "pdf/diagnostics.h"
#include "pdf/prepare_request.h"
#include "pdf/progress.h"
#include "pdf/translation_queue.h"
#include "support/temp_dir.h"

namespace {

using namespace kestrin_pdf::pdf2zh_invoke;
namespace diagnostics = kestrin_pdf::diagnostics;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using kestrin_test::TempDir;
using kestrin_test::write_file;

// Sets access and modification time to a whole second, which makes the nanosecond value in the
// cache key predictable. The file must exist already. ASSERT leaves this helper only, so a failure
// here is recorded while the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PrepareRequest, KeyTextCacheDirAndRequest) {
  TempDir dir;
  const fs::path job = dir / "job-1";
  const fs::path source = job / "source.pdf";
  write_file(source, std::string(1048576, 'x'));
  set_mtime(source, 1700000000);
  const std::vector<std::uint32_t> pages{1, 2};

  const auto key = pdf_prepare_cache_key(source, pages, "en", "zh-CN");
  ASSERT_TRUE(key.has_value());
  // The key is compact JSON with its names in alphabetical order. The time is the one set above in
  // nanoseconds: 1700000000 s times 10^9. The fingerprint is empty because no pdf_source.json lies
  // beside the source yet. The path is pasted in unescaped, so the comparison needs a temp path
  // without characters that JSON escapes.
  EXPECT_EQ(*key, R"({"pages":[1,2],"schemaVersion":1,"sourceBytes":1048576,"sourceFingerprint":"",)"
                  R"("sourceLang":"en","sourceModifiedNs":1700000000000000000,"sourcePath":")" +
                      source.string() + R"(","targetLang":"zh-CN","thread":1})");
  // The cache folder is named by the SHA-256 of the whole key text, so a change to a single field
  // of the key leads to another folder.
  kestrin_common::sha256::Hasher hasher;
  hasher.update(*key);
  EXPECT_EQ(*persistent_layout_cache_dir(source, *key),
            job / "pdf-prepare-cache" / "v1" / hasher.hex_digest());

  const auto request =
      build_prepare_request({source, dir / "out", dir / "scratch", "job-1", pages, "en", "zh-CN"});
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ((*request)["langIn"], "en");
  // The engine gets the short code, while the cache key above keeps zh-CN as the caller gave it.
  EXPECT_EQ((*request)["langOut"], "zh");
  EXPECT_EQ((*request)["cacheKey"], *key);
  EXPECT_EQ((*request)["cacheOwnerKey"], "job-1");
  EXPECT_EQ((*request)["thread"], 1);
  EXPECT_EQ((*request)["pages"], Json({1, 2}));
  // Json turns this list into an object because each inner pair starts with a string. Folder and
  // key must match what the two separate functions return, or the engine would be pointed at a
  // different cache entry.
  EXPECT_EQ((*request)["options"],
            Json({{"cleanupScratchDir", true},
                  {"persistentLayoutCacheDir", (job / "pdf-prepare-cache" / "v1" / hasher.hex_digest()).string()},
                  {"persistentLayoutCacheKey", *key},
                  {"persistentSourceFingerprint", ""}}));

  // The same window of an unchanged file keeps its directory; touching the file moves it.
  EXPECT_EQ(*pdf_prepare_cache_key(source, pages, "en", "zh-CN"), *key);
  // One second later, same size and content: sourceModifiedNs alone changes, to
  // 1700000001000000000, and that is enough for a new key.
  set_mtime(source, 1700000001);
  EXPECT_NE(*pdf_prepare_cache_key(source, pages, "en", "zh-CN"), *key);

  // No page list: null in both.
  const auto all = build_prepare_request({source, dir / "out", dir / "scratch", "job-1", std::nullopt, "en", "zh-cn"});
  // An absent page list must be an explicit null and not an empty array, which would read as a
  // selection of no pages.
  EXPECT_TRUE((*all)["pages"].is_null());
  EXPECT_EQ((*all)["langOut"], "zh-cn");
  EXPECT_NE((*all)["cacheKey"].get<std::string>().find(R"("pages":null)"), std::string::npos);

  // A recorded fingerprint goes into both.
  write_file(job / "pdf_source.json",
             R"({"schemaVersion":1,"pageCount":2,"sourceFingerprint":"sha256:abc","filename":"source.pdf","originalPath":null,"importedAt":"1","updatedAt":"1"})");
  // The fingerprint comes from pdf_source.json in the source's own folder, so the caller passes
  // just the PDF path.
  EXPECT_EQ(persistent_source_fingerprint(source), "sha256:abc");
  EXPECT_NE(pdf_prepare_cache_key(source, pages, "en", "zh-CN")->find(R"("sourceFingerprint":"sha256:abc")"),
            std::string::npos);
  // An unreadable record counts as no fingerprint: the result is the empty string, the same as
  // when the record is absent, and not an error.
  write_file(job / "pdf_source.json", "{broken");
  EXPECT_EQ(persistent_source_fingerprint(source), "");

  // The key needs the size and time of the source, so a source that does not exist is reported as
  // a Read error. The second check passes a bare file name, which has no parent folder in which a
  // cache could be placed.
  const auto missing = pdf_prepare_cache_key(job / "missing.pdf", pages, "en", "zh");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), kestrin_pdf::PdfError::Kind::Read);
  EXPECT_TRUE(missing.error().detail().starts_with("无法读取 PDF 源文件元数据: ")) << missing.error().detail();
  EXPECT_EQ(persistent_layout_cache_dir("source.pdf", "k").error().detail(),
            "无法定位 PDF 项目目录，不能创建预解析缓存。");
}

// The mapping is by exact, case-sensitive text. Both zh-CN and zh-TW collapse to zh, but
// lower-case zh-cn passes through unchanged, as other codes do.
TEST(PrepareRequest, EngineLanguages) {
  EXPECT_EQ(pdf2zh_lang("zh-CN"), "zh");
  EXPECT_EQ(pdf2zh_lang("zh-TW"), "zh");
  EXPECT_EQ(pdf2zh_lang("zh"), "zh");
  EXPECT_EQ(pdf2zh_lang("en"), "en");
  EXPECT_EQ(pdf2zh_lang("zh-cn"), "zh-cn");
}

TEST(PrepareRequest, ScratchDirectories) {
  // The name is the three numbers in hexadecimal, joined by hyphens: 500 is 1f4 (256 + 240 + 4),
  // 1700000000000 is 18bcfe56800, and 0 stays 0.
  EXPECT_EQ(scratch_dir_name(500, 1700000000000, 0), "1f4-18bcfe56800-0");
  TempDir dir;
  fs::path first_path;
  {
    // Both are made back to back and may fall in the same millisecond, so the time alone could not
    // keep their paths apart.
    auto first = PdfEngineScratchDir::create_in(dir.path());
    auto second = PdfEngineScratchDir::create_in(dir.path());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path(), second->path());
    EXPECT_EQ(first->path().parent_path(), dir / "pdf-engine-scratch");
    write_file(first->path() / "nested" / "file", "x");
    // The path is copied out because the object that owns the folder ends with this block.
    first_path = first->path();
    EXPECT_TRUE(fs::is_directory(first_path));
  }
  // The destructor removes the folder with its contents; the nested file written above makes a
  // plain removal of an empty folder insufficient.
  EXPECT_FALSE(fs::exists(first_path));
  // A root that cannot be made is a read error.
  write_file(dir / "blocked", "file");
  // The root is a regular file here, so no folder can be created below it.
  auto blocked = PdfEngineScratchDir::create_in(dir / "blocked");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().detail().starts_with("无法创建 PDF engine 临时目录: "));
}

TEST(PrepareRequest, StderrTailKeepsTheLastThirtyTrimmedLines) {
  StderrTail tail;
  auto sink = tail.sink();
  for (int i = 1; i <= 31; ++i) sink("  line " + std::to_string(i) + "\n");
  auto lines = tail.lines();
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 31");
  // A chunk of blanks is stored as an empty line and not skipped, so it also takes up one of the
  // places.
  sink("   ");
  EXPECT_EQ(tail.lines().back(), "");
}

TEST(Progress, Payloads) {
  // Ten pages lie before this window, ten are in it and the document has 40. With 0 pages done the
  // current page is 10 + 0 + 1 = 11. With 10 done it stays at the window's last page, 20, instead
  // of running on to 21.
  const PdfWindowProgress window{10, 10, 40};
  struct Case {
    Pdf2zhProgressPayload payload;
    std::string json;
  };
  // The cases cover the edges. A window of zero pages starting after page 5 still reports page 6.
  // A total of 0 leaves totalPages out, while a missing percent in the later helpers is written as
  // null. Completed pages are capped by the total: 7 of 5 becomes 5, and 2 of 0 becomes 0.
  const std::vector<Case> cases = {
      {window_progress_payload("j", "warmup", 0, "正在准备 PDF engine…", window, 0, std::nullopt),
       R"({"jobId":"j","phase":"warmup","percent":0,"message":"正在准备 PDF engine…","currentPage":11,"totalPages":40})"},
      {window_progress_payload("j", "render", 100, "译文 PDF 页面已生成。", window, 10, std::nullopt),
       R"({"jobId":"j","phase":"render","percent":100,"message":"译文 PDF 页面已生成。","currentPage":20,"totalPages":40})"},
      {window_progress_payload("j", "warmup", 0, "m", PdfWindowProgress{5, 0, 9}, 3, std::nullopt),
       R"({"jobId":"j","phase":"warmup","percent":0,"message":"m","currentPage":6,"totalPages":9})"},
      {window_progress_payload("j", "translate", 20, "m", std::nullopt, 0, 7),
       R"({"jobId":"j","phase":"translate","percent":20,"message":"m","translatedChars":7})"},
      {phase_progress_payload("j", "warmup", 0, "m", 0),
       R"({"jobId":"j","phase":"warmup","percent":0,"message":"m"})"},
      {phase_progress_payload("j", "warmup", std::nullopt, "m", 12),
       R"({"jobId":"j","phase":"warmup","percent":null,"message":"m","totalPages":12,"completedPages":0,"translatedChars":0})"},
      {completed_page_progress_payload("j", 5, 7, 3, 120),
       R"({"jobId":"j","phase":"translate","percent":null,"message":"page 3 committed","totalPages":5,"completedPages":5,"translatedChars":120})"},
      {completed_page_progress_payload("j", 0, 2, 3, std::nullopt),
       R"({"jobId":"j","phase":"translate","percent":null,"message":"page 3 committed","completedPages":0})"},
  };
  // Comparing the text, not parsed JSON, also catches changed key order and a null where a field
  // should be absent.
  for (const auto& c : cases) EXPECT_EQ(kestrin_common::strict_json::compact_text(c.payload), c.json);
}

// Builds a queue item; the last member is left at zero because these tests do not look at it.
PdfUnitTranslation unit(std::string id, std::string text) {
  return {std::move(id), std::move(text), 0};
}

TEST(TranslationQueue, BoundedBlocksTheSenderUntilTheReceiverTakes) {
  auto metrics = new_pending_metrics();
  auto [sender, receiver] = bounded_translation_queue(2, metrics);
  ASSERT_TRUE(sender.send(unit("a", "甲")));
  ASSERT_TRUE(sender.send(unit("bb", "xy")));
  std::atomic<bool> third_sent{false};
  // The thread holds its own copy of the sender. The flag is atomic because it is written there
  // and read by the test thread.
  std::thread producer([&, s = sender] {
    EXPECT_TRUE(s.send(unit("c", "z")));
    third_sent = true;
  });
  // The third item cannot be placed while two wait.
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->unit_id, "a");
  // The join returns only if the receive above made room for the blocked send; otherwise the test
  // would hang here.
  producer.join();
  EXPECT_TRUE(third_sent);
  {
    auto lock = lock_pending_metrics(metrics);
    // After three sends and one receive, bb and c are left. Characters count the text alone (2 +
    // 1), while payload bytes add the id: 4 + 2 = 6. The peak comes from the time before the
    // receive: a with a three-byte character is 4, plus 4 for bb, so 8. The waiting third item is
    // in neither peak.
    EXPECT_EQ(metrics->metrics.queue_units, 2u);
    EXPECT_EQ(metrics->metrics.translation_queue_peak_units, 2u);
    EXPECT_EQ(metrics->metrics.queue_chars, 3u);
    EXPECT_EQ(metrics->metrics.queue_payload_bytes, 6u);  // "bb"+"xy", "c"+"z"
    EXPECT_EQ(metrics->metrics.translation_queue_peak_payload_bytes, 8u);  // "a"+"甲", "bb"+"xy"
  }
  EXPECT_EQ(receiver.recv()->unit_id, "bb");
  EXPECT_EQ(receiver.recv()->unit_id, "c");
  // The sender is still alive in this scope, so an empty queue means a timeout and not a closed
  // queue.
  EXPECT_EQ(receiver.recv_for(std::chrono::milliseconds(1)).status,
            PdfUnitTranslationReceiver::Status::TimedOut);
}

TEST(TranslationQueue, ClosesWithTheLastSenderAndFailsSendsWithoutReceiver) {
  auto metrics = new_pending_metrics();
  std::optional<PdfUnitTranslationReceiver> receiver;
  {
    auto queue = bounded_translation_queue(1, metrics);
    ASSERT_TRUE(queue.first.send(unit("a", "x")));
    // The receiver is moved out so that it outlives the pair; the end of the block then destroys
    // the last sender.
    receiver.emplace(std::move(queue.second));
  }
  // Closing does not discard what is queued: the item sent earlier comes out first, and the next
  // receive reports the end with an empty optional.
  EXPECT_EQ(receiver->recv()->unit_id, "a");
  EXPECT_FALSE(receiver->recv().has_value());

  auto queue = bounded_translation_queue(1, metrics);
  auto sender = queue.first;
  // Fills the single place, so the producer's send below cannot succeed and has to end through the
  // loss of the receiver.
  ASSERT_TRUE(sender.send(unit("a", "x")));
  // A sender waiting for room learns that the receiver went away.
  std::thread producer([s = sender] { EXPECT_FALSE(s.send(unit("b", "y"))); });
  { auto gone = std::move(queue.second); }
  producer.join();
  // Later sends fail as well, so a producer that keeps its sender learns of the loss on its next
  // attempt.
  EXPECT_FALSE(sender.send(unit("c", "z")));
}

TEST(TranslationQueue, PendingAccountAndPeaks) {
  auto metrics = new_pending_metrics();
  PendingTranslations pending;
  retain_translation(pending, metrics, unit("u1", "ab"));
  retain_translation(pending, metrics, unit("u2", "甲乙丙"));
  retain_translation(pending, metrics, unit("u1", "abcd"));  // replaced: units stay
  {
    auto lock = lock_pending_metrics(metrics);
    const auto& m = metrics->metrics;
    // Replacing u1 takes its old size out before adding the new one: characters are 4 + 3 = 7, not
    // 9. Bytes are id plus text, 2 + 4 for u1 and 2 + 9 for u2, since the three Chinese characters
    // take three bytes each in UTF-8.
    EXPECT_EQ(m.pending_units, 2u);
    EXPECT_EQ(m.pending_chars, 7u);
    EXPECT_EQ(m.pending_payload_bytes, 2u + 4u + 2u + 9u);
    EXPECT_EQ(m.pending_translation_map_peak_chars, 7u);
    // The combined peak adds the render payload to what is pending at that moment: 2 + 1 = 3 units
    // and 17 + 100 = 117 bytes. The reference m sees the update because it refers to the same
    // object.
    metrics->metrics.set_render_payload(1, 4, 100);
    EXPECT_EQ(m.combined_pending_peak_units, 3u);
    EXPECT_EQ(m.combined_pending_peak_payload_bytes, 117u);
    metrics->metrics.clear_render_payload();
  }
  // An id that is not pending is ignored, so a page may name units that never produced a
  // translation.
  release_page_translations({"u1", "missing"}, pending, metrics);
  EXPECT_EQ(pending.size(), 1u);
  // The repeated id must be subtracted once. The counters are compared with unsigned zeros below,
  // and a second subtraction would leave them wrong.
  release_page_translations({"u2", "u2"}, pending, metrics);
  auto lock = lock_pending_metrics(metrics);
  EXPECT_EQ(metrics->metrics.pending_units, 0u);
  EXPECT_EQ(metrics->metrics.pending_chars, 0u);
  EXPECT_EQ(metrics->metrics.pending_payload_bytes, 0u);
  // Clearing the render payload resets the current value but not the peak. The capacity is 32 even
  // though no queue was attached to these metrics.
  EXPECT_EQ(metrics->metrics.render_payload_peak_bytes, 100u);
  EXPECT_EQ(metrics->metrics.translation_queue_capacity_units, 32u);
}

// Derives the request count from the buckets and gives each request the maximum time, so a
// window's average equals max_ms.
PdfUnitTranslationMetrics window_metrics(std::vector<PdfBatchSizeBucket> buckets,
                                         std::uint64_t max_ms) {
  PdfUnitTranslationMetrics m;
  for (const auto& b : buckets) m.request_count += b.request_count;
  m.batch_sizes = std::move(buckets);
  m.max_request_ms = max_ms;
  m.total_request_ms = max_ms * m.request_count;
  m.input_chars = 10;
  m.output_chars = 20;
  return m;
}

TEST(Diagnostics, AggregateOfTwoWindows) {
  diagnostics::VeskAggregate aggregate;
  aggregate.add(window_metrics({{1, 1}, {8, 2}}, 900));
  aggregate.add(window_metrics({{8, 1}, {16, 1}}, 1200));
  EXPECT_EQ(aggregate.batch_sizes,
            (std::vector<PdfBatchSizeBucket>{{1, 1}, {8, 3}, {16, 1}}));
  // Items are size times requests: 1 + 8 * 3 + 16 = 41. Over 5 requests that is 8.2.
  EXPECT_EQ(aggregate.total_batch_items, 41u);
  EXPECT_EQ(aggregate.request_count, 5u);
  EXPECT_DOUBLE_EQ(aggregate.average_batch_size, 8.2);
  EXPECT_EQ(aggregate.max_request_ms, 1200u);
  // The helper sets no p95 value, yet the aggregate reports one; here it equals the slowest
  // request. The average is weighted by requests, (2700 + 2400) / 5 = 1020, and not the mean of
  // the two windows, 1050.
  EXPECT_EQ(aggregate.p95_request_ms, 1200u);
  EXPECT_EQ(aggregate.average_request_ms, (900u * 3 + 1200u * 2) / 5);
  const Json details = diagnostics::vesk_aggregate_details(aggregate);
  EXPECT_EQ(details.size(), 14u);
  EXPECT_FALSE(details.contains("truncatedCount"));
  // Json sorts its keys, so the start of the dump is stable enough to compare as text.
  EXPECT_EQ(details.dump().substr(0, 60),
            R"({"averageAssemblyWaitMs":0,"averageBatchSize":8.2,"averageRe)");
  EXPECT_EQ(details["batchSizeDistribution"][1], Json::parse(R"({"batchSize":8,"requestCount":3})"));
}

TEST(Diagnostics, SnapshotOfAWindowWithoutRequests) {
  const Json snapshot = diagnostics::vesk_snapshot_details({});
  // No requests must give zeros and an empty list, without a division by the request count. The
  // average batch size prints as 0.0 because it is a floating-point value, unlike the integer
  // averages. truncatedCount appears here but not in the aggregate details.
  EXPECT_EQ(snapshot.dump(),
            R"({"averageAssemblyWaitMs":0,"averageBatchSize":0.0,"averageRequestMs":0,)"
            R"("batchSizeDistribution":[],"emptyOutputCount":0,"failedRequestCount":0,)"
            R"("maxAssemblyWaitMs":0,"maxRequestMs":0,"p95RequestMs":0,"requestCount":0,)"
            R"("totalAssemblyWaitMs":0,"totalBatchItems":0,"totalInputChars":0,)"
            R"("totalOutputChars":0,"totalRequestMs":0,"truncatedCount":0})");
}

TEST(Diagnostics, ProfileFileIsReplacedAndPrettyPrinted) {
  TempDir dir;
  const fs::path job = dir / "jobs" / "job-1";
  auto profile = diagnostics::new_profile("run-1", "job-1", "en", "zh-CN", "1-3", 3, "100");
  // The job folder is never made by the profile: a deleted job stays deleted.
  diagnostics::write_profile(job, profile);
  EXPECT_FALSE(fs::exists(job));
  fs::create_directories(job);
  // Now that the job folder exists, the diagnostics folder below it is created on demand. The
  // later write uses the same run id and therefore the same file name, so it must replace this
  // first version.
  diagnostics::write_profile(job, profile);
  profile.status = "failed";
  profile.pages_translated = 2;
  profile.durations_ms.pdf_render = 42;
  diagnostics::VeskAggregate aggregate;
  aggregate.add(window_metrics({{4, 1}}, 7));
  profile.vesk = aggregate;
  diagnostics::write_profile(job, profile);
  const auto text = kestrin_test::read_file(job / "diagnostics" / "pdf-translation-profile-run-1.json");
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the order found in the file; plain Json would sort the keys and hide a
  // change of order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schemaVersion", "runId", "jobId", "status", "sourceLang", "targetLang",
                      "pageSelection", "pagesRequested", "pagesTranslated", "pagesFailed",
                      "startedAt", "endedAt", "durationsMs", "invocationCount",
                      "preparedCacheHits", "renderCallCount", "vesk"}));
  EXPECT_EQ(parsed["status"], "failed");
  EXPECT_EQ(parsed["durationsMs"]["pdfRender"], 42);
  EXPECT_EQ(parsed["durationsMs"].size(), 11u);
  EXPECT_EQ(parsed["vesk"]["batchSizeDistribution"][0]["batchSize"], 4);
  // In the profile the aggregate begins with requestCount, unlike the alphabetical order of the
  // details tested above.
  EXPECT_EQ(parsed["vesk"].begin().key(), "requestCount");
  EXPECT_NE(text.find("\n  \"runId\": \"run-1\""), std::string::npos) << text;

  // A job directory that cannot be made leaves nothing and raises nothing.
  write_file(dir / "file", "x");
  // The parent is a regular file, so the path cannot become a folder. Both calls have to return
  // normally, since a throw would fail the test.
  diagnostics::write_profile(dir / "file" / "job", profile);
  diagnostics::append_timeline_event(dir / "file" / "job",
                                     diagnostics::PdfTimelineEvent::create("job-1", "run", "x"));
  EXPECT_FALSE(fs::exists(dir / "file" / "job"));

  // Nor is a job folder that is gone (a job deleted while its run or
  // pre-parse still had lines to write) made again.
  diagnostics::write_profile(dir / "deleted-job", profile);
  diagnostics::append_timeline_event(dir / "deleted-job",
                                     diagnostics::PdfTimelineEvent::create("job-1", "run", "x"));
  EXPECT_FALSE(fs::exists(dir / "deleted-job"));
}

}  // namespace
