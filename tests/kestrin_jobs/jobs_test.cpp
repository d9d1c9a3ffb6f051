#include "kestrin_jobs/jobs.h"
#include "kestrin_jobs/deletion.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrin_jobs/import.h"
#include "store/store.h"
#include "store/translation_files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace imp = kestrin_jobs::import;
namespace store = kestrin_store::store;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;

using namespace std::chrono_literals;

class JobCommandsTest : public testing::Test {
 protected:
  JobCommandsTest() : root_(tmp_ / "jobs") { fs::create_directories(root_); }

  std::string import_text(const std::string& name, const std::string& body) {
    write_file(tmp_ / "in" / name, body);
    auto bundle = imp::import_kestrin_document_from_path(root_, (tmp_ / "in" / name).string());
    EXPECT_TRUE(bundle) << bundle.error();
    return bundle->job.id;
  }

  std::vector<std::string> listed_ids() {
    auto jobs = kestrin_jobs::jobs::list_kestrin_jobs(root_);
    EXPECT_TRUE(jobs) << jobs.error();
    std::vector<std::string> ids;
    for (const auto& j : *jobs) ids.push_back(j.id);
    return ids;
  }

  std::vector<kestrin_jobs::deletion::DeleteCleanupTask> tasks() {
    const fs::path file = root_ / kestrin_jobs::deletion::kCleanupTasksFile;
    if (!fs::exists(file)) return {};
    auto read = store::read_json<std::vector<kestrin_jobs::deletion::DeleteCleanupTask>>(file);
    EXPECT_TRUE(read) << read.error();
    return *read;
  }

  TempDir tmp_;
  fs::path root_;
  kestrin_jobs::PdfTranslationCancelState runs_;
};

// ---- Deletion and the deferred clean-up ----------------------------------------------

// The job's run owns files in its folder: deletion cancels it and waits for it,
// and when it does not end in time nothing is deleted. Another job's run,
// whose id merely begins with this one's, is left alone.
TEST_F(JobCommandsTest, DeletionStopsTheJobsRunFirstAndNeverDeletesUnderIt) {
  const std::string id = import_text("a.txt", "Hello.");
  const std::string longer = id + "x";
  ASSERT_EQ(runs_.try_begin_pdf_run(kestrin_jobs::pdf_run_key(longer, "zh-CN"), "run-1"),
            kestrin_jobs::PdfTranslationCancelState::Admission::Admitted);
  auto deleted = kestrin_jobs::deletion::delete_job_stopping_writers(root_, id, runs_, 50ms);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->cleanup_status, "deleted");
  EXPECT_FALSE(runs_.is_pdf_run_cancelled(kestrin_jobs::pdf_run_key(longer, "zh-CN"), "run-1"));
  runs_.end_run();

  const std::string busy = import_text("b.txt", "Hello.");
  ASSERT_EQ(runs_.try_begin_pdf_run(kestrin_jobs::pdf_run_key(busy, "zh-CN"), "run-2"),
            kestrin_jobs::PdfTranslationCancelState::Admission::Admitted);
  // The run never ends here: the deletion gives up and leaves the job whole.
  deleted = kestrin_jobs::deletion::delete_job_stopping_writers(root_, busy, runs_, 50ms);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error(), kestrin_jobs::deletion::kRunDidNotStopMessage);
  EXPECT_TRUE(runs_.is_pdf_run_cancelled(kestrin_jobs::pdf_run_key(busy, "zh-CN"), "run-2"));
  EXPECT_TRUE(fs::exists(root_ / busy));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{busy});
  // A run that ends while the deletion is on its way lets it go on.
  std::thread ender([&] { runs_.end_run(); });
  deleted = kestrin_jobs::deletion::delete_job_stopping_writers(root_, busy, runs_, 30s);
  ender.join();
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(root_ / busy));
  // Admission is open again once the deletion is over.
  EXPECT_EQ(runs_.try_begin_pdf_run(kestrin_jobs::pdf_run_key(busy, "zh-CN"), "run-3"),
            kestrin_jobs::PdfTranslationCancelState::Admission::Admitted);
  runs_.end_run();
}

