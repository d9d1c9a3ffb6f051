/*
 * Translates batches of texts through a chat server that keeps its two speaker roles as state
 * between requests, so a batch is only meaningful after a roles request for the same language
 * pair. The pair-level entry points look up a per-server record, take its exchange lock, send the
 * roles when they are not known to be held, and then run the batch under the same lock. The batch
 * step cleans the texts, posts them as numbered conversations and puts the answers back by index.
 * The records live in a process-wide map, and a global generation counter can make them all stale
 * at once. The lower-level roles and batch calls take no lock and leave the records untouched.
 */
#include "vesk_providers/mobile_batch_chat.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vesk_providers/debug_log.h"
#include "vesk_providers/prompt.h"
#include "vesk_providers/text_cleaning.h"
#include "vesk_providers/wire_json.h"

namespace vesk_providers::mobile_batch_chat {

namespace {

namespace sj = kestrin_common::strict_json;
namespace text = kestrin_common::text;

// Doubles as a marker: `set_chat_roles` compares messages with this text to tell a cancel from a
// failed read, so each cancel path in `send_and_read` has to return exactly this string.
constexpr std::string_view kCancelled = "VESK 翻译请求已取消。";
// Fixed limit for the size query, which does not use `config.timeout_ms`.
constexpr auto kSupportedSizesTimeout = std::chrono::seconds(8);

// Takes an already serialised body; the timeout comes from the config and the request goes out
// without a proxy.
http::Request json_post(const BatchChatConfig& config, std::string url, std::string body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = http::timeout_from_ms(config.timeout_ms);
  request.proxy = http::Proxy::None;
  return request;
}

// Sends and reads one request, worded as this client words its failures.
// With a cancel flag, an observed cancel is announced on standard error as the
// phase it interrupted.
std::expected<http::Response, std::pair<std::optional<std::uint16_t>, std::string>> send_and_read(
    const http::Request& request, const Cancel& cancel) {
  // The status in the error pair tells callers how far the exchange got: build and send failures
  // carry none, while a read failure passes on the status the client reported. A cancel during the
  // read keeps that status too, so only the message shows that it was a cancel.
  auto outcome = http::perform(request, cancel);
  if (outcome) return std::move(*outcome);
  const http::Failure& f = outcome.error();
  switch (f.phase) {
    case http::Phase::Build:
      return std::unexpected(
          std::pair{std::nullopt, fmt::format("无法创建 VESK HTTP client: {}", f.detail)});
    case http::Phase::Send:
      if (f.cancelled) {
        std::fputs(
            "[vesk-cancel] send_request_with_cancel: cancel observed, aborting in-flight POST\n",
            stderr);
        return std::unexpected(std::pair{std::nullopt, std::string(kCancelled)});
      }
      return std::unexpected(std::pair{std::nullopt, fmt::format("VESK HTTP 请求失败: {}", f.detail)});
    case http::Phase::Read:
      if (f.cancelled) {
        std::fputs(
            "[vesk-cancel] read_text_with_cancel: cancel observed, aborting response body read\n",
            stderr);
        return std::unexpected(std::pair{f.status, std::string(kCancelled)});
      }
      return std::unexpected(std::pair{f.status, fmt::format("无法读取 VESK 响应: {}", f.detail)});
  }
  // Reached only if the phase matches none of the cases above; it gives the function a return
  // value on that path.
  return std::unexpected(std::pair{std::nullopt, std::string("unreachable")});
}

// Only 2xx counts, so 204 is a success while 199, 304 and 500 are not.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

void log_mobile_vesk_io(std::string_view context, const std::string& endpoint,
                        std::string_view target_lang, std::uint16_t status, bool ok,
                        std::optional<std::string> error, const std::vector<std::string>& inputs,
                        std::vector<std::string> outputs, const std::string& raw_response) {
  // Checked before the record is filled, so the strings are not copied into it when debug output
  // is off.
  if (!vesk_providers::vesk_io_debug::enabled()) return;
  vesk_providers::vesk_io_debug::VeskIoDebugRecord record;
  record.provider = std::string(kProviderId);
  record.context = std::string(context);
  record.endpoint = endpoint;
  record.target_lang = std::string(target_lang);
  record.status_code = status;
  record.ok = ok;
  record.error = std::move(error);
  record.inputs = inputs;
  record.outputs = std::move(outputs);
  record.raw_response = raw_response;
  vesk_providers::vesk_io_debug::log_record(record);
}

// What this process knows of one server (base URL without trailing "/"s).
// Entries are never removed: there are only ever a handful of servers in one
// process.
struct ServerState {
  // Held across a roles request and the batch that depends on it.
  std::timed_mutex exchange;
  // The roles (user, assistant) this process last gave the server, kept only
  // while the server can be trusted to hold them: cleared whenever an exchange
  // with it did not end in a usable answer, since the server may have been
  // restarted, or a time-out or cancel may have cut a roles request short.
  // Guarded by `exchange`.
  std::optional<std::pair<std::string, std::string>> roles;
  // The value of `g_roles_generation` when `roles` was set; roles of an
  // earlier generation count as unknown.
  std::uint64_t generation = 0;
  // When the request that set `roles` was sent.
  Clock::time_point set_at;
};

// Raised by `forget_server_roles`: every server's roles become unknown.
std::atomic<std::uint64_t> g_roles_generation{0};

// Finds or creates the record of a server. Bases that differ only in trailing slashes share one
// record, but the rest is compared character by character, so two spellings of the same host get
// separate records and separate locks. `guard` protects only the map; the contents of a record are
// protected by its own `exchange` lock.
std::shared_ptr<ServerState> server_state_for(std::string_view base_url) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<ServerState>, std::less<>> servers;
  std::string key(base_url);
  while (!key.empty() && key.back() == '/') key.pop_back();
  std::lock_guard lock(guard);
  // `operator[]` inserts a null pointer for a new key, which the next line fills while `guard` is
  // still held, so no other thread can see the null.
  auto& entry = servers[key];
  if (!entry) entry = std::make_shared<ServerState>();
  return entry;
}

// Takes the server's exchange lock, looking at the cancel flag every 50 ms
// while another exchange holds it. False when the flag was set first.
bool lock_exchange(ServerState& server, std::unique_lock<std::timed_mutex>& lock,
                   const Cancel& cancel) {
  // Binds the mutex without locking it. The lock object belongs to the caller, so the exchange
  // stays held after this function returns and ends with the caller's scope.
  lock = std::unique_lock(server.exchange, std::defer_lock);
  // The flag is read only after a failed wait. When the lock is free this returns true even if the
  // flag is already set, and the later steps have to look at the flag themselves. Without a flag
  // the wait has no time limit.
  while (!lock.try_lock_for(http::kCancelPoll)) {
    if (cancel && cancel->is_cancelled()) return false;
  }
  return true;
}

// Sets the roles for the pair on a server whose exchange lock the caller
// holds, and remembers them only when the server took them.
std::expected<void, std::string> set_roles_locked(ServerState& server,
                                                  const BatchChatConfig& config,
                                                  std::string_view source_lang,
                                                  std::string_view target_lang,
                                                  const Cancel& cancel) {
  // Forgotten before the request goes out, so every failure path below leaves the roles unknown
  // instead of keeping the previous pair.
  server.roles.reset();
  const std::string_view user = role_label_for_lang(source_lang);
  const std::string_view assistant = role_label_for_lang(target_lang);
  // Read before sending. If `forget_server_roles` raises the counter from 4 to 5 during the
  // request, the record stores 4 and `holds_pair` rejects it; reading the counter afterwards would
  // make those roles look current.
  const std::uint64_t generation = g_roles_generation.load();
  // Taken before the request, so `set_at` is never later than the moment the server received the
  // roles. `set_chat_roles_for_pair` relies on this when it compares times.
  const auto sent_at = Clock::now();
  auto set = set_chat_roles(config, user, assistant, cancel);
  if (set) {
    server.roles.emplace(std::string(user), std::string(assistant));
    server.generation = generation;
    server.set_at = sent_at;
  }
  return set;
}

// Whether the server is known to hold the roles of this pair, as this process
// last gave them. The caller holds the server's exchange lock.
bool holds_pair(const ServerState& server, std::string_view source_lang,
                std::string_view target_lang) {
  // `roles` is tested first because the later terms dereference it. The comparison uses labels,
  // not codes, so two codes with the same label count as the same role.
  return server.roles && server.generation == g_roles_generation.load() &&
         server.roles->first == role_label_for_lang(source_lang) &&
         server.roles->second == role_label_for_lang(target_lang);
}

}  // namespace

