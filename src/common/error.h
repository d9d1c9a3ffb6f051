#pragma once

#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/record_fields.h"

// A failure as a value: what happened (a code from one declared list) and the
// user's message. Callers and the interface decide by the code, never by the
// message's wording, so a message can be reworded without changing behaviour.
//
// A plain message converts to an Error with the default code `Internal`, so a
// function that returns `std::expected<T, std::string>` can hand its failure
// on unchanged where no caller needs to tell it apart.
namespace kestrin_common {

enum class ErrorCode {
  // No kind of its own: a failure nothing tells apart.
  Internal,
  // The user or the application stopped the work.
  Cancelled,
  // Every worker is taken, or the resource is held by other work.
  Busy,
  // The job, file, run or entry named does not exist.
  NotFound,
  // A size, count or length is over what the application accepts.
  LimitExceeded,
  // The PDF layout pack is not installed.
  PackMissing,
  // The PDF layout pack is installed but does not match this build.
  PackNeedsUpdate,
  // The local model runtime is not installed, stopped or not running yet.
  RuntimeNotReady,
  // The local model server did not answer within its start time.
  StartTimedOut,
  // The local model server did not start (it exited, or could not be run).
  StartFailed,
  // The graphics device the local model needs is missing or failed.
  GpuUnavailable,
  // A secret the request needs is not set.
  CredentialsMissing,
  // A connection to this machine's loopback address was refused or blocked.
  LoopbackBlocked,
  // An argument or a value the user gave is not acceptable.
  InvalidInput,
  // The data changed since it was read (a stale revision).
  Conflict,
};

constexpr auto enum_words(std::type_identity<ErrorCode>) {
  return record_fields::words<ErrorCode>({
      {ErrorCode::Internal, "internal"},
      {ErrorCode::Cancelled, "cancelled"},
      {ErrorCode::Busy, "busy"},
      {ErrorCode::NotFound, "not-found"},
      {ErrorCode::LimitExceeded, "limit-exceeded"},
      {ErrorCode::PackMissing, "pack-missing"},
      {ErrorCode::PackNeedsUpdate, "pack-needs-update"},
      {ErrorCode::RuntimeNotReady, "runtime-not-ready"},
      {ErrorCode::StartTimedOut, "start-timed-out"},
      {ErrorCode::StartFailed, "start-failed"},
      {ErrorCode::GpuUnavailable, "gpu-unavailable"},
      {ErrorCode::CredentialsMissing, "credentials-missing"},
      {ErrorCode::LoopbackBlocked, "loopback-blocked"},
      {ErrorCode::InvalidInput, "invalid-input"},
      {ErrorCode::Conflict, "conflict"},
  });
}

// Named on the interface's side; the bindings declare the type from the words.
constexpr std::string_view typescript_type(std::type_identity<ErrorCode>) {
  return "ErrorCode";
}

// The word of a code, as the bridge answers it and the interface reads it.
constexpr std::string_view code_word(ErrorCode code) {
  return record_fields::word_of(code);
}

struct Error {
  ErrorCode code = ErrorCode::Internal;
  std::string message;

  Error() = default;
  Error(ErrorCode kind, std::string text) : code(kind), message(std::move(text)) {}
  // A message without a kind of its own.
  Error(std::string text) : message(std::move(text)) {}  // NOLINT: implicit on purpose
  Error(const char* text) : message(text) {}             // NOLINT: implicit on purpose

  friend bool operator==(const Error&, const Error&) = default;
  // A comparison with bare text would turn the text into an error of the
  // default code and compare the codes too: compare `message` instead.
  friend bool operator==(const Error&, const char*) = delete;
  friend bool operator==(const Error&, const std::string&) = delete;
};

// "not-found: 项目不存在。", for test failure output and diagnostics.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << code_word(error.code) << ": " << error.message;
}

// `return fail(ErrorCode::NotFound, message);` in a function returning
// std::expected<T, Error>.
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

// The message alone, for a caller whose own failures are plain messages.
template <class T>
std::expected<T, std::string> message_only(std::expected<T, Error>&& result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kestrin_common