TEST_F(JobCommandsTest, DeleteAnswersByWhatExists) {
  // Neither listed nor on disk: the index is not even written.
  auto result = kestrin_jobs::deletion::delete_job(root_, "job-1-none");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->cleanup_status, "not-found");
  EXPECT_FALSE(fs::exists(root_ / "index.json"));

  const std::string id = import_text("a.txt", "Hello.");
  result = kestrin_jobs::deletion::delete_job(root_, id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->cleanup_status, "deleted");
  EXPECT_FALSE(result->warning.has_value());
  EXPECT_TRUE(result->jobs.empty());
  EXPECT_FALSE(fs::exists(root_ / id));
  EXPECT_TRUE(fs::is_empty(root_ / ".trash"));

  // Listed but removed by hand.
  const std::string gone = import_text("b.txt", "Hello.");
  fs::remove_all(root_ / gone);
  result = kestrin_jobs::deletion::delete_job(root_, gone);
  EXPECT_EQ(result->cleanup_status, "no-cache");
  EXPECT_TRUE(listed_ids().empty());

  // On disk but not listed.
  fs::create_directories(root_ / "job-2-orphan" / "exports");
  result = kestrin_jobs::deletion::delete_job(root_, "job-2-orphan");
  EXPECT_EQ(result->cleanup_status, "deleted");
  EXPECT_FALSE(fs::exists(root_ / "job-2-orphan"));

  EXPECT_EQ(kestrin_jobs::deletion::delete_job(root_, "../x").error(), "项目 id 不安全。");
}

TEST_F(JobCommandsTest, FailedMoveLeavesAPendingTaskThatTheNextListingFinishes) {
  const std::string keep = import_text("keep.txt", "Keep.");
  const std::string id = import_text("a.txt", "Hello.");
  write_file(root_ / ".trash", "not a directory");  // the move cannot happen

  auto result = kestrin_jobs::deletion::delete_job(root_, id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->cleanup_status, "pending-cleanup");
  ASSERT_TRUE(result->warning.has_value());
  EXPECT_TRUE(result->warning->starts_with(
      "文档已从列表移除，磁盘缓存稍后重试清理: 无法创建项目回收目录: "))
      << *result->warning;
  // The index went first: the job is no longer listed although its folder stays.
  EXPECT_TRUE(fs::exists(root_ / id));
  const auto index = store::read_index(root_);
  ASSERT_EQ(index->jobs.size(), 1u);
  EXPECT_EQ(index->jobs[0].id, keep);

  auto pending = tasks();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].job_id, id);
  EXPECT_EQ(pending[0].path, (root_ / id).string());
  EXPECT_TRUE(pending[0].last_error->starts_with("无法创建项目回收目录: "));

  // A second task for the same path replaces the first.
  ASSERT_TRUE(kestrin_jobs::deletion::record_delete_cleanup_task(root_, id, root_ / id, "again"));
  pending = tasks();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].last_error, "again");

  // The listing retries: the folder goes, and with its last task the file.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{keep});
  EXPECT_FALSE(fs::exists(root_ / id));
  EXPECT_FALSE(fs::exists(root_ / kestrin_jobs::deletion::kCleanupTasksFile));
  EXPECT_TRUE(fs::exists(root_ / keep));
}

TEST_F(JobCommandsTest, ALinkedTrashFolderIsNeverUsed) {
  const std::string id = import_text("a.txt", "Hello.");
  fs::create_directories(tmp_ / "outside");
  fs::create_directory_symlink(tmp_ / "outside", root_ / ".trash");
  const auto result = kestrin_jobs::deletion::delete_job(root_, id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->cleanup_status, "pending-cleanup");
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
  // The task names the job folder itself, which the next listing removes.
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_FALSE(fs::exists(root_ / id));
  EXPECT_TRUE(fs::is_empty(tmp_ / "outside"));
}

