/*
 * Checks the line protocol between the application and the PDF worker, one JSON object per line in
 * both directions. Hand-written lines go to parse_worker_event to settle what is refused and what
 * is defaulted, then message structs are written out and read back to show that both sides use the
 * same keys. The last test starts the actual worker script under the installed pack's interpreter
 * and compares its whole event stream with a fixed list, so it needs the built archive and a
 * Python with PyMuPDF.
 */
#include <gtest/gtest.h>

#include "managed_pdf2zh/protocol.h"
#include "managed_pdf2zh/worker_script.h"
#include "pdf2zh_fixture.h"

namespace {

using namespace kestrin_test;
namespace protocol = managed_pdf2zh::protocol;

const std::string kUnit =
    R"({"unitId":"u1","pageNumber":1,"orderOnPage":0,"sourceText":"Hi","sourceChars":2,"kind":"paragraph","requiresTranslation":true})";
const std::string kPage =
    R"({"pageNumber":1,"status":"translated","sourceUnitCount":1,"translatedUnitCount":1,"sourceChars":2,"translatedChars":2,"emptyTranslationCount":0,"placeholderMismatchCount":0})";

// Only the refusal is checked, not its error text, so a row must break a single rule: a second
// slip in the line would keep the test passing after the named rule was lost. The 32-bit row uses
// 4294967296, which is 2^32 and one more than a std::uint32_t can hold.
TEST(WorkerProtocol, MalformedLinesAreRefused) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not JSON", "hello"},
      {"no event", R"({"id":"wjob-1"})"},
      {"event not a string", R"({"event":3})"},
      {"negative step", R"({"event":"warming","step":-1})"},
      {"fractional import time", R"({"event":"ready","importMs":1.5})"},
      {"step beyond 32 bits", R"({"event":"warming","step":4294967296})"},
      {"known key twice", R"({"event":"ready","event":"fatal"})"},
      {"unit without kind",
       R"({"event":"prepared_pdf_window","units":[{"unitId":"u1","pageNumber":1,"orderOnPage":0,"sourceText":"Hi","sourceChars":2,"requiresTranslation":true}]})"},
      {"page result without placeholder count",
       R"({"event":"page_result","pageResult":{"pageNumber":1,"status":"translated","sourceUnitCount":1,"translatedUnitCount":1,"sourceChars":2,"translatedChars":2,"emptyTranslationCount":0}})"},
      {"prepared run with null required key",
       R"({"event":"prepared_pdf_window","preparedRun":{"preparedRunId":null,"sourcePageCount":1,"pages":[1],"unitCount":0,"sourceChars":0}})"},
      {"timings missing a bucket", R"({"event":"prepared_pdf_window","timingsMs":{"total":1}})"},
      // A key has its one type whichever event carries it.
      {"another event's key of the wrong type", R"({"event":"done","cacheHit":"yes"})"},
      {"another event's key twice",
       R"({"event":"pong","cachedOwnerKeys":[],"cachedOwnerKeys":[]})"},
  };
  for (const auto& [name, line] : bad) {
    EXPECT_FALSE(protocol::parse_worker_event(line).has_value()) << name;
  }
}

// An explicit null counts as an absent value, as yoloWarmupMs shows, and an undeclared key, here
// `unknown`, is passed over instead of failing the line.
TEST(WorkerProtocol, OptionalKeysAndDefaults) {
  auto ready = protocol::parse_worker_event(
      R"({"event":"ready","yoloWarmupMs":null,"capabilities":{"contractVersion":2,"linuxCpuSession":{"intraOpThreads":4}},"unknown":[1,2]})");
  ASSERT_TRUE(ready.has_value());
  ASSERT_NE(ready->as<protocol::ReadyEvent>(), nullptr);
  EXPECT_FALSE(ready->as<protocol::ReadyEvent>()->layout_warmup_ms.has_value());
  EXPECT_EQ((*ready->as<protocol::ReadyEvent>()->capabilities)["linuxCpuSession"]["intraOpThreads"],
            4);

  auto page = protocol::parse_worker_event(R"({"event":"page_result","id":"wjob-2","pageResult":)" +
                                           kPage + "}");
  ASSERT_TRUE(page.has_value());
  const auto& result = page->as<protocol::PageResultEvent>()->page_result;
  // A missing count reads as 0, while a missing path stays absent and does not become an empty
  // string.
  EXPECT_EQ(result->fallback_unit_count, 0u);
  EXPECT_FALSE(result->artifact_path.has_value());

  auto prepared = protocol::parse_worker_event(R"({"event":"prepared_pdf_window","cacheHit":true,"units":[)" +
                                               kUnit + "]}");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->as<protocol::PreparedPdfWindowEvent>()->cache_tier.has_value());
  EXPECT_EQ(prepared->as<protocol::PreparedPdfWindowEvent>()->units->at(0).kind, "paragraph");

  // An event no declaration names is read for its word and id.
  auto other = protocol::parse_worker_event(R"({"event":"novel","id":"wjob-3","extra":1})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->name(), "novel");
  EXPECT_EQ(other->id, "wjob-3");
}

