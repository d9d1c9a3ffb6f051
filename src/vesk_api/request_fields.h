#pragma once

#include <string_view>
#include <tuple>

#include "common/record_fields.h"

// The fields of the translation commands' requests, declared once for every
// model-server protocol, and each protocol's own fields beside them.
//
// Every request names the server's address, then the protocol's own connection
// fields (none for the chat protocols), then its timeout. A run names its target
// (run, job, translation file, segments) before them and its languages and batch
// size after; a text translation its languages and texts after; a probe what its
// protocol lets the caller choose. The key order is the order of a request's
// array form and of its type on the interface's side, so a protocol's fields go
// exactly where its requests have always had them.
//
// A request record's table is one of the three builders below, given its struct
// and its protocol's fields:
//
//   constexpr auto record_table(std::type_identity<SomeProbeRequest>) {
//     return request_fields::probe_table<SomeProbeRequest, request_fields::ChatFields>(
//         "SomeProbeRequest");
//   }
namespace vesk_api::request_fields {

namespace rf = kestrin_common::record_fields;

// The lightning batch-completions protocol: where on the server its batch
// endpoint is and its two secrets. Its probe sends fixed sentences in a fixed
// language pair, so the caller chooses nothing more.
struct LightningFields {
  template <class R>
  static constexpr auto connection() {
    return std::tuple(rf::field("endpoint", &R::endpoint),
                      rf::field("internalToken", &R::internal_token),
                      rf::field("bodyPassword", &R::body_password));
  }
  template <class R>
  static constexpr auto probe() {
    return std::tuple<>();
  }
};

// The chat protocols (batch chat, llama.cpp): the address is all they need, and
// their probe translates in the caller's language pair.
struct ChatFields {
  template <class R>
  static constexpr auto connection() {
    return std::tuple<>();
  }
  template <class R>
  static constexpr auto probe() {
    return std::tuple(rf::field("sourceLang", &R::source_lang),
                      rf::field("targetLang", &R::target_lang));
  }
};

// The record table named `name` of the fields in `parts`, in order.
template <class... Parts>
constexpr auto table_of(std::string_view name, Parts... parts) {
  return std::apply([name](auto... fields) { return rf::table(name, fields...); },
                    std::tuple_cat(parts...));
}

template <class R, class Own>
constexpr auto server_fields() {
  return std::tuple_cat(std::tuple(rf::field("baseUrl", &R::base_url)),
                        Own::template connection<R>(),
                        std::tuple(rf::field("timeoutMs", &R::timeout_ms)));
}

// A run: translates the chosen segments of one translation file.
template <class R, class Own>
constexpr auto run_table(std::string_view name) {
  return table_of(
      name,
      std::tuple(rf::field("runId", &R::run_id), rf::field("jobId", &R::job_id),
                 rf::field("translationFileId", &R::translation_file_id),
                 rf::field("sourceSegmentIds", &R::source_segment_ids)),
      server_fields<R, Own>(),
      std::tuple(rf::field("sourceLang", &R::source_lang), rf::field("targetLang", &R::target_lang),
                 rf::field("batchSize", &R::batch_size)));
}

// A probe: checks that the server answers usable translations.
template <class R, class Own>
constexpr auto probe_table(std::string_view name) {
  return table_of(name, server_fields<R, Own>(), Own::template probe<R>());
}

// A text translation: translates the given texts without a job or a run.
template <class R, class Own>
constexpr auto translate_table(std::string_view name) {
  return table_of(
      name, server_fields<R, Own>(),
      std::tuple(rf::field("sourceLang", &R::source_lang), rf::field("targetLang", &R::target_lang),
                 rf::field("sourceTexts", &R::source_texts)));
}

}  // namespace vesk_api::request_fields
