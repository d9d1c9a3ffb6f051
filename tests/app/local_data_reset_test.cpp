// The local data reset against real things: a running model server (the fake
// one), a warm layout worker from the built pack, a model install and a layout
// pack repair stalled on the loopback mirror, and a PDF run that still writes
// after it was told to stop; links planted in every target lead outside, where
// nothing may change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/local_data_reset.h"
#include "common/cancel_flag.h"
#include "fakes/mirror_server.h"
#include "install_fixture.h"
#include "kestrin_jobs/pdf_cancel_state.h"
#include "managed_pdf2zh/install.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker.h"
#include "managed_vesk/download.h"
#include "managed_vesk/install.h"
#include "managed_vesk/lifecycle.h"
#include "../managed_pdf2zh/pdf2zh_fixture.h"
#include "../managed_vesk/runtime_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace reset = kestrin_app::local_data_reset;
using kestrin_test::eventually;
using kestrin_test::read_file;
using kestrin_test::TempDir;
using kestrin_test::write_file;
using Json = nlohmann::json;

// The order matters: both tests that use these labels match them by index against the result items
// and their own target lists, which run jobs, managed-vesk, pdf2zh-sidecar, onboarding.json. A
// target that moves in the reset has to move here and in those lists too.
constexpr std::array<const char*, 4> kLabels = {"任务历史与缓存", "本地模型", "PDF 处理组件",
                                                "初始设置状态"};