// Every member of a message set, written by its table and read back by the
// application's reader: a key misspelt on one side, a member left out of a
// table or read into the wrong member shows as a difference.
template <class E>
void expect_event_round_trip(const E& event) {
  // compact_text writes the members alone, so the envelope is put in front by hand. A body of
  // {"a":1} loses its opening brace and yields {"event":"...","id":"wjob-9","a":1}, while an empty
  // body {} adds only the closing brace, since a comma there would make the line invalid JSON.
  const std::string body = kestrin_common::strict_json::compact_text(event);
  const std::string line = R"({"event":")" + std::string(E::kEvent) + R"(","id":"wjob-9")" +
                           (body == "{}" ? "}" : "," + body.substr(1));
  auto parsed = protocol::parse_worker_event(line);
  // A failed ASSERT leaves this helper only; the calling test goes on with its next message.
  ASSERT_TRUE(parsed.has_value()) << parsed.error() << "\n" << line;
  EXPECT_EQ(parsed->name(), E::kEvent);
  EXPECT_EQ(parsed->id, "wjob-9");
  ASSERT_NE(parsed->template as<E>(), nullptr) << line;
  // A member missing from the table reads back as its default, so the samples below must set it to
  // something else for this comparison to notice.
  EXPECT_EQ(*parsed->template as<E>(), event) << line;
}

template <class R>
void expect_request_round_trip(const R& request) {
  // request_json leaves out id and cmd, which are added here to get a complete line. Both stay in
  // the text that is read back, so the reader has to pass over keys that a request such as
  // PingRequest does not have.
  Json object = protocol::request_json(request);
  object["id"] = "wjob-9";
  object["cmd"] = std::string(R::kCmd);
  const std::string line = protocol::request_line(object);
  ASSERT_EQ(line.back(), '\n');
  auto read = kestrin_common::strict_json::read_text_by_tree<R>(line.substr(0, line.size() - 1));
  ASSERT_TRUE(read.has_value()) << read.error() << "\n" << line;
  EXPECT_EQ(*read, request) << line;
}