TEST_F(JobCommandsTest, CleanupNeverRemovesAnythingOutsideTheJobsRoot) {
  // Folders outside the root, each with a file, that hand-edited tasks point at.
  write_file(tmp_ / "elsewhere" / "precious.txt", "mine");
  write_file(tmp_ / "outside" / "victim" / "precious.txt", "mine");
  fs::create_directories(root_ / ".trash");
  fs::create_directory_symlink(tmp_ / "outside", root_ / ".trash" / "link");
  fs::create_directories(root_ / "job-1-real");

  const std::vector<std::string> unsafe = {
      (root_ / ".." / "elsewhere").string(),  // ".." out of the root
      (root_ / "job-1-real" / ".." / ".." / "elsewhere").string(),
      (root_ / "." / "job-1-real").string(),            // "." components
      (root_ / ".trash" / "link" / "victim").string(),  // through a link
      root_.string(),                                   // the root itself
      (tmp_ / "elsewhere").string(),                    // plainly outside
      "job-1-real",                                     // relative
  };
  std::vector<kestrin_jobs::deletion::DeleteCleanupTask> written;
  for (const auto& p : unsafe) written.push_back({"job-x", p, "1", std::nullopt});
  written.push_back({"job-1-real", (root_ / "job-1-real").string(), "1", std::nullopt});
  ASSERT_TRUE(store::write_json(root_ / kestrin_jobs::deletion::kCleanupTasksFile, written));

  ASSERT_TRUE(kestrin_jobs::deletion::cleanup_pending_job_deletions(root_));
  EXPECT_EQ(read_file(tmp_ / "elsewhere" / "precious.txt"), "mine");
  EXPECT_EQ(read_file(tmp_ / "outside" / "victim" / "precious.txt"), "mine");
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_FALSE(fs::exists(root_ / "job-1-real"));  // the one safe task ran

  const auto kept = tasks();
  ASSERT_EQ(kept.size(), unsafe.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].path, unsafe[i]);
    EXPECT_EQ(kept[i].created_at, "1");
    EXPECT_EQ(kept[i].last_error, "清理路径不在 Kestrin jobs 目录内，已跳过。");
  }
}

TEST_F(JobCommandsTest, ListingKeepsUnreadableJobsRefusesUnsafeIdsAndCreatesTheIndex) {
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_TRUE(fs::exists(root_ / "index.json"));

  const std::string id = import_text("a.txt", "One.\n\nTwo.");
  auto index = store::read_index(root_);
  index->jobs[0].segment_count = 99;  // stale counts are recomputed
  ASSERT_TRUE(store::write_index(root_, *index));
  auto jobs = kestrin_jobs::jobs::list_kestrin_jobs(root_);
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[0].segment_count, 2u);

  write_file(root_ / id / "document.json", "{broken");
  index = store::read_index(root_);
  index->jobs[0].segment_count = 99;
  ASSERT_TRUE(store::write_index(root_, *index));
  jobs = kestrin_jobs::jobs::list_kestrin_jobs(root_);
  ASSERT_TRUE(jobs);
  EXPECT_EQ((*jobs)[0].segment_count, 99u);  // kept as stored

  index->jobs[0].id = "bad id";
  ASSERT_TRUE(store::write_index(root_, *index));
  const std::string before = read_file(root_ / "index.json");
  EXPECT_EQ(kestrin_jobs::jobs::list_kestrin_jobs(root_).error(), "项目 id 不安全。");
  EXPECT_EQ(read_file(root_ / "index.json"), before);
}

// A disk that refuses writes (here: the index's temporary file cannot be made)
// must not hide the jobs: an unchanged index is not written again, and a
// changed one that cannot be written is answered from what was read and written
// by a later listing.
TEST_F(JobCommandsTest, ListingAnUnchangedIndexWritesNothingAndAFullDiskHidesNoJob) {
  const std::string id = import_text("a.txt", "One.\n\nTwo.");
  ASSERT_EQ(listed_ids(), std::vector<std::string>{id});
  const std::string before = read_file(root_ / "index.json");
  fs::create_directory(root_ / "index.json.tmp");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  EXPECT_EQ(read_file(root_ / "index.json"), before);

  auto index = store::read_index(root_);
  index->jobs[0].segment_count = 99;
  fs::remove(root_ / "index.json.tmp");
  ASSERT_TRUE(store::write_index(root_, *index));
  fs::create_directory(root_ / "index.json.tmp");
  const auto answered = kestrin_jobs::jobs::list_kestrin_jobs(root_);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_EQ(answered->size(), 1u);
  EXPECT_EQ((*answered)[0].segment_count, 2u);
  EXPECT_EQ(store::read_index(root_)->jobs[0].segment_count, 99u);

  fs::remove(root_ / "index.json.tmp");
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  EXPECT_EQ(store::read_index(root_)->jobs[0].segment_count, 2u);
}