// The same label is sent as a role and later searched for in the answers as a marker, so both uses
// must go through this function.
std::string_view role_label_for_lang(std::string_view code) {
  return vesk_providers::prompt_language_label(code);
}

// Asks the server which batch sizes it accepts. The list is returned in the server's order and
// holds at least one element on success. There is no cancel flag; the fixed timeout bounds the
// call.
std::expected<std::vector<std::uint32_t>, std::string> query_supported_batch_sizes(
    const BatchChatConfig& config) {
  const std::string url = join_url(config.base_url, kSupportedBatchSizesPath);
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = kSupportedSizesTimeout;
  request.proxy = http::Proxy::None;
  auto outcome = http::perform(request);
  if (!outcome) {
    const auto& f = outcome.error();
    switch (f.phase) {
      case http::Phase::Build:
        return std::unexpected(fmt::format("无法创建 VESK HTTP client: {}", f.detail));
      case http::Phase::Send:
        // This message contains the full URL, so credentials embedded in the base URL are redacted
        // before it is returned.
        return std::unexpected(
            fmt::format("GET {} 失败: {}", http::redact_url_credentials(url), f.detail));
      case http::Phase::Read:
        // When the body of an error answer cannot be read, the HTTP status is reported rather than
        // the read error. A missing status counts as 0 and therefore takes this branch as well.
        if (!is_success(f.status.value_or(0))) {
          return std::unexpected(
              fmt::format("{} 返回 HTTP {}", kSupportedBatchSizesPath, f.status.value_or(0)));
        }
        return std::unexpected(
            fmt::format("解析 {} 响应失败: {}", kSupportedBatchSizesPath, f.detail));
    }
  }
  if (!is_success(outcome->status)) {
    return std::unexpected(fmt::format("{} 返回 HTTP {}", kSupportedBatchSizesPath, outcome->status));
  }
  // Fields are addressed by their position in this array: `find(0)` and `missing(0)` below both
  // mean its first key.
  static constexpr std::string_view kKeys[] = {"supported_batch_sizes"};
  // Run as a lambda so that each parse failure returns to one place, which adds the path to the
  // message.
  auto parsed = [&]() -> std::expected<std::vector<std::uint32_t>, std::string> {
    auto tree = sj::parse(outcome->body);
    if (!tree) return std::unexpected(tree.error());
    const auto source = sj::text_source(outcome->body);
    sj::Value storage;
    auto reader =
        wire::open_record(*tree, "SupportedBatchSizesResponse", kKeys, 1, source, storage);
    if (!reader) return std::unexpected(reader.error());
    const sj::Value* list = reader->find(0);
    if (list == nullptr) return std::unexpected(reader->missing(0));
    if (!list->is_array()) {
      return std::unexpected(source.fail(
          *list, fmt::format("invalid type: {}, expected a sequence", sj::describe(*list))));
    }
    std::vector<std::uint32_t> sizes;
    // One element that is not a valid 32-bit unsigned number fails the whole query; no partial
    // list is returned.
    for (const auto& element : list->elements) {
      auto size = sj::read_u32(element, source);
      if (!size) return std::unexpected(size.error());
      sizes.push_back(*size);
    }
    return sizes;
  }();
  if (!parsed) {
    return std::unexpected(
        fmt::format("解析 {} 响应失败: {}", kSupportedBatchSizesPath, parsed.error()));
  }
  if (parsed->empty()) {
    return std::unexpected(fmt::format("{} 返回了空数组。", kSupportedBatchSizesPath));
  }
  return std::move(*parsed);
}