TEST(WorkerProtocol, EveryMessageReadsBackWhatItsTableWrites) {
  // Quotes and a newline in the source text must come out escaped: a raw newline would split the
  // message in two on a stream read line by line. The count 11 includes both quotes, the space and
  // the newline.
  const protocol::PdfTranslationUnit unit{"u1", 3, 4, "Hi \"there\"\n", 11, "paragraph", true};
  const protocol::PdfPageResult page{3, "translated", "/out/p3.pdf", 5, 4, 100, 80, 1, 2,
                                     3, 4096,         "partly"};
  // Seven different numbers, so that two buckets swapped between writer and reader break the
  // equality; equal values would hide it.
  const protocol::PdfPrepareTimings timings{7, 1, 2, 3, 4, 5, 6};
  const protocol::PreparedPdfRun run{"run-1", 12, {3, 4}, 2, 200};

  expect_event_round_trip(protocol::WarmingEvent{1, 2, "加载 PDF engine"});
  expect_event_round_trip(
      protocol::ReadyEvent{10, 20, "completed", "onnx", Json{{"contractVersion", 2}},
                           std::vector<std::string>{"job-1", "job-2"}, true, "none", "fine"});
  expect_event_round_trip(protocol::FatalEvent{"Traceback"});
  expect_event_round_trip(
      protocol::StageEvent{"preparePdfWindow", "completed", 12, Json{{"pageCount", 2}}});
  expect_event_round_trip(protocol::PreparedPdfWindowEvent{
      run, std::vector{unit, unit}, true, "disk", std::vector<std::string>{"job-1"}, timings});
  expect_event_round_trip(protocol::PageResultEvent{page});
  expect_event_round_trip(protocol::DoneEvent{1});
  expect_event_round_trip(protocol::DisposedPdfWindowEvent{std::vector<std::string>{"job-2"}});
  expect_event_round_trip(
      protocol::ErrorEvent{"KeyError: 'file'", std::vector<std::string>{"job-1"}});
  expect_event_round_trip(protocol::OutOfMemoryEvent{"内存"});
  expect_event_round_trip(protocol::PongEvent{});
  // Absent members stay absent.
  expect_event_round_trip(protocol::ReadyEvent{});
  expect_event_round_trip(protocol::PreparedPdfWindowEvent{});

  // This request sets the optional page list and layout size; the next one leaves both out and
  // takes default options.
  expect_request_round_trip(protocol::PrepareRequest{"/tmp/é.pdf",
                                                     std::vector<std::uint32_t>{1, 2},
                                                     "/out",
                                                     "/tmp/s",
                                                     "en",
                                                     "zh",
                                                     1,
                                                     "key",
                                                     "job-1",
                                                     {true, "/cache", "key", "fp"},
                                                     1024});
  expect_request_round_trip(protocol::PrepareRequest{
      "/a.pdf", std::nullopt, "/out", "/s", "en", "zh", 1, "key", "job-1", {}, std::nullopt});
  expect_request_round_trip(
      protocol::RenderRequest{"run-1", "/out", {{"u1", "你好"}, {"u2", "a\"b"}}, {3}});
  expect_request_round_trip(protocol::DisposeRequest{"run-1"});
  expect_request_round_trip(protocol::PingRequest{});
  expect_request_round_trip(protocol::ExitRequest{});
}

// The requests the application builds are what the worker's side reads: no
// "layoutImgsz" unless one is set, and pages null when there is no page list.
TEST(WorkerProtocol, RequestObjectsCarryTheirDeclaredKeys) {
  const auto prepare = protocol::request_json(protocol::PrepareRequest{
      "/a.pdf", std::nullopt, "/out", "/s", "en", "zh", 1, "key", "job-1", {}, std::nullopt});
  EXPECT_FALSE(prepare.contains("layoutImgsz"));
  EXPECT_TRUE(prepare.at("pages").is_null());
  // The options were given as {}, so this true is the struct's own default.
  EXPECT_EQ(prepare.at("options").at("cleanupScratchDir"), true);
  EXPECT_EQ(protocol::request_json(protocol::PingRequest{}), Json::object());
}

TEST(WorkerProtocol, RequestsAndTimingsAreWrittenInFixedOrder) {
  // The keys are listed out of order to show the sorting: pages, cmd, id, langIn, file go in, and
  // cmd, file, id, langIn, pages come out. The é stays as UTF-8 and is not turned into an escape
  // sequence.
  const Json request = {{"pages", {1, 2}}, {"cmd", "prepare_pdf_window"}, {"id", "wjob-1"},
                        {"langIn", "en"}, {"file", "/tmp/é.pdf"}};
  EXPECT_EQ(protocol::request_line(request),
            R"({"cmd":"prepare_pdf_window","file":"/tmp/é.pdf","id":"wjob-1","langIn":"en","pages":[1,2]})"
            "\n");
  // The timings keep the order of their struct, total first, which an alphabetically sorted object
  // would not.
  EXPECT_EQ(protocol::prepare_timings_json({7, 1, 2, 3, 4, 5, 6}).dump(),
            R"({"total":7,"fontAssets":1,"prepareDocument":2,"layout":3,"unitCollection":4,"other":5,"cacheReset":6})");
}