// Polled while another thread may not have created the file yet, so a missing file counts as 0
// bytes and the polling goes on. The error_code overload keeps that case from throwing inside the
// wait.
std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// symlink_status looks at the link itself. Plain fs::exists would follow it, and a dangling link
// left behind by the reset would pass for a deleted target.
bool exists_as_anything(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Files outside the application's directories that links inside it point to.
struct Outside {
  // Lives in a temporary directory of its own, apart from the application's, so a change in here
  // can only have come through one of the planted links.
  TempDir dir;
  Outside() {
    write_file(dir / "docs/report.txt", "keep me");
    write_file(dir / "model.gguf", "not ours");
    write_file(dir / "elsewhere.json", "{\"completed\":true}");
  }
  // Contents are compared, not mere existence, so a write through a link is noticed as well as a
  // deletion. EXPECT lets the three files be reported independently.
  void expect_untouched() const {
    EXPECT_EQ(read_file(dir / "docs/report.txt"), "keep me");
    EXPECT_EQ(read_file(dir / "model.gguf"), "not ours");
    EXPECT_EQ(read_file(dir / "elsewhere.json"), "{\"completed\":true}");
  }
};

// The application with every state the reset reaches, the default runtime's
// server program being the fake model server.
struct ResetFixture : kestrin_test::RuntimeFixture {
  // Registers with the app the very objects that clear() later passes by reference, so work
  // started through the app and the reset act on the same registries. The members' own
  // initializers have already run when this body starts, so the shared pointers are set.
  ResetFixture() {
    (void)harness.states.manage(installs_owner);
    (void)harness.states.manage(pack_installs_owner);
    // The worker is a real process started from the built pack, so it is given two minutes to
    // become ready.
    auto worker_state = std::make_shared<managed_pdf2zh::WorkerState>();
    worker_state->ready_timeout = std::chrono::seconds(120);
    // A plain pointer for the tests to look through. The local shared_ptr ends with this
    // constructor, so from then on the pointer relies on the harness keeping the state it is
    // handed next.
    worker = worker_state.get();
    (void)harness.states.manage(worker_state);
    (void)harness.states.manage(runs_owner);
  }
  // Runs before the members and the base are destroyed, while the app and its managed states still
  // exist. It also covers a test that leaves early on a failed ASSERT with its worker still up.
  ~ResetFixture() { managed_pdf2zh::shutdown_worker(app); }

  // Dereferenced without a check: the harness has to supply the directory, here and in
  // local_dir().
  fs::path data_dir() const { return *harness.headless.app_data_dir(); }
  fs::path local_dir() const { return *harness.headless.app_local_data_dir(); }

  // The limit bounds how long the reset waits for running work to let go. The default leaves room
  // for real processes and downloads to end; tests with work that refuses to stop pass 300 ms to
  // reach the failure quickly.
  std::expected<reset::LocalDataResetResult, std::string> clear(
      std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return reset::clear_local_data(app, registry, *installs_owner, *pack_installs_owner,
                                   *runs_owner, text_runs, limit);
  }

  // Shared between the fixture, which hands it to the reset, and the app's states, where the
  // constructor registers it. The next two registries are held in the same way.
  std::shared_ptr<managed_vesk::InstallRegistry> installs_owner =
      std::make_shared<managed_vesk::InstallRegistry>();
  std::shared_ptr<managed_pdf2zh::Pdf2zhInstallRegistry> pack_installs_owner =
      std::make_shared<managed_pdf2zh::Pdf2zhInstallRegistry>();
  std::shared_ptr<kestrin_jobs::PdfTranslationCancelState> runs_owner =
      std::make_shared<kestrin_jobs::PdfTranslationCancelState>();
  // Not owned; null until the constructor body has made the worker state.
  managed_pdf2zh::WorkerState* worker = nullptr;
  // Unlike the registries above, this one is not put into the harness's states: tests and reset
  // reach it by reference alone.
  vesk_api::VeskTranslationRunRegistry text_runs;
};

// Each piece of work is first brought to a point where it is provably under way, then a single
// reset has to end them together. The futures, pids and target paths taken beforehand are what the
// checks afterwards rest on.
TEST(LocalDataReset, StopsEverythingThenDeletesOnlyTheFourTargets) {
  ResetFixture f;
  Outside outside;

  // A model server of the default profile.
  f.install();
  auto started = managed_vesk::start_managed_vesk_runtime(f.app, f.registry, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const auto server_pid = static_cast<pid_t>(started->pid);
  // Without this, the later check that the process has gone would also pass for a server that
  // never ran.
  ASSERT_TRUE(kestrin_test::process_alive(server_pid));

  // A warm worker of the installed pack.
  kestrin_test::install_built_pack(f.local_dir());
  auto warmed = managed_pdf2zh::worker::prewarm_pdf2zh_worker(f.app);
  // Two things can go wrong: the call fails, or it answers false. error() may be read only when
  // there is no value, hence the conditional in the message.
  ASSERT_TRUE(warmed && *warmed) << (warmed ? "" : warmed.error());
  // Taken now because the checks after the reset need the number of the process that was running
  // before it.
  const pid_t worker_pid = f.worker->live_pid.load();
  ASSERT_GT(worker_pid, 0);

  // A model install whose download stalls half-way.
  kestrin_test::MirrorServer mirror;
  kestrin_test::TestProfile profile;
  // Size and hash in the profile are computed from these same bytes, so the stall is the one thing
  // that keeps this download from completing.
  const auto body = kestrin_test::pattern_bytes(1024 * 1024, 7);
  profile.modelSizeBytes = body.size();
  profile.modelSha256 = kestrin_test::sha256_hex(body);
  profile.modelUrls = {mirror.url("/m/model.gguf")};
  kestrin_test::MirrorServer::File stalled{.body = body};
  // 300000 of the 1048576 bytes are sent, then the connection hangs. The wait below looks for
  // exactly this number.
  stalled.stall_after = 300000;
  mirror.serve("/m/model.gguf", stalled);
  const auto& row = profile.row();
  const auto install_layout = managed_vesk::layout::RuntimeLayout::resolve(f.local_dir(), row);
  // The lambda captures by reference, so the profile, row, layout and fixture must outlive the
  // thread. They do: they are declared before the future, and the destructor of a std::async
  // future waits for its task.
  auto install = std::async(std::launch::async, [&] {
    return managed_vesk::install::install_profile(f.app, *f.installs_owner, f.registry, row,
                                                  install_layout, {});
  });
  const auto partial = managed_vesk::install::with_suffix(install_layout.modelFile, ".part");
  // Once the partial file holds exactly 300000 bytes the install is stuck in the middle of its
  // download, so the reset meets it there and not before its start or after its end.
  ASSERT_TRUE(eventually([&] { return size_or_zero(partial) == 300000; }, std::chrono::seconds(60)));

  // A repair of the layout pack whose download stalls too.
  mirror.serve("/pack.tar.gz",
               {.body = read_file(kestrin_test::kPackArchive), .stall_after = 200000});
  managed_pdf2zh::install::Pdf2zhInstallOptions pack_options;
  // The worker above already runs from an installed pack, so this second install goes in as a
  // repair of it.
  pack_options.repair = true;
  pack_options.pack_url = mirror.url("/pack.tar.gz");
  // The expected hash is the profile's own and must be present, as it is dereferenced unchecked.
  pack_options.pack_sha256 = std::string(*managed_pdf2zh::profile::current_profile().sha256);
  const auto pack_layout = managed_pdf2zh::layout::Pdf2zhLayout::resolve(
      f.local_dir(), managed_pdf2zh::profile::current_profile());
  auto pack_install = std::async(std::launch::async, [&] {
    return managed_pdf2zh::install::install_pack(f.app, *f.pack_installs_owner,
                                                 managed_pdf2zh::profile::current_profile(),
                                                 pack_layout, pack_options);
  });
  // The archive name is spelled out for Linux x64. If the installer names its download
  // differently, the wait below times out.
  const auto pack_partial = pack_layout.downloads_dir / "kestrin-pdf2zh-linux-x64.tar.gz.part";
  ASSERT_TRUE(
      eventually([&] { return size_or_zero(pack_partial) == 200000; }, std::chrono::seconds(60)));

  // A PDF run that, once told to stop, still finishes writing its current
  // page before it lets go.
  write_file(f.data_dir() / "jobs/job-1/document.json", "{}");
  kestrin_common::CancelFlag run_cancel;
  // The stuck run in the next test uses the same two steps: admission under a key and a run id,
  // then registration of the flag through which the reset reaches the run.
  ASSERT_EQ(f.runs_owner->try_begin_pdf_run("job-1:zh-CN", "run-1"),
            kestrin_jobs::PdfTranslationCancelState::Admission::Admitted);
  f.runs_owner->register_sender(run_cancel);
  // This thread catches a reset that deletes too early. It writes into jobs 300 ms after being
  // told to stop, so if the folder were removed before end_run(), the late write would bring it
  // back and the checks on the targets would fail. Should no cancel come, it gives up after five
  // minutes and the join can still return.
  std::thread run([&] {
    if (!run_cancel.wait_for(std::chrono::minutes(5))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(f.data_dir() / "jobs/job-1/pdf_page_translations.zh-CN.json", "{}");
    // Comes after the write, because letting go of the registration is what tells the reset that
    // the folder is free.
    f.runs_owner->end_run();
  });

  // Onboarding state, a file beside the targets, and links to the outside.
  write_file(f.local_dir() / "notes.txt", "not a target");
  // The links sit at different depths: a directory link and a file link inside targets, one to the
  // whole outside root, and onboarding.json itself. Deletion has to remove the link and leave what
  // it points to.
  fs::create_directory_symlink(outside.dir / "docs", f.data_dir() / "jobs/linked-docs");
  fs::create_symlink(outside.dir / "model.gguf", f.local_dir() / "managed-vesk/linked-model.gguf");
  // Following this one recursively would take the three outside files at once.
  fs::create_directory_symlink(outside.dir.path(), f.local_dir() / "pdf2zh-sidecar/linked-root");
  fs::create_symlink(outside.dir / "elsewhere.json", f.local_dir() / "onboarding.json");

  auto result = f.clear();
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // thread that is still joinable ends the whole process.
  run.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->cancelledVeskInstall);
  EXPECT_TRUE(result->cancelledPdf2zhInstall);
  EXPECT_TRUE(result->cancelledPdfTranslation);
  EXPECT_TRUE(result->stoppedRuntime);
  EXPECT_EQ(result->runtimeStopError, std::nullopt);
  // ASSERT, since the loop below indexes four items.
  ASSERT_EQ(result->items.size(), 4u);
  // Same order as kLabels. The jobs folder is under the data directory, the other three under the
  // local data directory.
  const std::vector<fs::path> targets = {f.data_dir() / "jobs", f.local_dir() / "managed-vesk",
                                         f.local_dir() / "pdf2zh-sidecar",
                                         f.local_dir() / "onboarding.json"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(result->items[i].label, kLabels[i]);
    EXPECT_EQ(result->items[i].path, targets[i].string());
    EXPECT_TRUE(result->items[i].deleted) << targets[i];
    EXPECT_FALSE(exists_as_anything(targets[i])) << targets[i];
  }

  // What was running has ended, and nothing came back after the deletion.
  const auto ended = install.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            kestrin_common::Error(kestrin_common::ErrorCode::Cancelled, "安装已取消。"));
  const auto pack_ended = pack_install.get();
  ASSERT_FALSE(pack_ended);
  EXPECT_EQ(pack_ended.error(), kestrin_common::Error(kestrin_common::ErrorCode::Cancelled,
                                                      "PDF 版面处理组件安装已取消。"));
  EXPECT_FALSE(kestrin_test::process_alive(server_pid));
  EXPECT_FALSE(kestrin_test::process_alive(worker_pid));
  EXPECT_EQ(f.worker->status_snapshot().state, "idle");
  EXPECT_FALSE(f.runs_owner->run_active());
  // Checked a second time, now that the run and both installs are known to have ended: one that
  // wrote something on its way out would have recreated its folder after the first check.
  for (const auto& target : targets) EXPECT_FALSE(exists_as_anything(target)) << target;

  outside.expect_untouched();
  EXPECT_EQ(read_file(f.local_dir() / "notes.txt"), "not a target");
  // The application goes on: a worker may be warmed again later.
  EXPECT_FALSE(f.worker->exiting.load());
  // Fixes the key order and that an absent stop error is written as null instead of being left
  // out. Only the start and the end are compared, as the paths between them lie in a temporary
  // directory.
  const std::string text = kestrin_common::strict_json::compact_text(*result);
  EXPECT_TRUE(text.starts_with(R"({"items":[{"label":"任务历史与缓存","path":")")) << text;
  EXPECT_TRUE(text.ends_with(R"(","deleted":true}],"stoppedRuntime":true,"cancelledVeskInstall":true,)"
                             R"("cancelledPdf2zhInstall":true,"cancelledPdfTranslation":true,)"
                             R"("runtimeStopError":null})"))
      << text;
}

