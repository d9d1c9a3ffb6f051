#pragma once

#include <expected>
#include <utility>

// Early return for std::expected, the one propagation helper of the code base.
//
//   KESTRIN_TRY(auto document, store::read_document(dir));   // declares `document`
//   KESTRIN_TRY(summary.id, read_id(value));                 // assigns an existing target
//   KESTRIN_CHECK(store::write_index(root, index));          // std::expected<void, E>
//
// On failure the enclosing function returns std::unexpected with the error
// moved out, so the function's own error type must be constructible from it.
#define KESTRIN_TRY_CONCAT_INNER(a, b) a##b
#define KESTRIN_TRY_CONCAT(a, b) KESTRIN_TRY_CONCAT_INNER(a, b)

#define KESTRIN_TRY_IMPL(result, target, expression)                   \
  auto result = (expression);                                          \
  if (!result) return std::unexpected(std::move(result.error()));      \
  target = std::move(*result)

#define KESTRIN_TRY(target, expression) \
  KESTRIN_TRY_IMPL(KESTRIN_TRY_CONCAT(kestrin_try_, __LINE__), target, expression)

#define KESTRIN_CHECK(expression)                                                  \
  do {                                                                             \
    if (auto kestrin_check_ = (expression); !kestrin_check_) {                    \
      return std::unexpected(std::move(kestrin_check_.error()));                   \
    }                                                                              \
  } while (false)