// A summary the reader refuses (here: one without its file name) costs its own
// job only: listing, import, rename and deletion go on for the others, and the
// index as it was is kept once beside it.
TEST_F(JobCommandsTest, ADamagedSummaryIsSkippedAndTheOtherJobsStayUsable) {
  const std::string damaged = import_text("a.txt", "One.");
  const std::string kept = import_text("b.txt", "Two.");
  std::string text = read_file(root_ / "index.json");
  // The damaged job's summary loses its "filename" member.
  const auto at = text.find("\"id\": \"" + damaged + "\"");
  ASSERT_NE(at, std::string::npos);
  const auto name = text.find("\"filename\"", at);
  text.erase(name, text.find('\n', name) - name + 1);
  write_file(root_ / "index.json", text);
  const std::string as_damaged = read_file(root_ / "index.json");

  EXPECT_EQ(listed_ids(), std::vector<std::string>{kept});
  EXPECT_EQ(read_file(root_ / "index.json.damaged"), as_damaged);
  auto renamed = kestrin_jobs::jobs::rename_kestrin_job(root_, kept, "renamed");
  ASSERT_TRUE(renamed) << renamed.error();
  const std::string added = import_text("c.txt", "Three.");
  auto listed = listed_ids();
  std::sort(listed.begin(), listed.end());
  auto expected = std::vector<std::string>{kept, added};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  ASSERT_TRUE(kestrin_jobs::deletion::delete_job(root_, kept));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{added});
  // The copy of the damaged index stays as it was.
  EXPECT_EQ(read_file(root_ / "index.json.damaged"), as_damaged);

  // A file that is not an index at all still fails as before.
  write_file(root_ / "index.json", "{\"jobs\": 3}");
  EXPECT_FALSE(kestrin_jobs::jobs::list_kestrin_jobs(root_));
}

// ---- Job edits -------------------------------------------------------------------------

TEST_F(JobCommandsTest, RenameChecksTheNameAndKeepsTheSourceName) {
  const std::string id = import_text("a.txt", "Hello.");
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "名";
  auto jobs = kestrin_jobs::jobs::rename_kestrin_job(root_, id, "  " + eighty + " ");
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ((*jobs)[0].filename, eighty);
  EXPECT_EQ((*jobs)[0].source_filename, "a.txt");
  EXPECT_EQ(kestrin_jobs::jobs::rename_kestrin_job(root_, id, eighty + "名").error(),
            "项目名不能超过 80 个字符。");
  EXPECT_EQ(kestrin_jobs::jobs::rename_kestrin_job(root_, id, " \u3000 ").error(), "项目名不能为空。");

  // In its directory but not in the index.
  ASSERT_TRUE(store::write_index(root_, {}));
  EXPECT_EQ(kestrin_jobs::jobs::rename_kestrin_job(root_, id, "x").error(), "项目不存在，无法重命名。");
}

TEST_F(JobCommandsTest, SaveSegmentsStoresThemAsReceived) {
  const std::string id = import_text("a.txt", "One.\n\nTwo.");
  auto bundle = store::load_job_bundle(root_, id);
  auto segments = bundle->segments;
  segments[0].translated_text = "一。";
  segments[0].status = "done";
  auto saved = kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->job.completed_segments, 1u);
  EXPECT_EQ(saved->document.blocks[0].translated_text, "一。");
  EXPECT_EQ(
      store::read_json<std::vector<kestrin_store::model::Segment>>(root_ / id / "segments.json")
          .value(),
      segments);

  saved = kestrin_jobs::jobs::save_kestrin_segments(root_, id, {});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->job.segment_count, 0u);
  EXPECT_EQ(read_file(root_ / id / "segments.json"), "[]");
  // The files are read before the summary is looked up.
  EXPECT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, "job-1-x", {})
                  .error()
                  .message.starts_with("无法读取 JSON 文件 "));
  ASSERT_TRUE(store::write_index(root_, {}));
  EXPECT_EQ(kestrin_jobs::jobs::save_kestrin_segments(root_, id, {}).error().message,
            "项目索引不存在，无法保存翻译结果。");
}

