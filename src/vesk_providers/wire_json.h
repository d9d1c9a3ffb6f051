#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/record_fields.h"
#include "common/strict_json.h"

// Reading of the model servers' answer records and of command request records
// on top of the strict JSON reader. Such a record may come as an object with
// its keys, or as an array of its members in declaration order; both forms are
// read through one ObjectReader.
namespace vesk_providers::wire {

namespace sj = kestrin_common::strict_json;

// Opens `value` as record `name` (e.g. "BatchChatChoice") with the member keys
// in declaration order. An array is taken as the members in that order:
// shorter than `required` elements fails with "invalid length {}, expected
// struct {} with {} elements", longer than `keys` with "invalid length {},
// expected fewer elements in array". `storage` keeps the object built from an
// array alive for the reader and must outlive it.
std::expected<sj::ObjectReader, std::string> open_record(const sj::Value& value,
                                                         std::string_view name,
                                                         std::span<const std::string_view> keys,
                                                         std::size_t required,
                                                         const sj::Source& source,
                                                         sj::Value& storage);

// Reads record `name` described by `fields` (a record_fields table) through
// open_record, which takes an array of at least `required` members too.
template <class R, class... F>
std::expected<R, std::string> read_fields(const sj::Value& value, const sj::Source& source,
                                          std::string_view name,
                                          const kestrin_common::record_fields::Table<R, F...>& fields,
                                          std::size_t required) {
  sj::Value storage;
  auto reader = open_record(value, name, fields.keys(), required, source, storage);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return fields.read_fields(*reader);
}

// Reads a command request (an object, or an array of all its members) as
// record `name` described by `fields`.
template <class R, class... F>
std::expected<R, std::string> read_request(const nlohmann::json& value, std::string_view name,
                                           const kestrin_common::record_fields::Table<R, F...>& fields) {
  return read_fields(sj::from_json(value), sj::Source{}, name, fields, fields.keys().size());
}

// Reads a command request by its record table (common/record_fields.h), as an
// object or as an array of all its members.
template <class T>
std::expected<T, std::string> read_request(const nlohmann::json& value) {
  const auto& fields = sj::kRecordTable<T>;
  return read_request(value, fields.name(), fields);
}

}  // namespace vesk_providers::wire
