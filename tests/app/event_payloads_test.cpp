#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dialog_events.h"
#include "kestrin_jobs/pdf_page_commit.h"
#include "managed_pdf2zh/worker_state.h"
#include "shell/event.h"

// The payloads of declared events as the shells carry them to the pages. The
// interface and the browser tests read these exact members — a key left out
// instead of null, or null instead of left out, changes what a page shows
// (a translated page's image waits for its "translated" event) — so each is
// pinned to the text the hand-written payloads sent before the declarations.
namespace {

using kestrin_shell::event_payload_json;

std::string carried(const nlohmann::json& payload) { return payload.dump(); }

TEST(EventPayloads, PageProgressLeavesOutWhatARunDoesNotKnow) {
  using kestrin_jobs::PdfPageProgressPayload;
  struct Case {
    PdfPageProgressPayload payload;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"job-1", "zh-CN", "run-pdf-7", 2, "queued", std::nullopt, std::nullopt, std::nullopt},
       R"({"jobId":"job-1","pageNumber":2,"runId":"run-pdf-7","status":"queued","targetLang":"zh-CN"})"},
      {{"job-1", "zh-CN", "run-pdf-7", 2, "translated", "translated", 2, 0},
       R"({"fallbackUnitCount":0,"jobId":"job-1","pageNumber":2,"resultKind":"translated","runId":"run-pdf-7","status":"translated","targetLang":"zh-CN","translatedUnitCount":2})"},
      {{"job-1", "zh-CN", "run-pdf-7", 9, "translated", "no_text", 0, 0},
       R"({"fallbackUnitCount":0,"jobId":"job-1","pageNumber":9,"resultKind":"no_text","runId":"run-pdf-7","status":"translated","targetLang":"zh-CN","translatedUnitCount":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(carried(event_payload_json(c.payload)), c.text);
}

TEST(EventPayloads, WorkerStatusesWriteEveryKey) {
  using managed_pdf2zh::worker::Pdf2zhWorkerStatus;
  using managed_pdf2zh::worker::PdfPrepareCacheStatus;
  Pdf2zhWorkerStatus ready;
  ready.state = "ready";
  EXPECT_EQ(
      carried(event_payload_json(ready)),
      R"({"code":null,"importMs":null,"message":null,"state":"ready","warmupLabel":null,"warmupStep":null,"warmupTotalSteps":null})");
  Pdf2zhWorkerStatus starting{"starting", "正在启动", 812, 2, 5, "加载字体", std::nullopt};
  EXPECT_EQ(
      carried(event_payload_json(starting)),
      R"({"code":null,"importMs":812,"message":"正在启动","state":"starting","warmupLabel":"加载字体","warmupStep":2,"warmupTotalSteps":5})");
  EXPECT_EQ(carried(event_payload_json(PdfPrepareCacheStatus{})), R"({"readyJobIds":[]})");
  EXPECT_EQ(carried(event_payload_json(PdfPrepareCacheStatus{{"job-1", "job-2"}})),
            R"({"readyJobIds":["job-1","job-2"]})");
}

TEST(EventPayloads, DialogsCarryOnlyWhatTheyHave) {
  using kestrin_app::ClosedDialog;
  using kestrin_app::DialogFilterShown;
  using kestrin_app::OpenedDialog;
  EXPECT_EQ(carried(event_payload_json(OpenedDialog{3, "folder", "选择文件夹", std::nullopt,
                                                    std::nullopt})),
            R"({"id":3,"kind":"folder","title":"选择文件夹"})");
  EXPECT_EQ(carried(event_payload_json(OpenedDialog{
                4, "save", "导出", std::vector<DialogFilterShown>{{"PDF", {"pdf"}}}, "a.pdf"})),
            R"({"defaultPath":"a.pdf","filters":[{"extensions":["pdf"],"name":"PDF"}],"id":4,"kind":"save","title":"导出"})");
  EXPECT_EQ(carried(event_payload_json(ClosedDialog{4})), R"({"id":4})");
}

}  // namespace
