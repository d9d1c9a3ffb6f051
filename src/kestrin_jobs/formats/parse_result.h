#pragma once

#include <vector>

#include "store/model.h"

namespace kestrin_jobs::formats {

// The blocks of a text in reading order and the segments of its translatable
// blocks in reading order.
struct ParseResult {
  std::vector<kestrin_store::model::KestrinBlock> blocks;
  std::vector<kestrin_store::model::Segment> segments;
};

}  // namespace kestrin_jobs::formats
