/*
 * Maps a JSON record, given as object or array, to one slot per key, then reads typed members from
 * the slots by key index. Fields::open has to succeed first; it fills the slots with pointers, and
 * a null slot means the member is missing. The getters return the value or an error text. The
 * value and the source are held by pointer, so both must outlive the reader.
 */
#include "vesk_api/record_fields.h"

#include <fmt/core.h>

namespace vesk_api::record_fields {

std::expected<Fields, std::string> Fields::open(const sj::Value& value, std::string_view record,
                                                std::span<const std::string_view> keys,
                                                std::size_t required_prefix,
                                                const sj::Source& source) {
  Fields fields;
  fields.keys_ = keys;
  fields.source_ = &source;
  fields.whole_ = &value;
  fields.found_.assign(keys.size(), nullptr);
  if (value.is_array()) {
    const std::size_t count = value.elements.size();
    // With five keys and a required prefix of 2, arrays of 2 to 5 elements pass, while 1 or 6
    // elements are refused.
    if (count < required_prefix) {
      return std::unexpected(source.fail(
          value, fmt::format("invalid length {}, expected struct {} with {} element{}", count,
                             record, required_prefix, required_prefix == 1 ? "" : "s")));
    }
    if (count > keys.size()) {
      return std::unexpected(source.fail(
          value, fmt::format("invalid length {}, expected fewer elements in array", count)));
    }
    // A shorter array leaves the trailing slots null from the assign above, so those members later
    // count as missing.
    for (std::size_t i = 0; i < count; ++i) fields.found_[i] = &value.elements[i];
    return fields;
  }
  auto reader = sj::ObjectReader::open(value, fmt::format("struct {}", record), keys, source);
  if (!reader) return std::unexpected(std::move(reader.error()));
  for (std::size_t i = 0; i < keys.size(); ++i) fields.found_[i] = reader->find(i);
  return fields;
}

std::string Fields::missing(std::size_t i) const {
  return source_->fail(*whole_, fmt::format("missing field `{}`", keys_[i]));
}

std::expected<std::string, std::string> Fields::string(std::size_t i) const {
  // Catches only a missing member; an explicit null has a slot and goes on to read_string.
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return sj::read_string(*found_[i], *source_);
}

std::expected<std::uint64_t, std::string> Fields::u64(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return sj::read_u64(*found_[i], *source_);
}

std::expected<std::vector<std::string>, std::string> Fields::strings(std::size_t i) const {
  if (found_[i] == nullptr) return std::unexpected(missing(i));
  return sj::read_value<std::vector<std::string>>(*found_[i], *source_);
}

std::expected<std::optional<std::string>, std::string> Fields::optional_string(
    std::size_t i) const {
  if (found_[i] == nullptr || found_[i]->is_null()) return std::optional<std::string>{};
  // A value that is present and not null must still read as a string; if it does not, the error is
  // returned, not an absent value.
  auto text = sj::read_string(*found_[i], *source_);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace vesk_api::record_fields
