#pragma once

#include <string_view>

#include "kestrin_jobs/formats/parse_result.h"

namespace kestrin_jobs::formats::txt {

// Plain text: paragraphs separated by blank lines, each one translatable
// "paragraph" block with ids "{id_prefix}-block-{n}". Never fails.
ParseResult parse_txt(std::string_view id_prefix, std::string_view text);

}  // namespace kestrin_jobs::formats::txt