// Two callers save edits of one job, each from the revision it loaded: a save
// from a revision the other has moved past is refused (nothing written) and
// asks for a reload, and after reloading the caller's edit goes in. All 27
// edits survive, though the saves come faster than the clock ticks.
TEST_F(JobCommandsTest, ASaveFromAnOlderRevisionIsRefusedAndNoEditIsLost) {
  std::string text;
  for (int i = 0; i < 27; ++i) text += (i ? "\n\n" : "") + fmt::format("Line {}.", i);
  const std::string id = import_text("a.txt", text);
  struct Caller {
    std::vector<kestrin_store::model::Segment> segments;
    std::string revision;
  };
  const auto load = [&](Caller& c) {
    auto bundle = store::load_job_bundle(root_, id);
    ASSERT_TRUE(bundle) << bundle.error();
    c.segments = bundle->segments;
    c.revision = bundle->job.updated_at;
  };
  Caller callers[2];
  load(callers[0]);
  load(callers[1]);
  ASSERT_EQ(callers[0].segments.size(), 27u);
  int refused = 0;
  for (int edit = 0; edit < 27; ++edit) {
    Caller& c = callers[edit % 2];
    for (;;) {
      c.segments[edit].translated_text = fmt::format("译文 {}", edit);
      c.segments[edit].status = "edited";
      const std::string before = read_file(root_ / id / "segments.json");
      auto saved = kestrin_jobs::jobs::save_kestrin_segments(root_, id, c.segments, c.revision);
      if (saved) {
        EXPECT_NE(saved->job.updated_at, c.revision) << "every save is a new revision";
        c.revision = saved->job.updated_at;
        break;
      }
      ++refused;
      EXPECT_EQ(saved.error(),
                kestrin_common::Error(kestrin_common::ErrorCode::Conflict,
                                      std::string(kestrin_jobs::jobs::kStaleSaveMessage)));
      EXPECT_EQ(read_file(root_ / id / "segments.json"), before) << "a refused save writes nothing";
      load(c);
    }
  }
  EXPECT_GT(refused, 0);
  const auto stored = store::load_job_bundle(root_, id);
  ASSERT_TRUE(stored);
  for (int edit = 0; edit < 27; ++edit) {
    EXPECT_EQ(stored->segments[edit].translated_text, fmt::format("译文 {}", edit)) << edit;
  }
  // A save without a revision goes through as before.
  EXPECT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, stored->segments));
}

TEST_F(JobCommandsTest, DeletingOneFileKeepsTheOthersRenumbered) {
  write_file(tmp_ / "p" / "a" / "x.txt", "X one.\n\nX two.");
  write_file(tmp_ / "p" / "b.txt", "B.");
  write_file(tmp_ / "p" / "c.md", "# C\n");
  const auto folder = imp::import_kestrin_project_from_directory(root_, (tmp_ / "p").string());
  ASSERT_TRUE(folder) << folder.error();
  const std::string id = folder->job.id;
  ASSERT_TRUE(
      kestrin_store::translation_files::ensure_kestrin_translation_file(root_, id, "file-1", "ja"));
  ASSERT_TRUE(
      kestrin_store::translation_files::ensure_kestrin_translation_file(root_, id, "file-2", "ja"));
  const fs::path dir = root_ / id;
  ASSERT_TRUE(fs::exists(dir / "translations" / "tr-file-1-ja.json"));

  auto result = kestrin_jobs::jobs::delete_kestrin_job_file(root_, id, "file-1", runs_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->deleted_job);
  EXPECT_EQ(result->message, "文件已删除。");
  const auto& bundle = *result->bundle;
  ASSERT_EQ(bundle.document.files.size(), 2u);
  ASSERT_EQ(bundle.document.blocks.size(), 2u);
  EXPECT_EQ(bundle.document.blocks[0].order, 1u);
  EXPECT_EQ(bundle.document.blocks[0].file_id, "file-2");
  EXPECT_EQ(bundle.segments.size(), 2u);
  EXPECT_EQ(bundle.segments[0].order, 1u);
  EXPECT_EQ(bundle.segments[0].block_order, 1u);
  EXPECT_EQ(bundle.job.file_count, 2u);
  // The cached copy and its emptied folder went; "sources" and the others stay.
  EXPECT_FALSE(fs::exists(dir / "sources" / "a"));
  EXPECT_TRUE(fs::exists(dir / "sources" / "b.txt"));
  EXPECT_FALSE(fs::exists(dir / "translations" / "tr-file-1-ja.json"));
  EXPECT_TRUE(fs::exists(dir / "translations" / "tr-file-2-ja.json"));
  ASSERT_EQ(bundle.translation_files.size(), 1u);
  EXPECT_EQ(bundle.translation_files[0].source_file_id, "file-2");

  EXPECT_EQ(kestrin_jobs::jobs::delete_kestrin_job_file(root_, id, "file-1", runs_).error(),
            "当前文件不存在，无法删除。");
  ASSERT_TRUE(kestrin_jobs::jobs::delete_kestrin_job_file(root_, id, "file-2", runs_));
  result = kestrin_jobs::jobs::delete_kestrin_job_file(root_, id, "file-3", runs_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->deleted_job);
  EXPECT_FALSE(result->bundle.has_value());
  EXPECT_EQ(result->message, "项目只包含一个文件，已删除整个项目。");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(result->jobs.empty());
}

