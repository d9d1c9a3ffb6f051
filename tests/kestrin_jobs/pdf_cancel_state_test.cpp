/*
 * Checks the object that admits one PDF run at a time and carries cancel requests to it. A run is
 * admitted under a run key and a run id, registers a cancel flag for each window of work, and
 * stays live until end_run. A request marks the live run and signals its registered window, so a
 * window registered later is stopped as well. Pre-parses, admission holds and language holds share
 * the same state and are released when their returned objects go away. The tests mostly drive one
 * state from a single thread, and start others where simultaneous starts or blocking matter.
 */
#include "kestrin_jobs/pdf_cancel_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using kestrin_common::CancelFlag;
using kestrin_jobs::pdf_run_key;
using kestrin_jobs::PdfTranslationCancelState;
using Admission = PdfTranslationCancelState::Admission;
using namespace std::chrono_literals;

// The deadline is counted from the moment of the call, so each wait needs a fresh one. It is short
// because some tests let it run out.
auto soon() { return std::chrono::steady_clock::now() + 50ms; }

TEST(PdfRunKey, JobIdColonLanguageDirectory) {
  EXPECT_EQ(pdf_run_key("job-1", "zh-CN"), "job-1:zh-CN");
  // Surrounding spaces are dropped from the language code before the key is made.
  EXPECT_EQ(pdf_run_key("job-1", " en "), "job-1:en");
  // A code that is not its own name has a name of its own all the same: two
  // such codes are two keys.
  EXPECT_TRUE(pdf_run_key("job-1", "zh/../CN").starts_with("job-1:zh_CN~"));
  // Only the start is compared here; what follows the "~" must differ between codes, as the next
  // check shows for two codes without a usable character.
  EXPECT_TRUE(pdf_run_key("job-1", "??").starts_with("job-1:unknown~"));
  EXPECT_NE(pdf_run_key("job-1", "??"), pdf_run_key("job-1", "!!"));
  EXPECT_NE(pdf_run_key("job-1", "zh/../CN"), pdf_run_key("job-1", "zh_CN"));
}

TEST(PdfCancelState, OwnerSessionIdNamesTheProcessAndDiffersPerInstance) {
  PdfTranslationCancelState a;
  std::this_thread::sleep_for(2ms);  // the id carries a millisecond timestamp
  PdfTranslationCancelState b;
  EXPECT_TRUE(a.owner_session_id().starts_with("session-")) << a.owner_session_id();
  EXPECT_NE(a.owner_session_id(), b.owner_session_id());
}

TEST(PdfCancelState, OneOfTwoSimultaneousStartsIsAdmittedAndTheOtherFindsItBusy) {
  // The order of the two threads varies, so the race is repeated, each time on a fresh state that
  // has no run yet.
  for (int round = 0; round < 50; ++round) {
    PdfTranslationCancelState state;
    // Both threads may add to these counters, hence the atomics.
    std::atomic<int> admitted{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the thread may still be
      // starting. The references stay valid since the threads are joined within the same round.
      starts.emplace_back([&, i] {
        const auto outcome = state.try_begin_pdf_run(pdf_run_key("job-" + std::to_string(i), "en"),
                                                     "run-" + std::to_string(i));
        (outcome == Admission::Admitted ? admitted : busy)++;
      });
    }
    for (auto& t : starts) t.join();
    // The two starts use different jobs, job-0 and job-1, so this also shows that the limit is one
    // run for the whole state and not one per job.
    ASSERT_EQ(admitted.load(), 1);
    ASSERT_EQ(busy.load(), 1);
    // The admitted run can still be paused.
    const auto live = state.live_run();
    ASSERT_TRUE(live);
    // Either thread may have won, so the key comes from the live run and is not written out. An
    // empty run id matches whichever run is live under that key.
    EXPECT_TRUE(state.request_cancel_for_run(live->run_key, std::nullopt));
    EXPECT_TRUE(state.is_pdf_run_cancelled(live->run_key, live->run_id));
  }
}

TEST(PdfCancelState, CancelRequestsMatchTheirRunOnly) {
  struct Case {
    const char* what;
    std::function<bool(PdfTranslationCancelState&)> request;
    // Expected both as the request's answer and as the state of the window's flag.
    bool signalled;
  };
  // The ids "job-" and "job-10" lie just either side of the live "job-1": comparing the run key
  // "job-1:zh-CN" by prefix without the colon would wrongly accept "job-".
  const std::vector<Case> cases = {
      {"job", [](auto& s) { return s.request_cancel_for_job("job-1"); }, true},
      {"job whose id begins the live one's",
       [](auto& s) { return s.request_cancel_for_job("job-"); }, false},
      {"job whose id extends the live one's",
       [](auto& s) { return s.request_cancel_for_job("job-10"); }, false},
      {"run, any id", [](auto& s) { return s.request_cancel_for_run("job-1:zh-CN", std::nullopt); },
       true},
      {"run, its id",
       [](auto& s) { return s.request_cancel_for_run("job-1:zh-CN", std::string("run-a")); }, true},
      {"run, another id",
       [](auto& s) { return s.request_cancel_for_run("job-1:zh-CN", std::string("run-b")); },
       false},
      {"another language", [](auto& s) { return s.request_cancel_for_run("job-1:en", std::nullopt); },
       false},
  };
  for (const auto& c : cases) {
    PdfTranslationCancelState state;
    ASSERT_EQ(state.try_begin_pdf_run("job-1:zh-CN", "run-a"), Admission::Admitted);
    CancelFlag window;
    // Registered before the request, so the request itself has to signal the flag.
    state.register_sender(window);
    EXPECT_EQ(c.request(state), c.signalled) << c.what;
    EXPECT_EQ(window.is_cancelled(), c.signalled) << c.what;
    EXPECT_EQ(state.is_pdf_run_cancelled("job-1:zh-CN", "run-a"), c.signalled) << c.what;
    // Holds in the signalled cases too: the mark belongs to run-a, and a different run id under
    // the same key is not cancelled by it.
    EXPECT_FALSE(state.is_pdf_run_cancelled("job-1:zh-CN", "run-other")) << c.what;
  }
}

