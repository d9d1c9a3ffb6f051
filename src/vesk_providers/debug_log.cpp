/*
 * Writes optional debug logs of model-server calls as one JSON object per line: one log with full
 * request and response texts, the other with timings and sizes. At start-up init rotates the log
 * files; afterwards log_record checks the switch, finds the logs directory and passes the record
 * through record_line to append_line. Texts are redacted while the line is built, using the
 * record's own secrets and any password in its endpoint URL. A record that cannot be written is
 * dropped, so callers never see a logging failure.
 */
#include "vesk_providers/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "common/private_dir.h"

#include "shell/paths.h"
#include "common/clock.h"
#include "common/text.h"
#include "common/http_client.h"
#include "common/write_all.h"

namespace vesk_providers::vesk_debug {

bool env_enabled(const char* name) {
  const char* raw = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both count as off.
  if (raw == nullptr || !kestrin_common::text::is_valid_utf8(raw)) return false;
  // Case and surrounding blanks do not matter: " TRUE " becomes "true" and switches on, while "2"
  // or "enabled" does not.
  const std::string word = kestrin_common::text::ascii_lower(kestrin_common::text::trim(raw));
  return word == "1" || word == "on" || word == "yes" || word == "true" || word == "debug";
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  // Credentials inside a URL (the endpoint, an error quoting the base URL) are
  // as secret as the token.
  text = kestrin_common::http::redact_url_credentials(std::move(text));
  for (const auto& secret : secrets) {
    // An empty secret matches at every position, so the loop below would insert the marker without
    // end.
    if (secret.empty()) continue;
    std::size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), kRedacted);
      // Continuing behind the marker keeps a secret that also occurs inside the marker from being
      // replaced again and again.
      pos += kRedacted.size();
    }
  }
  return text;
}

std::vector<std::string> url_password_secrets(std::string_view url) {
  url = kestrin_common::text::trim(url);
  const auto scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  // Only the part before the path, query or fragment can hold credentials; an '@' further on, as
  // in "host/a@b", must not count.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user info, so an unescaped one stays in the password: "u:a@b@host" gives
  // "a@b".
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view user_info = rest.substr(0, at);
  // The first colon ends the user name and later ones belong to the password: "u:a:b" gives "a:b".
  // A missing or empty password yields no secret.
  const auto colon = user_info.find(':');
  if (colon == std::string_view::npos || colon + 1 == user_info.size()) return {};
  const std::string written(user_info.substr(colon + 1));
  std::string decoded;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Only a '%' followed by two hex digits is decoded. An incomplete escape, such as the end of
    // "50%" or "a%4", is copied as it stands, and the length test keeps both lookaheads inside the
    // string.
    if (written[i] == '%' && i + 2 < written.size() && hex(written[i + 1]) >= 0 &&
        hex(written[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(written[i + 1]) * 16 + hex(written[i + 2])));
      i += 2;
    } else {
      decoded.push_back(written[i]);
    }
  }
  // Without escapes both forms are equal, and one entry is enough.
  if (decoded == written) return {written};
  return {written, decoded};
}

// Walks the value recursively. Numbers, booleans and null come back unchanged.
nlohmann::json redact_json(nlohmann::json value, const std::vector<std::string>& secrets) {
  if (value.is_string()) return redact(value.get<std::string>(), secrets);
  if (value.is_array()) {
    for (auto& element : value) element = redact_json(std::move(element), secrets);
    return value;
  }
  if (value.is_object()) {
    // Keys are redacted too, and a key cannot be renamed in place, so the object is rebuilt.
    nlohmann::json out = nlohmann::json::object();
    for (auto& [key, member] : value.items()) {
      out[redact(key, secrets)] = redact_json(member, secrets);
    }
    return out;
  }
  return value;
}

}  // namespace vesk_providers::vesk_debug