TEST(LocalDataReset, WhatCannotBeStoppedIsNamedAndNothingIsDeleted) {
  ResetFixture f;
  write_file(f.data_dir() / "jobs/job-1/document.json", "{}");
  write_file(f.local_dir() / "onboarding.json", "{}");
  // A run that never lets go of its registration.
  kestrin_common::CancelFlag ignored;
  ASSERT_EQ(f.runs_owner->try_begin_pdf_run("job-1:zh-CN", "run-stuck"),
            kestrin_jobs::PdfTranslationCancelState::Admission::Admitted);
  f.runs_owner->register_sender(ignored);

  // Nobody calls end_run() before the limit, so the reset has to give up after 300 ms and name the
  // kind of work that stayed.
  auto result = f.clear(std::chrono::milliseconds(300));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "以下任务未能停止，本地数据未删除: PDF 翻译");
  // The failed reset still delivered its request to stop. A caller can therefore not treat the
  // failure as if nothing had happened to the run.
  EXPECT_TRUE(ignored.is_cancelled());
  EXPECT_EQ(read_file(f.data_dir() / "jobs/job-1/document.json"), "{}");
  EXPECT_EQ(read_file(f.local_dir() / "onboarding.json"), "{}");
  // The worker must not be left marked as exiting by a reset that gave up.
  EXPECT_FALSE(f.worker->exiting.load());

  // Once the run has gone, the reset goes through.
  f.runs_owner->end_run();
  auto again = f.clear();
  ASSERT_TRUE(again) << again.error();
  // The flags follow what was stored: this test wrote a job and the onboarding state, but nothing
  // for the model or the PDF pack, so items 1 and 2 report false.
  EXPECT_TRUE(again->items[0].deleted);
  EXPECT_FALSE(again->items[1].deleted);
  EXPECT_FALSE(again->items[2].deleted);
  EXPECT_TRUE(again->items[3].deleted);
}

