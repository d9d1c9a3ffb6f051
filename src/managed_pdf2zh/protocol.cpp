#include "managed_pdf2zh/protocol.h"

namespace managed_pdf2zh::protocol {

namespace sj = kestrin_common::strict_json;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// What every event line carries besides its kind's keys.
struct Envelope {
  std::optional<std::string> id;
  std::string event;
};
constexpr auto record_table(std::type_identity<Envelope>) {
  return rf::table("WorkerEvent", rf::field("id", &Envelope::id),
                   rf::field("event", &Envelope::event));
}

// Reads the line's object against the table of every event kind: a declared
// key has one type whichever event carries it. The body becomes the kind the
// line names, or OtherEvent.
//
// The named kind is read first: a reader over a whole line may move strings
// out of the tree (Source::consumed_once), and the kinds read after it only
// check types, which a moved-from string still has.
template <class... E>
Result<EventBody> read_body(const sj::Value& value, const sj::Source& source,
                            const std::string& name, TypeList<E...>) {
  std::optional<EventBody> body;
  std::string error;
  auto read_kind = [&]<class K>(std::type_identity<K>) {
    auto read = sj::kRecordTable<K>.read(value, source);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    body.emplace(std::in_place_type<K>, std::move(*read));
    return true;
  };
  auto check_kind = [&]<class K>(std::type_identity<K>) {
    if (name == K::kEvent) return true;
    auto read = sj::kRecordTable<K>.read(value, source);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    return true;
  };
  const bool named_ok = ((name == E::kEvent ? read_kind(std::type_identity<E>{}) : true) && ...);
  if (!named_ok) return std::unexpected(std::move(error));
  if (!(check_kind(std::type_identity<E>{}) && ...)) return std::unexpected(std::move(error));
  if (!body) body.emplace(OtherEvent{name});
  return std::move(*body);
}

}  // namespace

Result<WorkerEvent> read_record(const sj::Value& value, const sj::Source& source,
                                std::type_identity<WorkerEvent>) {
  auto envelope = sj::kRecordTable<Envelope>.read(value, source);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto body = read_body(value, source, envelope->event, Events{});
  if (!body) return std::unexpected(std::move(body.error()));
  return WorkerEvent{std::move(envelope->id), std::move(*body)};
}

std::string_view WorkerEvent::name() const {
  return std::visit(
      [](const auto& e) -> std::string_view {
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, OtherEvent>) {
          return e.event;
        } else {
          return std::decay_t<decltype(e)>::kEvent;
        }
      },
      body);
}

std::expected<WorkerEvent, std::string> parse_worker_event(std::string_view line) {
  return sj::read_text<WorkerEvent>(line);
}

std::string request_line(const nlohmann::json& request) {
  // nlohmann::json keeps object members in a std::map, so keys come out in
  // ascending byte order.
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json prepare_timings_json(const PdfPrepareTimings& t) {
  return nlohmann::ordered_json::parse(sj::write_text(t, sj::Form::Compact));
}

}  // namespace managed_pdf2zh::protocol
