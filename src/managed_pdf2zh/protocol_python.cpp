#include "managed_pdf2zh/protocol_python.h"

#include <fmt/core.h>

#include <cctype>
#include <map>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "managed_pdf2zh/protocol.h"

namespace managed_pdf2zh::protocol {

namespace {

// "preparedRunId" -> "prepared_run_id"; "PdfPageResult" -> "pdf_page_result".
std::string snake_case(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string py_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How a member's type reads in the module's comments.
template <class M>
std::string type_text() {
  if constexpr (IsOptional<M>::value) {
    return type_text<typename M::value_type>();
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<M>) {
    return "integer";
  } else if constexpr (kestrin_common::strict_json::IsVector<M>::value) {
    return "list of " + type_text<typename M::value_type>();
  } else if constexpr (std::is_same_v<M, std::unordered_map<std::string, std::string>>) {
    return "object of strings";
  } else if constexpr (std::is_same_v<M, nlohmann::json>) {
    return "any JSON value";
  } else {
    return std::string(kestrin_common::strict_json::kRecordTable<M>.name());
  }
}

// A fallback as a Python literal; "" when it is not a constant the module can
// carry (a function that makes one).
template <class V>
std::string python_literal(const V& value) {
  if constexpr (std::is_same_v<V, const char*>) {
    return py_string(value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else {
    return {};
  }
}

// One member of a table, as the module needs it.
struct Member {
  std::string key;
  std::string name;  // the Python name
  std::string type;
  bool required = false;
  bool null_reads_default = false;
  std::string fallback;  // a Python literal, or "" for none
};

template <class Table>
std::vector<Member> members_of(const Table& table) {
  std::vector<Member> out;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(field)>;
              using M =
                  std::remove_cvref_t<decltype(std::declval<typename F::Record&>().*field.member)>;
              using Policy = typename F::PolicyType;
              Member m;
              m.key = std::string(field.key);
              m.name = snake_case(field.key);
              m.type = type_text<M>();
              m.required = std::is_same_v<Policy, rf::Required>;
              if constexpr (rf::IsOrDefault<Policy>::value) {
                m.fallback = python_literal(field.policy.fallback);
              } else if constexpr (rf::IsNullOrDefault<Policy>::value) {
                m.fallback = python_literal(field.policy.fallback);
                m.null_reads_default = true;
              }
              out.push_back(std::move(m));
            }(),
            ...);
      },
      table.fields());
  return out;
}

std::string member_doc(const Member& m) {
  std::string text = fmt::format("\"{}\": {}", m.key, m.type);
  if (m.required) return text + ", required";
  if (!m.fallback.empty()) return text + ", " + m.fallback + " when missing";
  return text + ", optional";
}

// A class that reads an object received by its members.
std::string view_class(std::string_view class_name, std::string_view base,
                       std::string_view constant, std::string_view word,
                       const std::vector<Member>& members) {
  std::string out = fmt::format("\n\nclass {}({}):\n", class_name, base);
  out += "    __slots__ = ()\n";
  if (!constant.empty()) out += fmt::format("    {} = {}\n", constant, py_string(word));
  out += "    KEYS = {";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ", ";
    out += py_string(members[i].name) + ": " + py_string(members[i].key);
  }
  out += "}\n";
  for (const auto& m : members) {
    out += fmt::format("\n    @property\n    def {}(self):\n        \"\"\"{}.\"\"\"\n", m.name,
                       member_doc(m));
    if (m.required) {
      out += fmt::format("        return self.raw[{}]\n", py_string(m.key));
    } else if (m.null_reads_default) {
      out += fmt::format("        value = self.raw.get({})\n", py_string(m.key));
      out += fmt::format("        return {} if value is None else value\n", m.fallback);
    } else if (!m.fallback.empty()) {
      out += fmt::format("        return self.raw.get({}, {})\n", py_string(m.key), m.fallback);
    } else {
      out += fmt::format("        return self.raw.get({})\n", py_string(m.key));
    }
  }
  return out;
}

