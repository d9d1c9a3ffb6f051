// Feeds arbitrary bytes to the strict store reader as every kind of store file.
// Its one pass and its tree reader must give the same answer; a rejection must
// come with a message; an accepted file must write back in the
// file form and read again to the same record, and that second write must give
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/model.h"

namespace {

namespace sj = kestrin_common::strict_json;
using namespace kestrin_store::model;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "strict_json_fuzz: %s\n", what);
  std::abort();
}

template <class T>
void check(std::string_view text) {
  auto read = sj::read_text<T>(text);
  // The one pass accepts only what the tree reader accepts, as the same
  // record, and a refusal is the tree reader's, message and all.
  auto by_tree = sj::read_text_by_tree<T>(text);
  if (read.has_value() != by_tree.has_value()) fail("one pass and tree disagree");
  if (read && !(*read == *by_tree)) fail("one pass and tree read different records");
  if (!read && read.error() != by_tree.error()) fail("one pass and tree give different messages");
  if (auto scanned = sj::scan_text<T>(text); scanned && !(by_tree && *scanned == *by_tree)) {
    fail("the one pass accepted what the tree refuses");
  }
  if (!read) {
    if (read.error().empty()) fail("rejection without a message");
    return;
  }
  const std::string written = sj::write_text(*read, sj::Form::Pretty);
  auto again = sj::read_text<T>(written);
  if (!again) fail("written file does not read back");
  if (!(*again == *read)) fail("record changed by a round trip");
  // Revisions hold a hash map, whose written order may differ between maps.
  constexpr bool kOrdered = !std::is_same_v<T, std::vector<TranslationRevision>>;
  if (kOrdered && sj::write_text(*again, sj::Form::Pretty) != written) fail("bytes changed");
  auto compact = sj::read_text<T>(sj::write_text(*read, sj::Form::Compact));
  if (!compact || !(*compact == *read)) fail("compact form differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<KestrinJobIndex>(text);
  check<KestrinDocument>(text);
  check<std::vector<Segment>>(text);
  check<std::vector<KestrinTranslationFile>>(text);
  check<std::vector<TranslationSegment>>(text);
  check<std::vector<TranslationRevision>>(text);
  // Command arguments take the already parsed road.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    auto segments = sj::read_parsed<std::vector<TranslationSegment>>(parsed);
    if (!segments && segments.error().empty()) fail("argument rejection without a message");
  }
  return 0;
}