// A pre-parse only borrows the worker: a run, a pause (of any run key, live or
// not) and the cancel command stop it, a deletion's cancel does not, and a
// pre-parse that comes while a run is live is stopped at once. A finished
// pre-parse is no longer signalled.
TEST(PdfCancelState, RunsPausesAndCancelsStopEveryPreparse) {
  struct Case {
    const char* what;
    std::function<void(PdfTranslationCancelState&)> act;
    // Both pre-parses must share this outcome, so a signal that reached just one of them would
    // fail.
    bool stops;
  };
  const std::vector<Case> cases = {
      {"a run is admitted", [](auto& s) { (void)s.try_begin_pdf_run("job-2:en", "run-b"); }, true},
      {"the cancel command", [](auto& s) { s.request_cancel(); }, true},
      {"a pause without a live run",
       [](auto& s) { (void)s.request_cancel_for_run("job-1:zh-CN", std::nullopt); }, true},
      {"a deletion's cancel", [](auto& s) { (void)s.request_cancel_for_job("job-1"); }, false},
      {"nothing", [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    PdfTranslationCancelState state;
    CancelFlag first, second;
    // The returned objects have to stay alive until the action is done, because a pre-parse counts
    // as finished once its object is destroyed.
    auto a = state.begin_preparse(first);
    auto b = state.begin_preparse(second);
    c.act(state);
    EXPECT_EQ(first.is_cancelled(), c.stops) << c.what;
    EXPECT_EQ(second.is_cancelled(), c.stops) << c.what;
  }

  PdfTranslationCancelState state;
  CancelFlag done;
  { auto ticket = state.begin_preparse(done); }
  // The inner scope above has already ended its pre-parse, so this admission finds none to stop.
  ASSERT_EQ(state.try_begin_pdf_run("job-1:zh-CN", "run-a"), Admission::Admitted);
  EXPECT_FALSE(done.is_cancelled()) << "a finished pre-parse is left alone";
  CancelFlag late;
  auto ticket = state.begin_preparse(late);
  EXPECT_TRUE(late.is_cancelled()) << "a run is live";
  state.end_run();
}

TEST(PdfCancelState, ACancelIsNeverLostWhateverTheMomentItArrives) {
  // Before the chunk check.
  {
    PdfTranslationCancelState state;
    ASSERT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
    // Takes no key and applies to whatever run is live.
    state.request_cancel();
    EXPECT_TRUE(state.is_pdf_run_cancelled("job-1:en", "run-1"));
  }
  // Between the check and the registration: the new window stops at once.
  {
    PdfTranslationCancelState state;
    ASSERT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
    ASSERT_FALSE(state.is_pdf_run_cancelled("job-1:en", "run-1"));
    // Arrives when no window is registered, after the check has already answered no. The request
    // must therefore be remembered on the run for register_sender to find.
    state.request_cancel_for_run("job-1:en", std::nullopt);
    CancelFlag window;
    state.register_sender(window);
    EXPECT_TRUE(window.is_cancelled());
  }
  // During the window, and the run stays cancelled after it.
  {
    PdfTranslationCancelState state;
    ASSERT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
    CancelFlag window;
    state.register_sender(window);
    EXPECT_FALSE(window.is_cancelled());
    state.request_cancel_for_job("job-1");
    EXPECT_TRUE(window.is_cancelled());
    // Detaches the window but leaves the run's cancelled mark, so the next window is signalled as
    // soon as it registers.
    state.clear_sender();
    CancelFlag next;
    state.register_sender(next);
    EXPECT_TRUE(next.is_cancelled());
  }
}

TEST(PdfCancelState, AWindowWithoutALiveRunStopsAtOnce) {
  PdfTranslationCancelState state;
  CancelFlag window;
  // No run was ever admitted on this state, so the flag is signalled during registration.
  state.register_sender(window);
  EXPECT_TRUE(window.is_cancelled());
}

TEST(PdfCancelState, EndRunClosesTheWindowAndLetsTheNextRunIn) {
  PdfTranslationCancelState state;
  ASSERT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
  EXPECT_TRUE(state.run_active());
  EXPECT_TRUE(state.is_live("job-1:en"));
  EXPECT_FALSE(state.is_live("job-1:zh-CN"));
  EXPECT_TRUE(state.job_has_live_run("job-1"));
  // The job id must match in full; "job-" is merely the beginning of the live one.
  EXPECT_FALSE(state.job_has_live_run("job-"));
  CancelFlag window;
  state.register_sender(window);
  // The window is still registered here on purpose: ending the run must signal it without a
  // clear_sender first.
  state.end_run();
  EXPECT_TRUE(window.is_cancelled());
  EXPECT_FALSE(state.run_active());
  EXPECT_FALSE(state.live_run());
  // With the run gone there is nothing to cancel, and the run admitted next must start unmarked.
  EXPECT_FALSE(state.request_cancel_for_run("job-1:en", std::nullopt));
  EXPECT_EQ(state.try_begin_pdf_run("job-2:en", "run-2"), Admission::Admitted);
  EXPECT_FALSE(state.is_pdf_run_cancelled("job-2:en", "run-2"));
}

TEST(PdfCancelState, ClosedAdmissionRefusesItsJobUntilTheLastHoldGoes) {
  PdfTranslationCancelState state;
  {
    auto hold = state.close_admission_for_job("job-1");
    EXPECT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Closed);
    {
      auto nested = state.close_admission_for_job("job-1");
      // Moving passes the hold on and must not release it twice. With the outer hold there are
      // two; the end of this scope gives back one, and the remaining one still closes the job. A
      // second release by the moved-from object would let the start after the scope in.
      auto moved = std::move(nested);
      EXPECT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Closed);
    }
    EXPECT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Closed);
    // Another job, even one whose id begins with this one's, is admitted.
    EXPECT_EQ(state.try_begin_pdf_run("job-10:en", "run-2"), Admission::Admitted);
    // Frees the single run slot; otherwise the next start would find it busy even with the hold
    // gone.
    state.end_run();
  }
  EXPECT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
  state.end_run();
  {
    // This hold names no job and closes admission for a job that was never closed by itself.
    auto all = state.close_admission();
    EXPECT_EQ(state.try_begin_pdf_run("job-2:en", "run-3"), Admission::Closed);
  }
  EXPECT_EQ(state.try_begin_pdf_run("job-2:en", "run-3"), Admission::Admitted);
}

