/*
 * Lets a record arrive as an object or as an array by rewriting the array as an object under the
 * declared keys, so that one reader serves both forms.
 */
#include "vesk_providers/wire_json.h"

#include <fmt/core.h>

namespace vesk_providers::wire {

std::expected<sj::ObjectReader, std::string> open_record(const sj::Value& value,
                                                         std::string_view name,
                                                         std::span<const std::string_view> keys,
                                                         std::size_t required,
                                                         const sj::Source& source,
                                                         sj::Value& storage) {
  const std::string expected = fmt::format("struct {}", name);
  if (!value.is_array()) return sj::ObjectReader::open(value, expected, keys, source);
  const std::size_t n = value.elements.size();
  // Trailing members may be left out down to this bound: with 3 keys and 2 required, 2 or 3
  // elements pass. The message still gives the full key count.
  if (n < required) {
    return std::unexpected(source.fail(
        value, fmt::format("invalid length {}, expected struct {} with {} element{}", n, name,
                           keys.size(), keys.size() == 1 ? "" : "s")));
  }
  if (n > keys.size()) {
    return std::unexpected(
        source.fail(value, fmt::format("invalid length {}, expected fewer elements in array", n)));
  }
  storage = sj::Value{};
  storage.kind = sj::Value::Kind::Object;
  storage.end = value.end;
  // Element i goes under keys[i], so a short array simply lacks its last keys. These names have no
  // place in the source text, hence kNoOffset.
  for (std::size_t i = 0; i < n; ++i) {
    storage.members.push_back(sj::Member{std::string(keys[i]), sj::kNoOffset, value.elements[i]});
  }
  return sj::ObjectReader::open(storage, expected, keys, source);
}

}  // namespace vesk_providers::wire