// Writing is as careful as deletion: no store write goes through a symbolic
// link inside the jobs root, whether it replaces a file, a folder of the job or
// the job directory itself.
TEST_F(JobCommandsTest, StoreWritesNeverFollowALinkOutOfTheStore) {
  const std::string id = import_text("a.txt", "One.\n\nTwo.");
  const fs::path job = root_ / id;

  // The cached source replaced by a link to a file of someone else's.
  write_file(tmp_ / "theirs" / "notes.txt", "theirs");
  fs::remove(job / "source.txt");
  fs::create_symlink(tmp_ / "theirs" / "notes.txt", job / "source.txt");
  EXPECT_FALSE(imp::update_txt_source_file(root_, id, "file-1", "Mine."));
  EXPECT_EQ(read_file(tmp_ / "theirs" / "notes.txt"), "theirs");

  // The translations folder replaced by a link to a folder elsewhere.
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", job / "translations");
  const auto ensured =
      kestrin_store::translation_files::ensure_kestrin_translation_file(root_, id, "file-1", "zh-CN");
  ASSERT_FALSE(ensured);
  EXPECT_TRUE(ensured.error().starts_with("项目路径包含符号链接，已拒绝写入: ")) << ensured.error();
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  fs::remove(job / "translations");

  // The whole job directory replaced by a link to a copy elsewhere.
  fs::rename(job, tmp_ / "moved-job");
  fs::create_directory_symlink(tmp_ / "moved-job", job);
  const std::string segments_before = read_file(tmp_ / "moved-job" / "segments.json");
  auto bundle = store::load_job_bundle(root_, id);
  ASSERT_TRUE(bundle) << bundle.error();
  const auto saved = kestrin_jobs::jobs::save_kestrin_segments(root_, id, bundle->segments);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("项目路径包含符号链接，已拒绝写入: "))
      << saved.error();
  EXPECT_EQ(read_file(tmp_ / "moved-job" / "segments.json"), segments_before);
}