namespace vesk_providers {
namespace {

using Ordered = nlohmann::ordered_json;

struct LogFiles {
  const char* tag;        // "[vesk-io-debug]" or "[vesk-perf]"
  const char* file_name;
  const char* prev_name;
};

constexpr LogFiles kIoFiles{"[vesk-io-debug]", vesk_io_debug::kFileName, vesk_io_debug::kPrevFileName};
constexpr LogFiles kPerfFiles{"[vesk-perf]", vesk_perf_debug::kFileName,
                              vesk_perf_debug::kPrevFileName};

void stderr_text(const std::string& text) { std::fputs(text.c_str(), stderr); }

// An absent value is written as null instead of being left out, so each line of a log has the same
// keys.
Ordered opt(const std::optional<std::string>& text, const std::vector<std::string>& secrets) {
  return text ? Ordered(vesk_debug::redact(*text, secrets)) : Ordered(nullptr);
}

Ordered opt(const std::optional<std::uint16_t>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

Ordered texts(const std::vector<std::string>& values, const std::vector<std::string>& secrets) {
  Ordered out = Ordered::array();
  for (const auto& v : values) out.push_back(vesk_debug::redact(v, secrets));
  return out;
}

// A record's secrets and the password its endpoint's URL carries: a server
// error body may repeat the password of the base URL without the URL.
std::vector<std::string> with_endpoint_passwords(std::vector<std::string> secrets,
                                                 const std::optional<std::string>& endpoint) {
  if (endpoint) {
    for (auto& password : vesk_debug::url_password_secrets(*endpoint)) {
      secrets.push_back(std::move(password));
    }
  }
  return secrets;
}

std::string dump(const Ordered& line) {
  // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
  // record is one line. The replace handler matters because dump otherwise throws on invalid
  // UTF-8, which a raw server response may contain.
  return line.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Rotation at start-up: the previous run's file becomes the previous
// generation, and an empty file is started. Returns the new file's path.
std::optional<std::filesystem::path> rotate(const std::optional<std::filesystem::path>& dir,
                                            const LogFiles& files) {
  if (!dir) {
    stderr_text(fmt::format("{} logs dir unavailable\n", files.tag));
    return std::nullopt;
  }
  if (auto made = kestrin_common::private_dir::make_private_dir(*dir); !made) {
    stderr_text(fmt::format("{} cannot create logs dir: {}\n", files.tag, made.error()));
    return std::nullopt;
  }
  std::error_code ec;
  const auto path = *dir / files.file_name;
  // The error_code overloads keep a file system problem from throwing out of start-up.
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::rename(path, *dir / files.prev_name, ec);  // a failure is ignored
    // Renaming keeps the old file's mode, so the private mode is set again on the previous
    // generation.
    if (!ec) ::chmod((*dir / files.prev_name).c_str(), kestrin_common::private_dir::kFileMode);
  }
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, so the truncation cannot
  // hit the file it points to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        kestrin_common::private_dir::kFileMode);
  // The mode given to open applies only to a newly created file and is reduced by the umask;
  // fchmod sets it in either case.
  if (fd >= 0) {
    ::fchmod(fd, kestrin_common::private_dir::kFileMode);
    ::close(fd);
  }
  return path;
}

// One line, written with a single write-all on a file opened for appending.
void append_line(const std::filesystem::path& dir, const char* file_name, std::string line) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  const auto path = dir / file_name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                        kestrin_common::private_dir::kFileMode);
  if (fd < 0) return;
  // The newline joins the line before writing; as a separate write it would let another writer's
  // record land in between.
  line.push_back('\n');
  (void)kestrin_common::write_all(fd, line);  // a debug line that cannot be written is dropped
  ::close(fd);
}

}  // namespace
}  // namespace vesk_providers