// Sends the two roles without taking the exchange lock or updating the server record. A caller
// that uses it directly leaves `holds_pair` judging by the older record, so pair-level work should
// go through `set_chat_roles_for_pair`.
std::expected<void, std::string> set_chat_roles(const BatchChatConfig& config,
                                                std::string_view user_role,
                                                std::string_view assistant_role,
                                                const Cancel& cancel) {
  // Needed even after `lock_exchange`, which can succeed without having looked at the flag.
  if (cancel && cancel->is_cancelled()) return std::unexpected(std::string(kCancelled));
  // The `replace` handler in the dump below turns invalid UTF-8 in a role into U+FFFD; the default
  // handler would throw.
  nlohmann::ordered_json body = {{"user_role", user_role}, {"assistant_role", assistant_role}};
  auto request = json_post(config, join_url(config.base_url, kRolesPath),
                           body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto response = send_and_read(request, cancel);
  if (!response) {
    // A read failure is judged by its status: with 500 it becomes an HTTP 500 error with an empty
    // body, with 200 it counts as success. A cancel during the read of a 200 answer is still an
    // error, because its message equals `kCancelled`.
    const auto& [status, message] = response.error();
    // A failed read of an error answer counts as an empty body.
    if (status && !is_success(*status) && message != kCancelled) {
      return std::unexpected(fmt::format("{} 返回 HTTP {}: {}", kRolesPath, *status, ""));
    }
    // The body of a success is discarded, so a failure to read it does not matter.
    if (status && is_success(*status) && message != kCancelled) return {};
    return std::unexpected(message);
  }
  if (is_success(response->status)) return {};
  return std::unexpected(fmt::format("{} 返回 HTTP {}: {}", kRolesPath, response->status,
                                     response->body));
}

// Sets the roles under the server's lock and records them. Without `unless_set_since` the request
// is always sent once the lock is held. A cancel while waiting for the lock returns before the
// record is touched, so roles remembered earlier stay valid.
std::expected<void, std::string> set_chat_roles_for_pair(
    const BatchChatConfig& config, std::string_view source_lang, std::string_view target_lang,
    const Cancel& cancel, std::optional<Clock::time_point> unless_set_since) {
  const auto server = server_state_for(config.base_url);
  std::unique_lock<std::timed_mutex> lock;
  if (!lock_exchange(*server, lock, cancel)) return std::unexpected(std::string(kCancelled));
  // Spares a second request when another thread did the same work during the wait. With
  // `unless_set_since` at second 10, the same pair sent at second 12 is accepted as it is, while
  // one sent at second 8 is sent again.
  if (unless_set_since && holds_pair(*server, source_lang, target_lang) &&
      server->set_at >= *unless_set_since) {
    return {};
  }
  return set_roles_locked(*server, config, source_lang, target_lang, cancel);
}

// Returns exactly `expected` translations in index order, or an error; there is no partial result.
// `label` must be the assistant role's label, since it is used to cut any text the model put
// before its answer.
std::expected<std::vector<std::string>, std::string> parse_translations(std::string_view body,
                                                                        std::size_t expected,
                                                                        std::string_view label) {
  static constexpr std::string_view kResponseKeys[] = {"choices"};
  static constexpr std::string_view kChoiceKeys[] = {"index", "message"};
  static constexpr std::string_view kMessageKeys[] = {"content"};

  struct Choice {
    std::uint64_t index;
    std::string content;
  };
  auto read = [&]() -> std::expected<std::vector<Choice>, std::string> {
    auto tree = sj::parse(body);
    if (!tree) return std::unexpected(tree.error());
    const auto source = sj::text_source(body);
    sj::Value storage;
    auto response = wire::open_record(*tree, "BatchChatResponse", kResponseKeys, 1, source, storage);
    if (!response) return std::unexpected(response.error());
    const sj::Value* list = response->find(0);
    if (list == nullptr) return std::unexpected(response->missing(0));
    if (!list->is_array()) {
      return std::unexpected(source.fail(
          *list, fmt::format("invalid type: {}, expected a sequence", sj::describe(*list))));
    }
    std::vector<Choice> choices;
    // All choices are read before any is filtered, so a malformed choice fails the batch even if
    // its index would have been ignored below.
    for (const auto& element : list->elements) {
      sj::Value choice_storage;
      auto choice = wire::open_record(element, "BatchChatChoice", kChoiceKeys, 2, source,
                                      choice_storage);
      if (!choice) return std::unexpected(choice.error());
      auto index = choice->u64(0);
      if (!index) return std::unexpected(index.error());
      const sj::Value* message = choice->find(1);
      if (message == nullptr) return std::unexpected(choice->missing(1));
      sj::Value message_storage;
      auto message_reader = wire::open_record(*message, "BatchChatMessage", kMessageKeys, 1,
                                              source, message_storage);
      if (!message_reader) return std::unexpected(message_reader.error());
      auto content = message_reader->string(0);
      if (!content) return std::unexpected(content.error());
      choices.push_back({*index, std::move(*content)});
    }
    return choices;
  }();
  if (!read) return std::unexpected(fmt::format("JSON parse failed: {}", read.error()));

  // With the label "English", the content "Bonjour\nEnglish: Hello" is cut after the first marker
  // and trimmed to "Hello". The leading newline is part of the marker, so a label at the very
  // start of the content is not removed.
  const std::string marker = fmt::format("\n{}:", label);
  std::vector<std::optional<std::string>> slots(expected);
  for (const auto& choice : *read) {
    // Also keeps the slot access below in range. With two texts expected, a choice with index 2 is
    // skipped before its content is examined, so it cannot fail the batch by being empty.
    if (choice.index >= expected) continue;
    std::string_view content = choice.content;
    if (const auto at = content.find(marker); at != std::string_view::npos) {
      content = content.substr(at + marker.size());
    }
    content = text::trim(content);
    // Tested after cutting and trimming, so an answer with nothing but whitespace behind the
    // marker is refused too.
    if (content.empty()) {
      return std::unexpected(fmt::format("choice {} returned empty content", choice.index));
    }
    // If an index appears twice, the later choice replaces the earlier one.
    slots[choice.index] = std::string(content);
  }
  std::vector<std::string> out;
  out.reserve(expected);
  for (std::size_t i = 0; i < expected; ++i) {
    // Stops at the first gap: with three expected and only indexes 2 and 0 answered, the error
    // names index 1.
    if (!slots[i]) return std::unexpected(fmt::format("missing translation for choice index {}", i));
    out.push_back(std::move(*slots[i]));
  }
  return out;
}

// Runs one batch and relies on the server already holding the right roles; it neither sends nor
// checks them. `target_lang` only selects the answer marker and labels the debug record. Callers
// that need the roles guaranteed use `translate_batch_for_pair`.
ProviderTranslateResult translate_batch(const BatchChatConfig& config,
                                        const std::vector<std::string>& texts,
                                        std::string_view /*source_lang*/,
                                        std::string_view target_lang, const Cancel& cancel,
                                        std::string_view context) {
  const auto start = Clock::now();
  // Comes before the cancel check, so an empty batch gives the empty result even when the flag is
  // set.
  if (texts.empty()) return empty_batch_result();
  const std::string_view label = role_label_for_lang(target_lang);
  if (cancel && cancel->is_cancelled()) return error_result(start, std::string(kCancelled));

  std::vector<std::string> cleaned;
  cleaned.reserve(texts.size());
  nlohmann::ordered_json conversations = nlohmann::ordered_json::array();
  // Conversation i carries text i, and `parse_translations` relies on the server numbering its
  // choices the same way. The cleaned texts are also kept for the debug record, which therefore
  // shows what was sent rather than the raw input.
  for (const auto& t : texts) {
    cleaned.push_back(vesk_providers::vesk_text_cleaning::clean_text_for_vesk(t));
    conversations.push_back(
        {{"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", cleaned.back()}}})}});
  }
  nlohmann::ordered_json body = {{"conversations", std::move(conversations)},
                                 {"max_tokens", kMaxTokens}};
  const std::string url = join_url(config.base_url, kBatchChatPath);
  auto response = send_and_read(
      json_post(config, url,
                body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)),
      cancel);
  if (!response) {
    auto& [status, message] = response.error();
    // A status means that an answer had begun but its body could not be read, so the raw body is
    // left empty. Failures in this block write no debug record.
    if (status) return error_result_with_status(*status, start, "", std::move(message));
    return error_result(start, std::move(message));
  }
  const std::uint16_t status = response->status;
  const std::string& raw = response->body;
  if (!is_success(status)) {
    log_mobile_vesk_io(context, url, target_lang, status, false, "HTTP error", cleaned, {}, raw);
    return error_result_with_status(status, start, raw,
                                    fmt::format("/v1/batch/chat 返回 HTTP {}。", status));
  }
  auto parsed = parse_translations(raw, texts.size(), label);
  if (!parsed) {
    log_mobile_vesk_io(context, url, target_lang, status, false, parsed.error(), cleaned, {}, raw);
    // The result carries the server's 2xx status although the batch failed, so callers must test
    // `ok` and not the status.
    return error_result_with_status(
        status, start, raw, fmt::format("VESK /v1/batch/chat 响应格式不可用: {}", parsed.error()));
  }
  // Has to run before the translations are moved into the result below, since it copies them.
  log_mobile_vesk_io(context, url, target_lang, status, true, std::nullopt, cleaned, *parsed, raw);
  ProviderTranslateResult result;
  result.ok = true;
  result.status_code = status;
  result.translations = std::move(*parsed);
  result.message = fmt::format("VESK /v1/batch/chat 已翻译 {} 条。", texts.size());
  result.latency_ms = elapsed_ms(start);
  return result;
}