// Text translation runs write into the jobs folder too: the reset tells them
// to stop, admits none meanwhile, and deletes nothing while one still holds
// its file.
TEST(LocalDataReset, StopsTextTranslationRunsFirst) {
  ResetFixture f;
  write_file(f.data_dir() / "jobs/job-1/document.json", "{}");
  // The claim stands for the run holding its translation file. The reset waits for it to be
  // released, while the flag registered below is how the run hears that it should stop.
  auto claim = vesk_api::LiveRunClaim::acquire(f.text_runs, "run-1", "job-1", "tr-1");
  ASSERT_TRUE(claim.has_value());
  kestrin_common::CancelFlag flag;
  // The ids repeat those of the claim, so that status, flag and claim describe one and the same
  // run.
  vesk_api::VeskTranslationRunStatus status;
  status.run_id = "run-1";
  status.job_id = "job-1";
  status.translation_file_id = "tr-1";
  ASSERT_TRUE(vesk_api::register_run(f.text_runs, status, flag));

  // A run that does not let go: nothing is deleted, and it was told to stop.
  auto stuck = f.clear(std::chrono::milliseconds(300));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(), "以下任务未能停止，本地数据未删除: 文本翻译");
  EXPECT_TRUE(flag.is_cancelled());
  // Cancelling, not finished: the request has arrived but the claim is still held.
  EXPECT_EQ(vesk_api::get_vesk_translation_run_status("run-1", f.text_runs)->state,
            vesk_api::VeskTranslationRunState::Cancelling);
  EXPECT_EQ(read_file(f.data_dir() / "jobs/job-1/document.json"), "{}");

  // A run that stops when told: the reset waits for it, then deletes.
  std::thread run([&, held = std::move(*claim)]() mutable {
    flag.wait_for(std::chrono::seconds(60));
    // Assigning an empty claim releases the held one. The claim was moved into the lambda, which
    // is mutable so that it can be replaced here.
    held = vesk_api::LiveRunClaim();
  });
  auto cleared = f.clear();
  // Before the ASSERT, which could otherwise return with the thread still joinable.
  run.join();
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->items[0].deleted);
  // Runs are admitted again afterwards.
  EXPECT_TRUE(vesk_api::LiveRunClaim::acquire(f.text_runs, "run-2", "job-1", "tr-1").has_value());
}