// Runs the worker script under the built pack's interpreter, feeds it
// requests and parses everything it writes on its event stream.
TEST(WorkerProtocol, EveryLineOfARealWorkerParses) {
  RecordedApp app;
  const auto installed = install_built_pack(app.local_data_dir());
  const auto script = app.dir.path() / "worker.py";
  write_file(script, std::string(managed_pdf2zh::worker::worker_script_text()));
  const auto pdf = make_pdf(app.dir.path() / "src.pdf", "mixed", 2);
  const auto out_dir = app.dir.path() / "out";

  // Good and bad requests are mixed to show that an error does not stop the worker: after an
  // unknown command and an object with neither id nor cmd, the dispose request is still answered.
  const std::vector<Json> requests = {
      {{"id", "wjob-1"}, {"cmd", "ping"}},
      {{"id", "wjob-2"},
       {"cmd", "prepare_pdf_window"},
       {"file", pdf.string()},
       {"pages", {1, 2}},
       {"outputDir", out_dir.string()},
       {"langIn", "en"},
       {"langOut", "zh"},
       {"thread", 1},
       {"cacheKey", "k"},
       {"cacheOwnerKey", "job-1"},
       {"options", {{"cleanupScratchDir", true}}}},
      {{"id", "wjob-3"}, {"cmd", "frobnicate"}},
      Json::object(),
      {{"id", "wjob-4"}, {"cmd", "dispose_pdf_window"}},
  };
  std::string input;
  for (const auto& r : requests) input += r.dump() + "\n";
  input += "this is not json\n";

  const auto& profile = managed_pdf2zh::profile::current_profile();
  kestrin_common::ChildProcess::Options options;
  options.program = installed.python_path(profile);
  options.args = {script.string()};
  options.env_overrides = {{"KESTRIN_DOCLAYOUT_MODEL", installed.model_path().string()},
                           {"KESTRIN_PDF_PREPARE_CACHE_JOBS_ROOT", app.jobs_root().string()}};
  options.stdin_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  auto child = kestrin_common::ChildProcess::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error();
  // The whole input goes in before any output is read. These few short lines fit the pipe's
  // buffer; a much larger input could leave both processes waiting on a full pipe.
  ASSERT_EQ(::write(child->stdin_fd(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // Must come before read_all: the worker ends at the end of its input and read_all waits for the
  // end of the output, so an open stdin would leave both waiting. The wait comes last because a
  // child blocked on a full output pipe would not exit.
  child->close_stdin();
  const std::string output = kestrin_common::read_all(child->stdout_fd());
  EXPECT_EQ(child->wait(), 0);  // the end of input ends the worker normally

  std::vector<protocol::WorkerEvent> events;
  std::size_t start = 0;
  // Takes the lines ended by a newline; a trailing piece without one is not parsed. For "a\nbc\n"
  // the pairs of start and end are 0,1 and 2,4.
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = output.substr(start, end - start);
    auto event = protocol::parse_worker_event(line);
    ASSERT_TRUE(event.has_value()) << event.error() << "\n" << line;
    events.push_back(std::move(*event));
  }
  std::vector<std::string> names;
  // Turns an event into name/id. A dash marks an event without an id, so "error/-" answers the
  // line that was not JSON, while "error/" carries an empty id and answers the object that had
  // none.
  for (const auto& e : events) names.push_back(std::string(e.name()) + "/" + e.id.value_or("-"));
  const std::vector<std::string> expected = {
      "warming/-", "warming/-", "ready/-", "pong/wjob-1", "stage/wjob-2", "stage/wjob-2",
      "prepared_pdf_window/wjob-2", "error/wjob-3", "error/", "disposed_pdf_window/wjob-4",
      "error/-"};
  EXPECT_EQ(names, expected);

  const auto& ready = *events[2].as<protocol::ReadyEvent>();
  EXPECT_EQ((*ready.capabilities)["contractVersion"], 2);
  EXPECT_EQ(ready.layout_warmup_status, "completed");
  EXPECT_TRUE(ready.layout_warmup_ms.has_value());
  const auto& prepared = *events[6].as<protocol::PreparedPdfWindowEvent>();
  EXPECT_EQ(prepared.prepared_run->pages, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(prepared.prepared_run->source_page_count, 2u);
  // The data directory is new, so the first prepare cannot find a cached run. job-1 is listed as
  // an owner because the request named it in cacheOwnerKey.
  EXPECT_EQ(prepared.cache_tier, "miss");
  EXPECT_EQ(prepared.cached_owner_keys, std::vector<std::string>{"job-1"});
  EXPECT_EQ(prepared.prepared_run->unit_count, prepared.units->size());
  EXPECT_EQ(events[7].as<protocol::ErrorEvent>()->message, "unknown cmd: frobnicate");
  // None is how Python prints the missing cmd of the empty object.
  EXPECT_EQ(events[8].as<protocol::ErrorEvent>()->message, "unknown cmd: None");
  EXPECT_EQ(events[10].as<protocol::ErrorEvent>()->message, "invalid job json");
}

}  // namespace
