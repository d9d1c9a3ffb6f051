#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The two optional debug logs of the translation engine client, both JSON lines
// in the application's logs directory:
// - the input/output log "vesk-io-debug.jsonl" (KESTRIN_VESK_IO_DEBUG): full
//   request bodies, texts and raw answers of each provider call;
// - the performance log "vesk-performance.jsonl" (KESTRIN_VESK_PERF_DEBUG, or
//   KESTRIN_VESK_IO_DEBUG as well): timing summaries without any text.
// Each start of the application keeps exactly one previous generation
// ("*.prev.jsonl"). Writers never fail and never stop a translation.
//
// Secrets: a record carries the call's secrets (internal token, body password)
// in `secrets`; they are never written, and neither is the user information of
// a URL. Every text of the record, the raw
// answer and the request body included, has each occurrence of a non-empty
// secret replaced by "<redacted>" before the line is written, so a server that
// echoes the request cannot carry a secret into the log.
//
// All functions may be called from any thread; records of concurrent calls are
// written with one append each and do not interleave.

namespace vesk_providers::vesk_debug {

// Whether the variable is set to one of "1", "on", "yes", "true", "debug"
// (white space around it trimmed, ASCII letters in any case). Reads the
// environment on every call.
bool env_enabled(const char* name);

// The text used in place of a secret in every logged text.
inline constexpr std::string_view kRedacted = "<redacted>";

// Replaces every occurrence of each non-empty secret in `text`, and the user
// information of every URL in it, with "<redacted>".
std::string redact(std::string text, const std::vector<std::string>& secrets);
// The same for every string (keys and values) inside a JSON value.
nlohmann::json redact_json(nlohmann::json value, const std::vector<std::string>& secrets);

// The password in the user information of `url` ("https://user:password@host"),
// as written and percent-decoded (a server that repeats it may quote either):
// a secret like the token, also where the URL itself does not appear. Empty
// when the URL carries no password.
std::vector<std::string> url_password_secrets(std::string_view url);

}  // namespace vesk_providers::vesk_debug

namespace vesk_providers::vesk_io_debug {

inline constexpr const char* kEnvVar = "KESTRIN_VESK_IO_DEBUG";
inline constexpr const char* kFileName = "vesk-io-debug.jsonl";
inline constexpr const char* kPrevFileName = "vesk-io-debug.prev.jsonl";

// One provider call as a client hands it over; `log_record` adds the time stamp.
struct VeskIoDebugRecord {
  std::string provider;
  std::optional<std::string> context;
  std::optional<std::string> endpoint;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::optional<std::uint16_t> status_code;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<nlohmann::json> request_body;  // as sent, password already "[redacted]"
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::optional<std::string> raw_response;
  std::vector<std::string> secrets;  // never written; redacted from every text
};

// The switch, worked out once per process on first use: env_enabled(KESTRIN_VESK_IO_DEBUG).
bool enabled();

// Rotates the log at start-up (called once by the application right after the
// application log is opened). Does nothing when the log is off.
void init();

// Appends one line when the log is on; silently drops the record otherwise or
// on any failure.
void log_record(const VeskIoDebugRecord& record);

// The line `log_record` writes for `record` at `timestamp_ms`, without the
// final line feed. Exposed for the tests of the record format.
std::string record_line(const VeskIoDebugRecord& record, std::uint64_t timestamp_ms);

// The work of `init` and `log_record` for a given logs directory, whatever the
// switch says; `init` and `log_record` call them with kestrin_shell::logs_dir().
void init_in(const std::optional<std::filesystem::path>& logs_dir);
void append_in(const std::filesystem::path& logs_dir, const VeskIoDebugRecord& record);

}  // namespace vesk_providers::vesk_io_debug

namespace vesk_providers::vesk_perf_debug {

inline constexpr const char* kEnvVar = "KESTRIN_VESK_PERF_DEBUG";
inline constexpr const char* kFileName = "vesk-performance.jsonl";
inline constexpr const char* kPrevFileName = "vesk-performance.prev.jsonl";

// Timing summary of one lightning call; carries no text but an error message.
struct VeskPerfDebugRecord {
  std::string provider;
  std::optional<std::string> context;
  std::optional<std::string> endpoint;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::uint64_t batch_size = 0;
  std::uint64_t input_chars = 0;
  std::uint64_t output_chars = 0;
  std::optional<std::uint16_t> status_code;
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t prepare_request_ms = 0;
  std::uint64_t http_send_ms = 0;
  std::uint64_t response_read_ms = 0;
  std::uint64_t response_parse_ms = 0;
  std::uint64_t latency_ms = 0;
  std::vector<std::string> secrets;  // never written; redacted from every text
};

// Same as vesk_debug::env_enabled, under the name the callers know.
bool env_enabled(const char* name);

// The switch, worked out once per process on first use:
// KESTRIN_VESK_PERF_DEBUG, or else KESTRIN_VESK_IO_DEBUG.
bool enabled();

void init();
void log_record(const VeskPerfDebugRecord& record);
std::string record_line(const VeskPerfDebugRecord& record, std::uint64_t timestamp_ms);
void init_in(const std::optional<std::filesystem::path>& logs_dir);
void append_in(const std::filesystem::path& logs_dir, const VeskPerfDebugRecord& record);

}  // namespace vesk_providers::vesk_perf_debug