namespace vesk_providers::vesk_io_debug {

bool enabled() {
  // The environment is read on the first call only, so changing the variable later has no effect
  // in this process.
  static const bool on = vesk_debug::env_enabled(kEnvVar);
  return on;
}

std::string record_line(const VeskIoDebugRecord& r, std::uint64_t timestamp_ms) {
  const auto s = with_endpoint_passwords(r.secrets, r.endpoint);
  // Ordered keeps insertion order, so the keys appear in the log in the order of these
  // assignments.
  Ordered line = Ordered::object();
  line["timestampMs"] = timestamp_ms;
  line["provider"] = vesk_debug::redact(r.provider, s);
  line["context"] = opt(r.context, s);
  line["endpoint"] = opt(r.endpoint, s);
  line["sourceLang"] = opt(r.source_lang, s);
  line["targetLang"] = opt(r.target_lang, s);
  line["statusCode"] = opt(r.status_code);
  line["ok"] = r.ok;
  line["error"] = opt(r.error, s);
  // The request body is written with its keys in ascending byte order.
  line["requestBody"] =
      r.request_body ? Ordered(vesk_debug::redact_json(*r.request_body, s)) : Ordered(nullptr);
  line["inputs"] = texts(r.inputs, s);
  line["outputs"] = texts(r.outputs, s);
  line["rawResponse"] = opt(r.raw_response, s);
  return dump(line);
}

void init_in(const std::optional<std::filesystem::path>& logs_dir) {
  if (auto path = rotate(logs_dir, kIoFiles)) {
    stderr_text(fmt::format(
        "[vesk-io-debug] enabled by {}; writing full VESK request bodies and responses to {} "
        "(secrets are redacted)\n",
        kEnvVar, path->string()));
  }
}

void append_in(const std::filesystem::path& logs_dir, const VeskIoDebugRecord& record) {
  // The timestamp is the moment the line is written, not the moment the request began.
  append_line(logs_dir, kFileName, record_line(record, kestrin_common::now_ms()));
}

void init() {
  // Call this before the first log_record: rotating later would move lines of the current run into
  // the previous generation.
  if (!enabled()) return;
  init_in(kestrin_shell::logs_dir());
}

void log_record(const VeskIoDebugRecord& record) {
  if (!enabled()) return;
  const auto dir = kestrin_shell::logs_dir();
  // Without a logs directory the record is dropped silently; init has already reported that on
  // standard error.
  if (!dir) return;
  append_in(*dir, record);
}

}  // namespace vesk_providers::vesk_io_debug

namespace vesk_providers::vesk_perf_debug {

bool env_enabled(const char* name) { return vesk_debug::env_enabled(name); }

bool enabled() {
  // The variable of the full log switches this one on as well, so enabling request logging gives
  // both.
  static const bool on =
      vesk_debug::env_enabled(kEnvVar) || vesk_debug::env_enabled(vesk_io_debug::kEnvVar);
  return on;
}

std::string record_line(const VeskPerfDebugRecord& r, std::uint64_t timestamp_ms) {
  // No bodies are logged here, but the endpoint, the context and an error text can still carry a
  // secret.
  const auto s = with_endpoint_passwords(r.secrets, r.endpoint);
  Ordered line = Ordered::object();
  line["timestampMs"] = timestamp_ms;
  line["provider"] = vesk_debug::redact(r.provider, s);
  line["context"] = opt(r.context, s);
  line["endpoint"] = opt(r.endpoint, s);
  line["sourceLang"] = opt(r.source_lang, s);
  line["targetLang"] = opt(r.target_lang, s);
  // Of the translated texts only the number and the lengths are recorded, never the content.
  line["batchSize"] = r.batch_size;
  line["inputChars"] = r.input_chars;
  line["outputChars"] = r.output_chars;
  line["statusCode"] = opt(r.status_code);
  line["ok"] = r.ok;
  line["error"] = opt(r.error, s);
  line["prepareRequestMs"] = r.prepare_request_ms;
  line["httpSendMs"] = r.http_send_ms;
  line["responseReadMs"] = r.response_read_ms;
  line["responseParseMs"] = r.response_parse_ms;
  line["latencyMs"] = r.latency_ms;
  return dump(line);
}

void init_in(const std::optional<std::filesystem::path>& logs_dir) {
  // The rotation is the same but works on this log's own pair of names, so neither log displaces
  // the other's files.
  if (auto path = rotate(logs_dir, kPerfFiles)) {
    stderr_text(fmt::format(
        "[vesk-perf] enabled; writing privacy-safe VESK timing summaries to {}\n", path->string()));
  }
}

void append_in(const std::filesystem::path& logs_dir, const VeskPerfDebugRecord& record) {
  append_line(logs_dir, kFileName, record_line(record, kestrin_common::now_ms()));
}

void init() {
  if (!enabled()) return;
  init_in(kestrin_shell::logs_dir());
}

void log_record(const VeskPerfDebugRecord& record) {
  if (!enabled()) return;
  const auto dir = kestrin_shell::logs_dir();
  if (!dir) return;
  append_in(*dir, record);
}

}  // namespace vesk_providers::vesk_perf_debug
