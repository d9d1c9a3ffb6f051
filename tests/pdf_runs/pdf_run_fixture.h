// The application over `kestrin --headless` with the built layout pack
// installed, a PDF job imported from a real PDF, and the run's files, events
// and answers at hand.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "managed_pdf2zh/pdf2zh_fixture.h"
#include "support/headless_driver.h"

namespace kestrin_test {

using namespace std::chrono_literals;

inline const fs::path kRealPdfs = KESTRIN_PDF2ZH_FIXTURES;
// The GNU Libtasn1 manual: 36 pages of prose, tables and code.
inline const fs::path kManual = kRealPdfs / "libtasn1.pdf";

// Compression would rewrite the page files behind the tests' backs.
inline std::map<std::string, std::optional<std::string>> quiet_env() {
  return {{"KESTRIN_PDF_PAGE_ARTIFACT_COMPRESSION", "off"}};
}

class PdfRunApp {
 public:
  explicit PdfRunApp(std::map<std::string, std::optional<std::string>> env = quiet_env())
      : env_(std::move(env)) {
    start();
    install_built_pack(local_dir());
  }

  // Starts the application again on the same data (after a kill or an exit).
  void start() {
    driver_ = std::make_unique<HeadlessDriver>(home_.path(), env_);
    // The application has done its start-up work once it answers.
    EXPECT_TRUE(driver_->call("list_kestrin_jobs").contains("ok"));
  }
  void kill() {
    ::kill(driver_->process().pid(), SIGKILL);
    driver_->wait_exit(30s);
  }

  HeadlessDriver& driver() { return *driver_; }
  fs::path data_dir() const { return home_.path() / "xdg-data" / "com.kestrin.desktop"; }
  fs::path local_dir() const { return data_dir(); }
  fs::path jobs_root() const { return data_dir() / "jobs"; }
  fs::path job_dir(const std::string& job_id) const { return jobs_root() / job_id; }
  fs::path log_file() const {
    return kestrin_test::logs_dir_under(home_.path()) / "kestrin.log";
  }

  Json call(const std::string& command, const Json& args = Json::object(),
            std::chrono::milliseconds timeout = 60s) {
    return driver_->call(command, args, timeout);
  }

  // Sends a command without waiting; its answer comes through answer().
  Json send(const std::string& command, const Json& args) {
    const Json id = driver_->next_id();
    driver_->send_line(Json{{"id", id}, {"cmd", command}, {"args", args}}.dump());
    return id;
  }
  Json answer(const Json& id, std::chrono::milliseconds timeout = 300s) {
    auto got = driver_->wait_answer(id, timeout);
    if (!got) throw std::runtime_error("no answer");
    return *got;
  }

  std::string import_pdf(const fs::path& pdf) {
    auto imported = call("import_kestrin_document_from_path", {{"path", pdf.string()}}, 120s);
    EXPECT_TRUE(imported.contains("ok")) << imported;
    return imported["ok"]["job"]["id"].get<std::string>();
  }

  // Waits for the next event named `name` that `match` accepts; the events
  // passed on the way are kept in events().
  std::optional<Json> wait_event(const std::string& name,
                                 const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto notice = driver_->next_notice(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!notice) break;
      if (!notice->contains("event")) continue;
      seen_.push_back(*notice);
      if ((*notice)["event"] == name && match((*notice)["payload"])) return (*notice)["payload"];
    }
    return std::nullopt;
  }
  // Every event named `name` that arrived so far (draining what is waiting).
  std::vector<Json> events(const std::string& name) {
    while (auto notice = driver_->next_notice(0ms)) {
      if (notice->contains("event")) seen_.push_back(*notice);
    }
    std::vector<Json> out;
    for (const auto& e : seen_) {
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    return out;
  }
  void forget_events() {
    events("");
    seen_.clear();
  }

 private:
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<HeadlessDriver> driver_;
  std::vector<Json> seen_;
};

// The arguments of a translation with the batch-chat provider.
inline Json translate_args(const std::string& job_id, const std::string& pages,
                           const FakeModelServer& server, bool force = false,
                           const std::string& lang = "zh-CN") {
  return {{"jobId", job_id},
          {"pageSelection", pages},
          {"targetLang", lang},
          {"veskBaseUrl", server.base_url()},
          {"providerId", "vesk-mobile-batch-chat"},
          {"timeoutMs", 60000},
          {"force", force}};
}

inline Json read_json_file(const fs::path& file) { return Json::parse(read_file(file)); }

// Every line of the job's timeline, in order.
inline std::vector<Json> timeline_lines(const fs::path& job_dir) {
  std::vector<Json> out;
  const std::string text = read_file(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    out.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// The timeline's event names of one run, in order.
inline std::vector<std::string> timeline_events(const fs::path& job_dir,
                                                const std::optional<std::string>& run_id = {}) {
  std::vector<std::string> out;
  for (const auto& line : timeline_lines(job_dir)) {
    if (line["phase"] != "translation") continue;
    if (run_id && line.value("runId", "") != *run_id) continue;
    out.push_back(line["event"]);
  }
  return out;
}

// One PDF of single pages made by make_pdf.py, one page per kind, in order
// ("figures": rows of numbers, text units with nothing a model translates;
// "mixed": prose; "blank": no text at all).
inline fs::path pdf_of_kinds(const fs::path& dir, const std::vector<std::string>& kinds) {
  std::vector<std::string> args = {"--empty", "--pages"};
  std::string name;
  for (const auto& kind : kinds) {
    const fs::path one = dir / (kind + ".pdf");
    if (!fs::exists(one)) {
      run_tool("/usr/bin/python3",
               {(kRealPdfs / "make_pdf.py").string(), kind, "1", one.string()});
    }
    args.push_back(one.string());
    name += kind + "-";
  }
  const fs::path pdf = dir / (name + "pages.pdf");
  args.push_back("--");
  args.push_back(pdf.string());
  run_tool("/usr/bin/qpdf", args);
  return pdf;
}

// The number of pages of a PDF as qpdf counts them.
inline int qpdf_pages(const fs::path& pdf) {
  return std::stoi(run_tool("/usr/bin/qpdf", {"--show-npages", pdf.string()}));
}

}  // namespace kestrin_test
