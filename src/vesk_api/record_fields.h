#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/strict_json.h"

// Reading of the translation engine's request and answer records, which may
// arrive either as a JSON object with their keys or as a JSON array of their
// values in key order. The object form follows the strict reader's rules
// (unknown keys skipped, a key given twice refused); the array form must hold
// at least the members up to the last one without a default, and no more
// than all of them.
namespace vesk_api::record_fields {

namespace sj = kestrin_common::strict_json;

class Fields {
 public:
  // `record` is the record's name as errors give it ("VeskChatCompletionChoice");
  // `required_prefix` the number of leading members an array must hold.
  // `keys` must outlive the reader.
  static std::expected<Fields, std::string> open(const sj::Value& value, std::string_view record,
                                                 std::span<const std::string_view> keys,
                                                 std::size_t required_prefix,
                                                 const sj::Source& source);

  // The member, or nullptr when it is missing.
  const sj::Value* find(std::size_t i) const { return found_[i]; }
  const sj::Source& source() const { return *source_; }

  // Required members: "missing field `{}`" when missing.
  std::expected<std::string, std::string> string(std::size_t i) const;
  std::expected<std::uint64_t, std::string> u64(std::size_t i) const;
  std::expected<std::vector<std::string>, std::string> strings(std::size_t i) const;
  // Optional members: missing or null are absent.
  std::expected<std::optional<std::string>, std::string> optional_string(std::size_t i) const;

  std::string missing(std::size_t i) const;

 private:
  Fields() = default;
  std::span<const std::string_view> keys_;
  const sj::Source* source_ = nullptr;
  const sj::Value* whole_ = nullptr;
  std::vector<const sj::Value*> found_;
};

}  // namespace vesk_api::record_fields
