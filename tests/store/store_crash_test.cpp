// Kills a process that rewrites store files at random moments, many times, and
// checks after each kill that every store file is whole and the job loads.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "common/child_process.h"
#include "store/translation_files.h"
#include "store_fixture.h"

namespace {

using namespace kestrin_store_test;
namespace store = kestrin_store::store;
namespace tf = kestrin_store::translation_files;

// Reads every store file of the job with its own record type; the message of
// the first that fails, or "".
std::string check_store(const fs::path& root, const std::string& job_id) {
  const fs::path dir = root / job_id;
  if (auto r = store::read_index(root); !r) return r.error();
  if (auto r = store::read_json<KestrinDocument>(dir / "document.json"); !r) return r.error();
  if (auto r = store::read_json<std::vector<Segment>>(dir / "segments.json"); !r) return r.error();
  auto files = store::read_translation_files(dir);
  if (!files) return files.error();
  // A missing list would make the next load migrate instead of reading it.
  if (!fs::exists(dir / "translation_files.json")) return "translation_files.json is missing";
  if (auto r = store::read_translation_revisions(dir); !r) return r.error();
  for (const auto& file : *files) {
    if (auto r = tf::read_translation_segments(dir, file.id); !r) return r.error();
  }
  auto bundle = store::load_job_bundle(root, job_id);
  if (!bundle) return bundle.error().message;
  if (bundle->translation_files.empty()) return "translation files lost";
  return {};
}

TEST(StoreCrash, EveryFileSurvivesRandomKills) {
  StoreDir s;
  s.put_job(summary("job-1-crash"),
            document("job-1-crash", {source_file("file-1")},
                     {block("b1", "file-1", "One"), block("b2", "file-1", "Two")}),
            {segment("b1-segment-1", "b1", "file-1", "One"),
             segment("b2-segment-1", "b2", "file-1", "Two")});
  ASSERT_TRUE(tf::ensure_kestrin_translation_file(s.root, "job-1-crash", "file-1", "zh-CN"));
  const std::string first_segments =
      kestrin_test::read_file(s.job_dir("job-1-crash") / "segments.json");

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 10000);
  constexpr int kKills = 220;
  int killed_while_running = 0;
  for (int i = 0; i < kKills; ++i) {
    kestrin_common::ChildProcess::Options options;
    options.program = KESTRIN_STORE_CRASH_CHILD;
    options.args = {s.root.string(), "job-1-crash"};
    options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
    auto child = kestrin_common::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error();
    char ready = 0;
    ASSERT_EQ(::read(child->stdout_fd(), &ready, 1), 1) << "the writer did not start";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    if (child->running()) ++killed_while_running;
    child->signal_group(SIGKILL);
    const int status = child->wait();
    ASSERT_EQ(status, 128 + SIGKILL) << "the writer stopped by itself in round " << i;
    const std::string problem = check_store(s.root, "job-1-crash");
    ASSERT_EQ(problem, "") << "after kill " << i;
  }
  EXPECT_EQ(killed_while_running, kKills);
  // The writer got somewhere between kills.
  EXPECT_NE(kestrin_test::read_file(s.job_dir("job-1-crash") / "segments.json"), first_segments);
}

}  // namespace