TEST(PdfCancelState, WaitsEndWhenTheRunEndsOrAtTheDeadline) {
  PdfTranslationCancelState state;
  EXPECT_TRUE(state.wait_until_no_run(soon()));
  ASSERT_EQ(state.try_begin_pdf_run("job-1:en", "run-1"), Admission::Admitted);
  // The run is still live, so the wait lasts until the deadline and reports failure. The wait for
  // job-2 below succeeds because the live run belongs to another job.
  EXPECT_FALSE(state.wait_until_no_run(soon()));
  EXPECT_FALSE(state.wait_until_job_has_no_run("job-1", soon()));
  EXPECT_TRUE(state.wait_until_job_has_no_run("job-2", soon()));
  std::thread ender([&] {
    CancelFlag window;
    // May happen before or after the cancel request below. Either way the flag is signalled, since
    // registering on a cancelled run signals it at once.
    state.register_sender(window);
    // The run ends once it is told to.
    window.wait_for(std::chrono::minutes(1));
    state.end_run();
  });
  state.request_cancel_for_job("job-1");
  // The minute is an upper limit for slow machines; the wait returns when the other thread ends
  // the run.
  EXPECT_TRUE(state.wait_until_job_has_no_run("job-1", std::chrono::steady_clock::now() + 60s));
  ender.join();
  EXPECT_FALSE(state.run_active());
}

TEST(PdfCancelState, ALanguageHeldForARewriteIsAdmittedOnlyAfterItsRelease) {
  PdfTranslationCancelState state;
  auto held = state.try_hold_language("job-1:en");
  ASSERT_TRUE(held);
  // Another language of the job is admitted at once.
  ASSERT_EQ(state.try_begin_pdf_run("job-1:de", "run-1"), Admission::Admitted);
  // A hold is refused on the live run's language, granted on any other.
  EXPECT_FALSE(state.try_hold_language("job-1:de"));
  // The granted hold is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(state.try_hold_language("job-2:de"));
  // Ends the run on job-1:de so that the start below waits for the language hold alone and is not
  // turned away as busy.
  state.end_run();

  std::atomic<bool> released{false};
  std::atomic<bool> admitted_after_release{false};
  std::thread starter([&] {
    // Blocks while the language is held instead of answering with a refusal.
    const auto outcome = state.try_begin_pdf_run("job-1:en", "run-2");
    admitted_after_release = outcome == Admission::Admitted && released.load();
  });
  // Gives the starter a chance to arrive first; the outcome does not depend on it.
  std::this_thread::sleep_for(20ms);
  // Set before the hold is released. In the reverse order the starter could be admitted while this
  // still reads false, and the test would fail without cause.
  released = true;
  held.reset();
  starter.join();
  EXPECT_TRUE(admitted_after_release.load());
  EXPECT_TRUE(state.is_live("job-1:en"));
}

}  // namespace
