/*
 * Runs the job store against real files in a temporary directory and checks both what the calls
 * return and what is left on disk. A test seeds its StoreDir with put_job or writes raw JSON,
 * calls the store, and reads the result back through the store or as plain bytes. Error texts are
 * compared literally, so a changed message in the store needs a change here too. The threaded
 * tests let whole read-change-write calls overlap and count the records afterwards, since a lost
 * update shows up as a number that is too small.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <system_error>
#include <thread>

#include "store/revisions.h"
#include "store/translation_files.h"
#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace store = kestrin_store::store;
using kestrin_test::read_file;
using kestrin_test::write_file;

// Joining id and time, as in "a@5", lets one comparison check the order and also which of several
// entries with the same id is left.
std::vector<std::string> ids(const KestrinJobIndex& index) {
  std::vector<std::string> out;
  for (const auto& job : index.jobs) out.push_back(job.id + "@" + job.updated_at);
  return out;
}

TEST(JobIndex, ReplaceKeepsOneEntryPerIdInDescendingTextOrder) {
  KestrinJobIndex index;
  // Replacing "c" does not touch the duplicate "a": entries with other ids are sorted but not
  // merged.
  index.jobs = {summary("a", "5"), summary("b", "3"), summary("a", "2")};  // "a" twice on disk
  store::replace_index_job(index, summary("c", "3"));
  // Equal `updatedAt`: the appended one stands after the older one.
  EXPECT_EQ(ids(index), (std::vector<std::string>{"a@5", "b@3", "c@3", "a@2"}));
  // Both old entries of "a" go, a@5 as well as a@2, and the single new a@4 lands above the two
  // entries with "3".
  store::replace_index_job(index, summary("a", "4"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"a@4", "b@3", "c@3"}));
  // Texts, not numbers: "9" sorts before "10" in descending order.
  store::replace_index_job(index, summary("d", "10"));
  // Comparison starts at the first character: '9' is above '4', so "e" comes first, while the '1'
  // of "10" is below '3' and keeps "d" last.
  store::replace_index_job(index, summary("e", "9"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"e@9", "a@4", "b@3", "c@3", "d@10"}));
  // A prefix is smaller than the longer text.
  store::replace_index_job(index, summary("f", "45"));
  EXPECT_EQ(ids(index), (std::vector<std::string>{"e@9", "f@45", "a@4", "b@3", "c@3", "d@10"}));
}

// The store keeps the index it last read or wrote, and must still see every
// change made behind its back: a rewrite in place (same inode) of another
// size, an atomic replacement of the same size, a removal.
TEST(JobIndex, ReadsSeeOutsideChangesAfterAWrite) {
  StoreDir s;
  KestrinJobIndex first;
  first.jobs = {summary("a", "1")};
  ASSERT_TRUE(store::write_index(s.root, first));
  // Reading once here gives the store every chance to keep a copy, so the later reads would expose
  // a stale one.
  ASSERT_EQ(ids(*store::read_index(s.root)), std::vector<std::string>{"a@1"});

  // An empty job list makes the file shorter, so here the size alone gives the change away.
  write_file(s.root / "index.json", R"({"schemaVersion":1,"jobs":[]})");
  EXPECT_TRUE(store::read_index(s.root)->jobs.empty());

  ASSERT_TRUE(store::write_index(s.root, first));
  std::string same_size = read_file(s.root / "index.json");
  // Three bytes replace three bytes, so the length stays equal. The quotes are part of the search
  // text so that it matches the id and not the filename "a.txt".
  same_size.replace(same_size.find("\"a\""), 3, "\"b\"");
  write_file(s.root / "index.json.new", same_size);
  // The rename puts another file under the same path. A store that compared sizes only would still
  // answer a@1.
  fs::rename(s.root / "index.json.new", s.root / "index.json");
  EXPECT_EQ(ids(*store::read_index(s.root)), std::vector<std::string>{"b@1"});

  // A kept index must not outlive its file: after the removal the answer is an empty index, not
  // b@1.
  fs::remove(s.root / "index.json");
  EXPECT_TRUE(store::read_index(s.root)->jobs.empty());
}

// A missing file is the normal state of a new store, while a file of zero bytes is damage and must
// not pass for an empty job list.
TEST(JobIndex, MissingFileIsEmptyButEmptyFileIsAnError) {
  StoreDir s;
  const auto empty = store::read_index(s.root);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, 1u);
  EXPECT_TRUE(empty->jobs.empty());
  // Reading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(s.root / "index.json"));

  write_file(s.root / "index.json", "");
  const auto broken = store::read_index(s.root);
  ASSERT_FALSE(broken);
  // Only the start with the path and the end with the position are fixed; the parser's wording in
  // between is left open.
  EXPECT_TRUE(broken.error().starts_with("JSON 文件格式错误 " + (s.root / "index.json").string() +
                                         ": "))
      << broken.error();
  EXPECT_TRUE(broken.error().ends_with(" at line 1 column 0")) << broken.error();
}

// There is no index file yet, so the upsert has to start from an empty index and create it.
TEST(JobIndex, UpsertCreatesIndexWithTheOneSummary) {
  StoreDir s;
  auto job = summary("job-1-a", "7");
  job.filename = "中文.txt";
  ASSERT_TRUE(store::upsert_index_job(s.root, job));
  const std::string text = read_file(s.root / "index.json");
  EXPECT_NE(text.find("\"filename\": \"中文.txt\""), std::string::npos);  // UTF-8, not escapes
  // The text stops at the closing brace; a final line feed would change the bytes of the stored
  // file.
  EXPECT_FALSE(text.ends_with("\n"));
  const auto index = store::read_index(s.root);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->jobs.size(), 1u);
  EXPECT_EQ(index->jobs[0], job);
}

TEST(JobIndex, ReadErrorsNameTheFile) {
  StoreDir s;
  // A damaged summary costs its own job only.
  write_file(s.root / "index.json", R"({"schemaVersion":1,"jobs":[{"id":"x"}]})");
  const auto skipped = store::read_index(s.root);
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_TRUE(skipped->jobs.empty());
  // A damaged index fails whole, and the message names the file.
  write_file(s.root / "index.json", R"({"jobs":[]})");
  const auto r = store::read_index(s.root);
  ASSERT_FALSE(r);
  // Column 11 is the closing brace of the 11-character text: the missing field is noticed only
  // when the object ends.
  EXPECT_EQ(r.error(), "JSON 文件格式错误 " + (s.root / "index.json").string() +
                           ": missing field `schemaVersion` at line 1 column 11");
  // The JSON is complete, but the byte after it is not valid UTF-8. That counts as a failure to
  // read the file, not as a format error, hence the other message.
  write_file(s.root / "index.json", "{\"schemaVersion\":1,\"jobs\":[]}\xff");
  const auto bad_bytes = store::read_index(s.root);
  ASSERT_FALSE(bad_bytes);
  EXPECT_TRUE(bad_bytes.error().starts_with("无法读取 JSON 文件 ")) << bad_bytes.error();
  // Unlike read_index, read_json has no default for a missing file and reports an error.
  const auto missing = store::read_json<KestrinDocument>(s.root / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法读取 JSON 文件 " + (s.root / "nope.json").string() +
                                          ": "));
}

// Reading a file into its record type and writing it again must give the same bytes, so a field
// that is dropped, reordered or formatted differently fails here.
TEST(StoreFiles, ByteIdenticalRoundTripOfEveryStoreFile) {
  StoreDir s;
  auto doc = document("job-1-a", {source_file("file-1")}, {block("d-block-1", "file-1", "Hi")});
  // The style is free-form JSON inside a typed record and has to come through the round trip as
  // well.
  doc.blocks[0].style = nlohmann::json{{"markdownKind", "paragraph"}};
  auto seg = segment("d-block-1-segment-1", "d-block-1", "file-1", "Hi", "done", "嗨");
  s.put_job(summary("job-1-a"), doc, {seg});
  const fs::path dir = s.job_dir("job-1-a");
  for (const char* name : {"document.json", "segments.json", "translation_files.json",
                           "translation_revisions.json"}) {
    SCOPED_TRACE(name);
    const std::string before = read_file(dir / name);
    if (std::string(name) == "document.json") {
      // Using one path for both is fine because the argument is evaluated first: the file is read
      // completely before write_json starts.
      ASSERT_TRUE(store::write_json(dir / name, *store::read_json<KestrinDocument>(dir / name)));
    } else if (std::string(name) == "segments.json") {
      ASSERT_TRUE(store::write_json(dir / name, *store::read_json<std::vector<Segment>>(dir / name)));
    } else if (std::string(name) == "translation_files.json") {
      ASSERT_TRUE(store::write_translation_files(dir, *store::read_translation_files(dir)));
    } else {
      ASSERT_TRUE(store::write_translation_revisions(dir, *store::read_translation_revisions(dir)));
    }
    EXPECT_EQ(read_file(dir / name), before);
  }
  const std::string index_before = read_file(s.root / "index.json");
  ASSERT_TRUE(store::write_index(s.root, *store::read_index(s.root)));
  EXPECT_EQ(read_file(s.root / "index.json"), index_before);
}

TEST(JobBundle, LoadDerivesFilesStatusesAndCounts) {
  StoreDir s;
  // A document stored without files: the load shows the derived "file-1".
  auto doc = document("job-1-a", {}, {block("b1", "file-1", "One"), block("b2", "file-1", "Two")});
  // The segments have no file id, only a block id, as the document has no file list either.
  std::vector<Segment> segs = {segment("b1-segment-1", "b1", std::nullopt, "One", "done", "一"),
                               segment("b2-segment-1", "b2", std::nullopt, "Two", "skipped"),
                               segment("b2-segment-2", "b2", std::nullopt, "x", "pending")};
  auto job = summary("job-1-a");
  // A wrong count on purpose: the 1 expected below can then only come from the load, not from the
  // stored summary.
  job.file_count = 7;
  s.put_job(job, doc, segs);
  // Without the revisions file the load must still succeed and give an empty list.
  fs::remove(s.job_dir("job-1-a") / "translation_revisions.json");

  const auto bundle = store::load_job_bundle(s.root, "job-1-a");
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_EQ(bundle->document.files.size(), 1u);
  EXPECT_EQ(bundle->document.files[0].id, "file-1");
  EXPECT_EQ(bundle->document.files[0].block_ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(bundle->job.file_count, 1u);
  EXPECT_EQ(bundle->job.source_files, bundle->document.files);
  // File counts leave the skipped segment out; the summary follows the files.
  EXPECT_EQ(bundle->job.segment_count, 2u);
  EXPECT_EQ(bundle->job.completed_segments, 1u);
  EXPECT_EQ(bundle->job.status, "ready");
  EXPECT_TRUE(bundle->translation_revisions.empty());
  // Nothing was written back.
  EXPECT_NE(read_file(s.root / "index.json").find("\"fileCount\": 7"), std::string::npos);
}

TEST(JobBundle, EmptyJobIsReadyAndUnknownJobIsMissing) {
  StoreDir s;
  s.put_job(summary("job-2-b"), document("job-2-b", {source_file("file-1")}, {}), {});
  const auto bundle = store::load_job_bundle(s.root, "job-2-b");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->job.status, "ready");
  EXPECT_EQ(bundle->job.segment_count, 0u);

  // A bare directory does not make a job: without its records the answer is NotFound.
  fs::create_directories(s.root / "job-3-c");
  using kestrin_common::Error;
  using kestrin_common::ErrorCode;
  EXPECT_EQ(store::load_job_bundle(s.root, "job-3-c").error(),
            Error(ErrorCode::NotFound, "项目不存在。"));
  // An id that would leave the jobs root is refused as invalid input rather than reported as a job
  // that was not found.
  EXPECT_EQ(store::load_job_bundle(s.root, "../x").error(),
            Error(ErrorCode::InvalidInput, "项目 id 不安全。"));
}

TEST(JobBundle, PdfJobLoadsFromItsRecords) {
  // A PDF job has a file without blocks and no segments; its page state files
  // are not part of the bundle and are left alone by a load.
  StoreDir s;
  auto doc = document("job-7-pdf", {source_file("file-1", "pdf")}, {});
  doc.format = "pdf";
  auto job = summary("job-7-pdf");
  job.format = "pdf";
  s.put_job(job, doc, {});
  const fs::path dir = s.job_dir("job-7-pdf");
  // This is valid JSON but no store record, so a load that took it for one of its own files would
  // be noticed.
  write_file(dir / "pdf_page_translations.zh-cn.json", "{\"not\": \"a store record\"}");
  const auto record =
      kestrin_store::translation_files::build_translation_file("file-1", "zh-CN", {});
  // Replaces the list after put_job, so the comparison below shows that the load returns the
  // stored record unchanged.
  ASSERT_TRUE(store::write_translation_files(dir, {record}));

  const auto bundle = store::load_job_bundle(s.root, "job-7-pdf");
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->job.format, "pdf");
  ASSERT_EQ(bundle->document.files.size(), 1u);
  EXPECT_EQ(bundle->document.files[0].format, "pdf");
  EXPECT_TRUE(bundle->document.files[0].block_ids.empty());
  EXPECT_EQ(bundle->translation_files, std::vector<KestrinTranslationFile>{record});
  EXPECT_EQ(bundle->job.status, "ready");
  EXPECT_FALSE(fs::exists(dir / "translations"));  // a load does not repair segment files
}

// Several sources go below "sources/" with their relative paths kept, while a single source is
// placed directly in the job directory.
TEST(JobBundle, SourcesAreCachedBySourceCount) {
  StoreDir s;
  KestrinJobBundle bundle;
  bundle.job = summary("job-4-d");
  bundle.document = document("job-4-d", {}, {});
  ASSERT_TRUE(store::write_job_bundle_sources_in(
      s.root, bundle, {{"top.txt", "a"}, {"sub/inner.md", "b"}}));
  EXPECT_EQ(read_file(s.job_dir("job-4-d") / "sources/top.txt"), "a");
  EXPECT_EQ(read_file(s.job_dir("job-4-d") / "sources/sub/inner.md"), "b");
  EXPECT_TRUE(fs::is_directory(s.job_dir("job-4-d") / "exports"));

  // Only the summary's id changes and the document is still the one of job-4-d: the writer takes
  // the directory name from the summary.
  bundle.job = summary("job-5-e");
  ASSERT_TRUE(store::write_job_bundle_sources_in(s.root, bundle, {{"only.txt", "c"}}));
  EXPECT_EQ(read_file(s.job_dir("job-5-e") / "only.txt"), "c");

  // A relative path that climbs out is refused before anything reaches the index.
  bundle.job = summary("job-6-f");
  // From the job directory this path leads to evil.txt in the jobs root, which is where the check
  // below looks for it.
  const auto escaped = store::write_job_bundle_sources_in(s.root, bundle, {{"../evil.txt", "x"}});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), "文件相对路径不安全。");
  EXPECT_FALSE(fs::exists(s.root / "evil.txt"));
  const auto index = store::read_index(s.root);
  // The two jobs are job-4-d and job-5-e; a third entry would mean that the refused one was
  // registered anyway.
  EXPECT_EQ(index->jobs.size(), 2u);
}

// A source cache the disk refuses (here: over the file size limit, as a full
// disk would) says why, in the system's words.
TEST(JobBundle, AFailedSourceWriteGivesTheSystemsReason) {
  StoreDir s;
  KestrinJobBundle bundle;
  bundle.job = summary("job-7-g");
  bundle.document = document("job-7-g", {}, {});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored the write fails with EFBIG instead, and the store can report it.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 64 KiB. The hard limit keeps its value, because a process without
  // privileges could not raise it again afterwards. The source of 1 << 20 bytes, 1 MiB, is well
  // over the limit.
  const rlimit small{64 * 1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written =
      store::write_job_bundle_sources_in(s.root, bundle, {{"big.txt", std::string(1 << 20, 'a')}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // The result is checked only now because a failing ASSERT leaves the test at once, and the limit
  // and the signal handler apply to the whole process, later tests included.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "无法写入源文件缓存: " + std::error_code(EFBIG, std::generic_category()).message());
}

TEST(JobBundle, PdfCleanupRemovesStaleStateOnly) {
  StoreDir s;
  // No job is written here: the cleanup works on the directory alone and needs neither an index
  // nor records.
  const fs::path dir = s.job_dir("job-7-g");
  write_file(dir / "translated-pages/1.pdf", "x");
  write_file(dir / "pdf_run.zh-cn.json", "{}");
  write_file(dir / "pdf_page_translations.zh-cn.json", "{}");
  // The name looks like a run state file, but it is a directory, which the cleanup must leave in
  // place with its contents.
  write_file(dir / "pdf_run.dir.json/keep", "");
  write_file(dir / "diagnostics/log.txt", "d");
  write_file(dir / "exports/translated.pdf", "p");
  write_file(dir / "source.pdf", "s");
  ASSERT_TRUE(store::cleanup_pdf_translation_artifacts(dir));
  EXPECT_FALSE(fs::exists(dir / "translated-pages"));
  EXPECT_FALSE(fs::exists(dir / "pdf_run.zh-cn.json"));
  EXPECT_FALSE(fs::exists(dir / "pdf_page_translations.zh-cn.json"));
  // From the exports only the translated PDF is checked to be gone; the logs and the source PDF
  // have to survive.
  EXPECT_FALSE(fs::exists(dir / "exports/translated.pdf"));
  EXPECT_TRUE(fs::exists(dir / "pdf_run.dir.json/keep"));
  EXPECT_TRUE(fs::exists(dir / "diagnostics/log.txt"));
  EXPECT_TRUE(fs::exists(dir / "source.pdf"));
}

TEST(JobDir, SameNameInOneMillisecondNeverSharesADirectory) {
  // Without exclusive creation, same-named imports within one millisecond get
  // one id and one directory and overwrite each other's files.
  StoreDir s;
  std::set<std::string> seen;
  // Forty calls in a tight loop make it very likely that several fall into the same millisecond.
  for (int i = 0; i < 40; ++i) {
    const auto made = store::create_job_dir_exclusive(s.root, "/in/Report.txt");
    ASSERT_TRUE(made) << made.error();
    // insert reports false in its second member when the id was already there, so the first
    // repeated id fails with its name.
    EXPECT_TRUE(seen.insert(made->id).second) << made->id;
    EXPECT_TRUE(fs::is_directory(made->dir));
    // The caller gets a working directory that exists and a final path that does not exist yet.
    // Nothing is moved there in this loop, so looking at final directories alone could not keep
    // the ids apart.
    EXPECT_EQ(made->final_dir, s.root / made->id);
    EXPECT_FALSE(fs::exists(made->final_dir));
    // The id ends with the file name in lower case and without its extension: "Report.txt" gives
    // "-report".
    EXPECT_TRUE(made->id.starts_with("job-") && made->id.ends_with("-report")) << made->id;
  }
}

TEST(JobDir, ConcurrentCreatorsGetDistinctDirectories) {
  StoreDir s;
  std::mutex mutex;
  std::vector<std::string> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto r = store::create_job_dir_exclusive(s.root, "/in/same.md");
        // The lock is taken only after this call, so it guards the vector while the creations
        // themselves can overlap.
        std::lock_guard lock(mutex);
        made.push_back(r ? r->id : "error: " + r.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::set<std::string> unique(made.begin(), made.end());
  // Eight threads with five calls each record 40 entries; one id given out twice would leave 39 in
  // the set.
  EXPECT_EQ(unique.size(), made.size());
}

TEST(StoreLock, ConcurrentUpsertsLoseNoJob) {
  // Every upsert reads the index, adds one job and writes it back. Without the
  // store lock two writers read the same index and the later write drops the
  // other's job.
  StoreDir s;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread and round numbers make each id unique, while the times repeat across threads:
        // round 7 gives "107" in all six. Equal times must not merge jobs.
        const auto r = store::upsert_index_job(
            s.root, summary("job-" + std::to_string(t) + "-" + std::to_string(i),
                            std::to_string(100 + i)));
        // Inside the lambda a failing ASSERT returns from this thread only; the other threads go
        // on and are still joined.
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto index = store::read_index(s.root);
  ASSERT_TRUE(index);
  // 6 threads times 15 rounds make 90 jobs, and each overwritten update would lower the count.
  EXPECT_EQ(index->jobs.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(StoreLock, ConcurrentEnsureKeepsEveryTranslationFile) {
  StoreDir s;
  s.put_job(summary("job-8-h"),
            document("job-8-h", {source_file("file-1")}, {block("b1", "file-1", "x")}),
            {segment("b1-segment-1", "b1", "file-1", "x")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each call asks for a language of its own, "l0x0" to "l5x4", so each has to add a record
        // to the same list file.
        const auto r = kestrin_store::translation_files::ensure_kestrin_translation_file(
            s.root, "job-8-h", "file-1", "l" + std::to_string(t) + "x" + std::to_string(i));
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto files = store::read_translation_files(s.job_dir("job-8-h"));
  ASSERT_TRUE(files);
  // Exactly 30, from 6 times 5: fewer means a lost write, more means a record added twice.
  EXPECT_EQ(files->size(), 30u);
}

TEST(StoreLock, RevisionKeepsJobsAddedWhileItRuns) {
  // Making a revision reads the index first and writes it back last, with the
  // job's files read and the revisions file written in between. A job added to
  // the index meanwhile must survive that write, and no revision may be lost.
  StoreDir s;
  s.put_job(summary("job-1-r"),
            document("job-1-r", {source_file("file-1")}, {block("b1", "file-1", "x")}),
            {segment("b1-segment-1", "b1", "file-1", "x", "done", "译")});
  constexpr int kRounds = 20;
  // Both threads write the same index, one through revisions and the other through upserts, so
  // their read-change-write sequences compete.
  std::thread reviser([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto r = kestrin_store::revisions::create_translation_revision(
          s.root, "job-1-r", "file-1", TranslationRevisionReason::FileRetranslation, std::nullopt);
      ASSERT_TRUE(r) << r.error();
    }
  });
  std::thread adder([&] {
    for (int i = 0; i < kRounds; ++i) {
      const auto r = store::upsert_index_job(s.root, summary("job-2-add" + std::to_string(i)));
      ASSERT_TRUE(r) << r.error();
    }
  });
  reviser.join();
  adder.join();
  // The 20 added jobs plus job-1-r make 21.
  EXPECT_EQ(store::read_index(s.root)->jobs.size(), static_cast<std::size_t>(kRounds + 1));
  // The rounds are identical in content and reason, yet each must leave a revision of its own, 20
  // in total.
  EXPECT_EQ(store::read_translation_revisions(s.job_dir("job-1-r"))->size(),
            static_cast<std::size_t>(kRounds));
}

TEST(StoreLock, IsRecursiveForCallersThatHoldIt) {
  StoreDir s;
  // Held until the end of the test. With a lock that is not recursive, the upsert would wait for
  // its own thread, so a break here appears as a hang rather than a failed expectation.
  const store::StoreLock outer = store::lock_store();
  // A caller holding the lock can still use the store functions that take it.
  ASSERT_TRUE(store::upsert_index_job(s.root, summary("job-9-i")));
}

}  // namespace