// Takes no lock, so it does not wait for running exchanges or interrupt them. Each server's stored
// generation simply stops matching, and the next `holds_pair` check for it fails.
void forget_server_roles() { ++g_roles_generation; }

// Failures come back on two levels: the error side means the batch was not attempted, because of a
// cancel while waiting for the lock or a failed roles request. Once the batch step has run, its
// failure is a normal value with `ok` false.
std::expected<ProviderTranslateResult, std::string> translate_batch_for_pair(
    const BatchChatConfig& config, const std::vector<std::string>& texts,
    std::string_view source_lang, std::string_view target_lang, const Cancel& cancel,
    std::string_view context, Roles roles) {
  if (texts.empty()) return empty_batch_result();
  const auto server = server_state_for(config.base_url);
  // Held until the function returns. Releasing it between the roles and the batch would let
  // another thread switch the server to a different pair, and the batch would then be answered
  // under the wrong roles.
  std::unique_lock<std::timed_mutex> lock;
  if (!lock_exchange(*server, lock, cancel)) return std::unexpected(std::string(kCancelled));
  // `Roles::Send` forces the request; otherwise it is sent only when this process does not know
  // the server to hold the pair.
  if (roles == Roles::Send || !holds_pair(*server, source_lang, target_lang)) {
    if (auto set = set_roles_locked(*server, config, source_lang, target_lang, cancel); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  auto result = translate_batch(config, texts, source_lang, target_lang, cancel, context);
  // Applies to every failed batch, including one cancelled before its request went out, so the
  // next pair call on this server sends the roles again. The exchange lock is still held here.
  if (!result.ok) server->roles.reset();
  return result;
}

// Folds both failure levels of `translate_batch_for_pair` into one result. A success keeps the
// latency measured inside `translate_batch`, which leaves out the lock wait and the roles request.
// With no cancel flag, the probe waits for a busy server until its lock is free.
ProviderTranslateResult probe(const BatchChatConfig& config, std::string_view source_lang,
                              std::string_view target_lang) {
  const auto start = Clock::now();
  const std::vector<std::string> texts(std::begin(kProbeTexts), std::end(kProbeTexts));
  auto result =
      translate_batch_for_pair(config, texts, source_lang, target_lang, std::nullopt, "mobile-probe");
  if (!result) return error_result(start, std::move(result.error()));
  if (result->ok) result->message = "VESK 本地 /v1/batch/chat 探测成功。";
  return std::move(*result);
}

// Groups indexes greedily in input order, so each batch is a run of consecutive indexes. The size
// allowed for a batch depends on its longest member: with a cap of 8 it is 8 up to a measure of
// 800, 4 up to 1600, 3 up to 2500 and 1 above that. Empty input gives no batches.
std::vector<std::vector<std::size_t>> plan_batch_indices(const std::vector<std::size_t>& measures,
                                                         std::size_t cap) {
  const std::size_t safe_cap = std::max<std::size_t>(cap, 1);
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> current;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    // Includes the candidate, so the limit is the one the batch would have with this text added.
    const std::size_t n = std::max(longest, measures[i]);
    std::size_t limit = 1;
    if (n <= 800) {
      limit = cap;
    } else if (n <= 1600) {
      // Half the cap, rounded up: 7 gives 7 - 3 = 4. The next tier is a third, also rounded up: (7
      // + 2) / 3 = 3.
      limit = cap - cap / 2;
    } else if (n <= 2500) {
      limit = (cap + 2) / 3;
    }
    // The lower bound of 1 makes a cap of 0 behave like 1, so every text still gets a place.
    limit = std::min(std::max<std::size_t>(limit, 1), safe_cap);
    // With a cap of 4 and measures 100, 100, 100, 2000, the last text lowers the limit to 2. The
    // open batch already has three members, so it is closed as {0, 1, 2} and the long text starts
    // a new one.
    if (current.size() >= limit) {
      batches.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it is cleared before reuse. `longest`
      // restarts with it, so a long text does not shrink later batches.
      current.clear();
      longest = 0;
    }
    current.push_back(i);
    longest = std::max(longest, measures[i]);
  }
  // The last batch is still open when the loop ends.
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

}  // namespace vesk_providers::mobile_batch_chat