// A function that builds an object to send, with the keys in table order.
// `head` is the Python expression of the object's first keys.
std::string builder(std::string_view function, std::string_view lead, std::string_view head,
                    std::string_view doc, const std::vector<Member>& members) {
  std::vector<std::string> params;
  if (!lead.empty()) params.emplace_back(lead);
  if (!members.empty()) params.emplace_back("*");
  for (const auto& m : members) {
    if (m.required) params.push_back(m.name);
  }
  for (const auto& m : members) {
    if (!m.required) params.push_back(m.name + "=_ABSENT");
  }
  std::string signature;
  for (const auto& p : params) {
    if (!signature.empty()) signature += ", ";
    signature += p;
  }
  std::string out = fmt::format("\n\ndef {}({}):\n    \"\"\"{}", function, signature, doc);
  for (const auto& m : members) out += "\n    " + member_doc(m) + ".";
  if (!members.empty()) out += "\n    ";
  out += "\"\"\"\n";
  if (members.empty()) return out + fmt::format("    return {}\n", head);
  out += fmt::format("    return _build({}, (\n", head);
  for (const auto& m : members) out += fmt::format("        ({}, {}),\n", py_string(m.key), m.name);
  return out + "    ))\n";
}

template <class... R>
void requests(std::string& out, TypeList<R...>) {
  (
      [&] {
        const auto& table = kestrin_common::strict_json::kRecordTable<R>;
        out += view_class(table.name(), "Request", "CMD", R::kCmd, members_of(table));
      }(),
      ...);
  out += "\n\nREQUESTS = {cls.CMD: cls for cls in (";
  std::string names;
  ((names +=
    (names.empty() ? "" : ", ") + std::string(kestrin_common::strict_json::kRecordTable<R>.name())),
   ...);
  out += names + ")}\n";
}

template <class... E>
void events(std::string& out, TypeList<E...>) {
  (
      [&] {
        const auto& table = kestrin_common::strict_json::kRecordTable<E>;
        out += builder(snake_case(E::kEvent) + "_event", "request_id=_ABSENT",
                       fmt::format("_head(request_id, {})", py_string(E::kEvent)),
                       fmt::format("The event {}; `request_id` for an answer to a request.",
                                   py_string(E::kEvent)),
                       members_of(table));
      }(),
      ...);
}

template <class... R>
void records(std::string& out, TypeList<R...>) {
  (
      [&] {
        const auto& table = kestrin_common::strict_json::kRecordTable<R>;
        const auto members = members_of(table);
        out += view_class(table.name(), "Record", {}, {}, members);
        out += builder(snake_case(table.name()), {}, "{}",
                       fmt::format("A {} object.", table.name()), members);
      }(),
      ...);
}

constexpr std::string_view kPreamble = R"PY(# -*- coding: utf-8 -*-
# Written by kestrin_worker_protocol from the layout worker's message
# declarations (src/managed_pdf2zh/protocol.h); do not edit. Rewrite it with
#   cmake --build --preset default --target update_worker_protocol
# Its length follows the declarations: a class or a builder for each declared
# message and record. It stays one module because the worker and the pack's
# engine, units and writer all import the messages as pdf2zh.kestrin_protocol,
# and it is compared whole with what the declarations print.
"""The layout worker's JSON-lines messages, as the application declares them.

A request arrives as an object with "id", "cmd" and its members; its class reads
the members by name (a required one raises KeyError when missing, any other
reads as None or its default). Events and the records inside them are built by
the functions below: keys come in the declared order, a member not given is
left out, and None is written as null.
"""

_ABSENT = object()


def _head(request_id, event):
    if request_id is _ABSENT:
        return {"event": event}
    return {"id": request_id, "event": event}


def _build(head, members):
    message = dict(head)
    for key, value in members:
        if value is not _ABSENT:
            message[key] = value
    return message


class Message(object):
    """An object received, read by its declared members."""

    __slots__ = ("raw",)
    KEYS = {}

    def __init__(self, raw):
        self.raw = raw

    def given(self, name):
        """Whether the object has the member `name` (null counts)."""
        return self.KEYS[name] in self.raw


class Request(Message):
    """A request; CMD is its "cmd"."""

    __slots__ = ()
    CMD = None


class Record(Message):
    """A record inside a message."""

    __slots__ = ()


def request_id(raw):
    """The "id" of a request object as text; "" when it has none."""
    value = raw.get("id")
    return "" if value is None else str(value)


def read_request(raw):
    """The request object as its class by "cmd", or None for an unknown "cmd"."""
    kind = REQUESTS.get(raw.get("cmd"))
    return kind(raw) if kind is not None else None


# ---------------------------------------------------------------------------
# Requests
)PY";

}  // namespace

std::string python_module() {
  std::string out(kPreamble);
  requests(out, Requests{});
  out += "\n\n# ---------------------------------------------------------------------------\n";
  out += "# Events\n";
  events(out, Events{});
  out += "\n\n# ---------------------------------------------------------------------------\n";
  out += "# Records\n";
  records(out, Records{});
  return out;
}

}  // namespace managed_pdf2zh::protocol
