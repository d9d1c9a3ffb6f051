/*
 * Supplies the text defaults used by the record tables, the mapping between revision reasons and
 * their stored texts, and the compact JSON of a whole job, which is written through the tables in
 * the header.
 */
#include "store/model.h"

#include "common/record_fields.h"

namespace kestrin_store::model {

std::string default_source_kind() { return "file"; }
std::string default_file_translation_status() { return "untranslated"; }

// ---- TranslationRevisionReason -----------------------------------------------------------------------

std::expected<TranslationRevisionReason, std::string> TranslationRevisionReason::from_str(
    std::string_view text) {
  // These texts must stay the same as those in as_str, or a stored reason no longer reads back.
  if (text == "file-retranslation") return TranslationRevisionReason(FileRetranslation);
  if (text == "selection-retranslation") return TranslationRevisionReason(SelectionRetranslation);
  if (text == "language-change") return TranslationRevisionReason(LanguageChange);
  return std::unexpected(std::string("历史版本原因不支持。"));
}

std::string_view TranslationRevisionReason::as_str() const {
  switch (kind_) {
    case FileRetranslation: return "file-retranslation";
    case SelectionRetranslation: return "selection-retranslation";
    case LanguageChange: return "language-change";
  }
  return "file-retranslation";
}

// ---- Forms ----------------------------------------------------------------------------------

std::string to_command_json(const KestrinJobBundle& value) {
  sj::Writer writer(sj::Form::Compact);
  // An estimate to save regrowth while writing: ten segments reserve 1024 + 10 * 400 = 5024.
  writer.reserve(1024 + value.segments.size() * 400);
  sj::write_value(writer, value);
  return writer.take();
}

}  // namespace kestrin_store::model
