#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

// The error of every PDF operation a user's action reaches (page counting, the
// import check, page images, page windows). Each kind has one fixed sentence;
// five kinds carry the cause as a detail text shown after it unchanged.
namespace kestrin_pdf {

class PdfError {
 public:
  enum class Kind {
    Read,
    Parse,
    Encrypted,
    NoExtractableText,
    LimitExceeded,
    RuntimeNotReady,
    GenerationFailed,
    Cancelled,
  };

  static PdfError read(std::string detail) { return {Kind::Read, std::move(detail)}; }
  static PdfError parse(std::string detail) { return {Kind::Parse, std::move(detail)}; }
  static PdfError encrypted() { return {Kind::Encrypted, {}}; }
  static PdfError no_extractable_text() { return {Kind::NoExtractableText, {}}; }
  static PdfError limit_exceeded(std::string detail) {
    return {Kind::LimitExceeded, std::move(detail)};
  }
  static PdfError runtime_not_ready(std::string detail) {
    return {Kind::RuntimeNotReady, std::move(detail)};
  }
  // Not ready because the layout pack is missing or out of date: `code` says
  // which, for the callers that offer the install.
  static PdfError runtime_not_ready(std::string detail, kestrin_common::ErrorCode code) {
    PdfError error{Kind::RuntimeNotReady, std::move(detail)};
    error.code_ = code;
    return error;
  }
  static PdfError generation_failed(std::string detail) {
    return {Kind::GenerationFailed, std::move(detail)};
  }
  static PdfError cancelled() { return {Kind::Cancelled, {}}; }

  Kind kind() const { return kind_; }
  // The cause; empty for the three kinds without one.
  const std::string& detail() const { return detail_; }

  // The pages a page-window request was working on when it ran past the layout
  // worker's time budget or memory limit (LimitExceeded only; empty otherwise).
  const std::vector<std::uint32_t>& over_budget_pages() const { return over_budget_pages_; }
  PdfError with_over_budget_pages(std::vector<std::uint32_t> pages) && {
    over_budget_pages_ = std::move(pages);
    return std::move(*this);
  }

  // A page window whose layout worker process died under it or could not be
  // started (GenerationFailed only): the window may be run again on a new
  // worker.
  bool worker_lost() const { return worker_lost_; }
  PdfError with_worker_lost() && {
    worker_lost_ = true;
    return std::move(*this);
  }

  // The sentence shown to the user. Never fails.
  std::string user_message() const;
  // What happened, for callers and the interface to decide by.
  kestrin_common::ErrorCode code() const;
  // The sentence with its code.
  kestrin_common::Error error() const { return {code(), user_message()}; }

  bool operator==(const PdfError&) const = default;

 private:
  PdfError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::vector<std::uint32_t> over_budget_pages_;
  bool worker_lost_ = false;
  std::optional<kestrin_common::ErrorCode> code_;
};

}  // namespace kestrin_pdf