// Calls the deletion step directly, with nothing running, so each row is purely a question of what
// lies on disk. A row plants its files in a fresh home, and the targets, the outside files and an
// unrelated neighbour are then checked.
TEST(LocalDataReset, TargetsAsTheyAreOnDisk) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;
    // Whether each target is to be reported as deleted, in target order. This is compared only for
    // rows without an error; a failing row is checked by what is left on disk.
    std::array<bool, 4> deleted;
    std::optional<std::string> error;  // with "{path}" for the failing target
  };
  const std::vector<Case> cases = {
      {"nothing stored", [](const fs::path&, const fs::path&) {}, {false, false, false, false},
       std::nullopt},
      // The folders start-up makes on its own are no data: removed, not reported.
      {"empty folders only",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "jobs");
         // Nested but empty: directories alone do not count as data, however deep they go.
         fs::create_directories(d / "managed-vesk/models/empty");
         fs::create_directories(d / "pdf2zh-sidecar");
       },
       {false, false, false, false},
       std::nullopt},
      {"one file deep in folders",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d / "jobs");
         // Zero bytes long and hidden, yet still a file, so the target is reported as deleted.
         write_file(d / "managed-vesk/models/empty/.partial", "");
       },
       {false, true, false, false},
       std::nullopt},
      {"onboarding.json is a directory",
       [](const fs::path& d, const fs::path&) { write_file(d / "onboarding.json/inner", "x"); },
       {false, false, false, true}, std::nullopt},
      {"targets are links to the outside",
       [](const fs::path& d, const fs::path& o) {
         // The parent has to exist before links can be made in it.
         fs::create_directories(d);
         fs::create_directory_symlink(o / "docs", d / "jobs");
         // A link to a file stands where a directory is expected. It is a link first of all, so it
         // is removed and reported, not refused as the fifo further down is.
         fs::create_symlink(o / "model.gguf", d / "managed-vesk");
         fs::create_symlink(o / "missing", d / "pdf2zh-sidecar");  // dangling
         fs::create_symlink(o / "elsewhere.json", d / "onboarding.json");
       },
       {true, true, true, true}, std::nullopt},
      {"links inside the directories",
       [](const fs::path& d, const fs::path& o) {
         write_file(d / "jobs/job-1/document.json", "{}");
         fs::create_directory_symlink(o / "docs", d / "jobs/job-1/exports");
         write_file(d / "managed-vesk/models/m/model.gguf", "m");
         fs::create_symlink(o / "model.gguf", d / "managed-vesk/models/m/extra.gguf");
         fs::create_directories(d / "pdf2zh-sidecar");
         fs::create_directory_symlink(o, d / "pdf2zh-sidecar/outside");
       },
       {true, true, true, false}, std::nullopt},
      {"a fifo stops the reset at its place",
       [](const fs::path& d, const fs::path&) {
         write_file(d / "jobs/index.json", "[]");
         write_file(d / "managed-vesk/x", "x");
         // Neither directory nor link, in the third place on purpose of the order check: the two
         // targets before it are already gone when the reset stops, the one after it stays. A
         // failed ASSERT here leaves just this lambda, not the test.
         ASSERT_EQ(::mkfifo((d / "pdf2zh-sidecar").c_str(), 0600), 0);
         write_file(d / "onboarding.json", "{}");
       },
       {true, true, false, false}, std::string("目标不是目录，未删除: {path}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Outside outside;
    const fs::path data = home / "com.kestrin.desktop";
    c.plant(data, outside.dir.path());
    // Written after planting, next to the targets, to show that the data directory is not cleared
    // as a whole.
    write_file(data / "logs-and-more/keep.txt", "kept");
    const std::vector<fs::path> targets = {data / "jobs", data / "managed-vesk",
                                           data / "pdf2zh-sidecar", data / "onboarding.json"};
    // One directory serves as both data and local data directory, so the four targets are siblings
    // here.
    auto items = reset::remove_kestrin_data_dirs(data, data);
    if (c.error) {
      ASSERT_FALSE(items);
      std::string expected = *c.error;
      // Six is the length of "{path}". Index 2 is the fifo's place, so another failing row at a
      // different target would need its own index.
      expected.replace(expected.find("{path}"), 6, targets[2].string());
      EXPECT_EQ(items.error(), expected);
      EXPECT_FALSE(exists_as_anything(targets[0]));
      EXPECT_FALSE(exists_as_anything(targets[1]));
      EXPECT_TRUE(exists_as_anything(targets[2]));
      EXPECT_TRUE(exists_as_anything(targets[3])) << "later targets are not touched";
    } else {
      ASSERT_TRUE(items) << items.error();
      ASSERT_EQ(items->size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*items)[i].label, kLabels[i]);
        EXPECT_EQ((*items)[i].path, targets[i].string());
        EXPECT_EQ((*items)[i].deleted, c.deleted[i]) << targets[i];
        EXPECT_FALSE(exists_as_anything(targets[i])) << targets[i];
      }
    }
    outside.expect_untouched();
    EXPECT_EQ(read_file(data / "logs-and-more/keep.txt"), "kept");
  }
}

}  // namespace