// An edit of the source stores the job's translation files empty; ensuring the
// language again brings back the translations of the paragraphs whose text is
// unchanged (wherever they moved to), and every changed or new paragraph waits
// for its translation instead of showing that of the old text.
TEST_F(JobCommandsTest, AfterASourceEditOnlyUnchangedTextKeepsItsTranslation) {
  namespace tf = kestrin_store::translation_files;
  const std::string id = import_text("a.txt", "One.\n\nTwo.\n\nThree.");
  auto ensured = tf::ensure_kestrin_translation_file(root_, id, "file-1", "zh-CN");
  ASSERT_TRUE(ensured) << ensured.error();
  const std::map<std::string, std::string> translation_of = {
      {"One.", "一。"}, {"Two.", "二。"}, {"Three.", "三。"}};
  const auto texts_by_id = [&] {
    std::map<std::string, std::string> texts;
    const auto bundle = store::load_job_bundle(root_, id);
    EXPECT_TRUE(bundle) << bundle.error();
    for (const auto& segment : bundle->segments) {
      texts[segment.id] = segment.source_text;
    }
    return texts;
  };
  auto texts = texts_by_id();
  for (auto& segment : ensured->segments) {
    segment.translated_text = translation_of.at(texts.at(segment.source_segment_id));
    segment.status = "done";
  }
  ASSERT_TRUE(tf::save_kestrin_translation_segments(root_, id, ensured->translation_file.id,
                                                    ensured->segments));

  struct Step {
    std::string text;
    std::map<std::string, std::optional<std::string>> expected;  // source text -> translation
  };
  const std::vector<Step> steps = {
      {"One.\n\nTwo, changed.\n\nThree.",
       {{"One.", "一。"}, {"Two, changed.", std::nullopt}, {"Three.", "三。"}}},
      {"Zero.\n\nOne.\n\nTwo, changed.\n\nThree.",
       {{"Zero.", std::nullopt}, {"One.", "一。"}, {"Two, changed.", std::nullopt},
        {"Three.", "三。"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    ASSERT_TRUE(imp::update_txt_source_file(root_, id, "file-1", step.text));
    EXPECT_TRUE(store::read_translation_files(root_ / id)->empty());
    const auto again = tf::ensure_kestrin_translation_file(root_, id, "file-1", "zh-CN");
    ASSERT_TRUE(again) << again.error();
    texts = texts_by_id();
    std::map<std::string, std::optional<std::string>> seen;
    for (const auto& segment : again->segments) {
      const std::string& text = texts.at(segment.source_segment_id);
      seen[text] = segment.translated_text;
      EXPECT_EQ(segment.status, segment.translated_text ? "done" : "pending") << text;
    }
    EXPECT_EQ(seen, step.expected);
    EXPECT_EQ(again->translation_file.completed_segments, 2u);
  }
}

TEST_F(JobCommandsTest, DeletingAFileNeverFollowsALinkOutOfTheJob) {
  write_file(tmp_ / "p" / "a" / "x.txt", "X.");
  write_file(tmp_ / "p" / "b.txt", "B.");
  const auto folder = imp::import_kestrin_project_from_directory(root_, (tmp_ / "p").string());
  ASSERT_TRUE(folder);
  const fs::path sources = root_ / folder->job.id / "sources";
  // Someone replaced the cached folder by a link to a folder of their own.
  write_file(tmp_ / "theirs" / "x.txt", "theirs");
  fs::remove_all(sources / "a");
  fs::create_directory_symlink(tmp_ / "theirs", sources / "a");

  const auto result = kestrin_jobs::jobs::delete_kestrin_job_file(root_, folder->job.id, "file-1", runs_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("无法删除源文件缓存 ")) << result.error();
  EXPECT_EQ(read_file(tmp_ / "theirs" / "x.txt"), "theirs");
}

TEST_F(JobCommandsTest, LanguageChangeArchivesAndClears) {
  const std::string id = import_text("a.txt", "One.\n\nTwo.");
  auto segments = store::load_job_bundle(root_, id)->segments;
  segments[0].translated_text = "一。";
  segments[0].status = "done";
  segments[1].translated_text = "二。";
  segments[1].status = "skipped";
  ASSERT_TRUE(kestrin_jobs::jobs::save_kestrin_segments(root_, id, segments));

  // The same languages again: written, but nothing archived or reset.
  auto same =
      kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-1", "en", " zh-CN ");
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->translation_revisions.empty());
  EXPECT_EQ(same->segments[0].status, "done");
  EXPECT_EQ(same->segments[0].translated_text, "一。");

  auto changed =
      kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-1", "auto", "ja");
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_EQ(changed->translation_revisions.size(), 1u);
  EXPECT_EQ(changed->translation_revisions[0].reason, "language-change");
  const auto& s0 = changed->segments[0];
  EXPECT_EQ(s0.status, "pending");
  EXPECT_FALSE(s0.translated_text.has_value());
  EXPECT_FALSE(s0.source_lang.has_value());
  EXPECT_EQ(s0.target_lang, "ja");
  ASSERT_EQ(s0.translation_history.size(), 1u);
  EXPECT_EQ(s0.translation_history[0].translated_text, "一。");
  EXPECT_TRUE(s0.translation_history[0].run_id->starts_with("run-"));
  EXPECT_EQ(changed->segments[1].status, "skipped");  // archived and cleared, still skipped
  EXPECT_FALSE(changed->segments[1].translated_text.has_value());
  EXPECT_EQ(changed->document.target_lang, "ja");
  EXPECT_EQ(changed->job.target_lang, "ja");
  EXPECT_FALSE(changed->document.blocks[0].translated_text.has_value());
  EXPECT_EQ(changed->document.blocks[0].status, "pending");

  // None to "auto" is no change.
  auto none = kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-1",
                                                                    std::nullopt, "ja");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->translation_revisions.size(), 1u);

  for (const char* bad : {"auto", "", "   "}) {
    EXPECT_EQ(kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-1", "en", bad)
                  .error(),
              "请选择目标语言。");
  }
  EXPECT_EQ(kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-7", "en", "ja")
                .error(),
            "当前文件不存在，无法保存语言设置。");
  ASSERT_TRUE(store::write_index(root_, {}));
  EXPECT_EQ(kestrin_jobs::jobs::update_kestrin_job_file_languages(root_, id, "file-1", "en", "ja")
                .error(),
            "项目索引不存在，无法保存语言设置。");
}

}  // namespace
