#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/http_client.h"
#include "vesk_providers/provider_result.h"

// Client of the batch-chat protocol (provider id "vesk-mobile-batch-chat"),
// spoken by the managed MLX model server:
//   GET  /v1/batch/supported_batch_sizes  which batch sizes the server accepts
//   POST /v1/chat/roles                   name the two chat roles after the languages
//   POST /v1/batch/chat                   one conversation per text, in one request
// The server builds the prompt from the roles, so a conversation carries only
// the cleaned source text. Requests never go through a proxy. Every function
// may be called from any thread and blocks the caller until its exchange ends.
namespace vesk_providers::mobile_batch_chat {

namespace http = kestrin_common::http;

inline constexpr std::string_view kProviderId = "vesk-mobile-batch-chat";
inline constexpr std::string_view kSupportedBatchSizesPath = "/v1/batch/supported_batch_sizes";
inline constexpr std::string_view kRolesPath = "/v1/chat/roles";
inline constexpr std::string_view kBatchChatPath = "/v1/batch/chat";
inline constexpr std::uint32_t kMaxTokens = 1024;

struct BatchChatConfig {
  std::string base_url;         // with its scheme, as the caller gives it
  std::uint64_t timeout_ms = 0;  // total time-out of each roles and translation request
};

using Cancel = http::Cancel;

// Base and path joined by one "/" (see http::join_url).
using http::join_url;

// The English name of a language code (same table as the prompts; unknown
// codes are "English").
std::string_view role_label_for_lang(std::string_view code);

// GET /v1/batch/supported_batch_sizes with a fixed 8 s time-out; never watches
// a cancel flag. Fails with the client's messages, or when the list is empty.
std::expected<std::vector<std::uint32_t>, std::string> query_supported_batch_sizes(
    const BatchChatConfig& config);

// POST /v1/chat/roles with the two role names.
std::expected<void, std::string> set_chat_roles(const BatchChatConfig& config,
                                                std::string_view user_role,
                                                std::string_view assistant_role,
                                                const Cancel& cancel);

// Roles named after the source (user) and target (assistant) language, set
// under the server's exchange lock (see `translate_batch_for_pair`); the
// server is then known to hold them until an exchange with it fails. While
// waiting for the lock the cancel flag is looked at every 50 ms; a set flag
// gives "VESK 翻译请求已取消。".
//
// The roles are state of the whole server: between this call and a batch, any
// other caller may set another pair. Callers that go on to send a batch use
// `translate_batch_for_pair`, which holds the server's exchange lock across
// both requests.
//
// With `unless_set_since`, nothing is sent when this process gave the server
// this very pair at or after that moment and the server is still known to
// hold it (see Roles::SendUnlessHeld): the page windows of one PDF run each
// set the roles before their batches, and only the first of them needs to
// talk to the server; roles from before the run are sent again, since a
// server this process does not manage may have been restarted in between.
std::expected<void, std::string> set_chat_roles_for_pair(
    const BatchChatConfig& config, std::string_view source_lang, std::string_view target_lang,
    const Cancel& cancel, std::optional<Clock::time_point> unless_set_since = std::nullopt);

// POST /v1/batch/chat with the cleaned texts as one batch; writes the
// input/output debug record. `context` names the caller in that record.
// Only the target language enters this call (as the answer label); the source
// language reaches the server through the roles.
ProviderTranslateResult translate_batch(const BatchChatConfig& config,
                                        const std::vector<std::string>& texts,
                                        std::string_view source_lang,
                                        std::string_view target_lang, const Cancel& cancel,
                                        std::string_view context);

// Whether a batch sends the roles first.
enum class Roles {
  // Always: the caller starts something new (a probe, a text command).
  Send,
  // Only when the server is not known to hold this pair: this process last
  // gave it another pair, or an exchange with it has failed since (a failed or
  // cut-short request, a time-out, a cancel: the server may have lost them, or
  // been restarted). A run that set its roles at its start sends its batches so.
  SendUnlessHeld,
};

// Makes the roles of every server unknown, so that the next batch to each
// sends them first. Called when a model server is started: a new server
// process holds none of the roles this process gave the one before it.
void forget_server_roles();

// One roles-plus-batch exchange with one server, done under that server's
// exchange lock (one lock per base URL, without its trailing "/"s), so that no
// probe, text command or run for another language pair can set other roles
// between the two requests. Every caller that sets roles for a batch goes
// through here. A batch that does not end ok makes the server's roles unknown
// again.
//
// Fails with the roles message when the roles could not be set (the batch is
// then not sent); otherwise answers the batch's result. While waiting for the
// lock the cancel flag is looked at every 50 ms; a set flag gives the cancel
// message "VESK 翻译请求已取消。" as a roles failure. An empty batch sets no
// roles and answers the empty-batch result at once.
std::expected<ProviderTranslateResult, std::string> translate_batch_for_pair(
    const BatchChatConfig& config, const std::vector<std::string>& texts,
    std::string_view source_lang, std::string_view target_lang, const Cancel& cancel,
    std::string_view context, Roles roles = Roles::Send);

// The probe: roles and the two probe texts through `translate_batch_for_pair`
// with the context "mobile-probe"; a roles failure answers not ok with the
// roles message, no status and the time since the start.
ProviderTranslateResult probe(const BatchChatConfig& config, std::string_view source_lang,
                              std::string_view target_lang);

// Reads a /v1/batch/chat answer: one translation per input index, taken after
// the first "\n{label}:" of the content when it holds one, trimmed.
std::expected<std::vector<std::string>, std::string> parse_translations(std::string_view body,
                                                                        std::size_t expected,
                                                                        std::string_view label);

// Character-aware batch planning over the measures (Unicode scalar values of
// the stored source text) of the selected segments: a batch may hold `cap`
// segments while its longest member has at most 800 characters, half the cap
// (rounded up) up to 1600, a third up to 2500 and one segment beyond. The
// limit is checked when a segment is added, that segment included. A cap of 0
// behaves as 1. Returns the batches as index lists.
std::vector<std::vector<std::size_t>> plan_batch_indices(const std::vector<std::size_t>& measures,
                                                         std::size_t cap);

// The same over any list of items (segments or pointers to them), with
// `source_text_of(item)` giving the stored source text.
template <class Item, class SourceTextOf>
std::vector<std::vector<Item>> plan_batches(const std::vector<Item>& items, std::size_t cap,
                                            SourceTextOf source_text_of) {
  std::vector<std::size_t> measures;
  measures.reserve(items.size());
  for (const auto& item : items) {
    measures.push_back(kestrin_common::text::scalar_count(source_text_of(item)));
  }
  std::vector<std::vector<Item>> batches;
  for (const auto& indices : plan_batch_indices(measures, cap)) {
    auto& batch = batches.emplace_back();
    batch.reserve(indices.size());
    for (std::size_t i : indices) batch.push_back(items[i]);
  }
  return batches;
}

}  // namespace vesk_providers::mobile_batch_chat
