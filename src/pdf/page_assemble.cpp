#include "pdf/page_assemble.h"

#include <fmt/format.h>
#include <hb-subset.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <regex>
#include <set>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.h"
#include "common/sha256.h"
#include "common/thread_pool.h"
#include "managed_pdf2zh/layout.h"
#include "managed_pdf2zh/profile.h"
#include "pdf/page_artifacts.h"
#include "pdf/pdf_file_source.h"
#include "store/path.h"

namespace kestrin_pdf::page_assemble {

namespace {

// One page of the output: the file it comes from and its 1-based number there.
struct PlannedPage {
  fs::path file;
  std::uint32_t page_number;
};

struct ObjGenHash {
  std::size_t operator()(const QPDFObjGen& og) const {
    return std::hash<long long>()((static_cast<long long>(og.getObj()) << 16) ^ og.getGen());
  }
};
using ObjGenSet = std::unordered_set<QPDFObjGen, ObjGenHash>;

using pdf_file_source::PdfFileSource;

// A file loaded for reading; `source`, when given, receives what it is read
// through.
std::unique_ptr<QPDF> load(const fs::path& pdf, std::shared_ptr<PdfFileSource>* source = nullptr) {
  auto doc = std::make_unique<QPDF>();
  doc->setSuppressWarnings(true);
  auto file = std::make_shared<PdfFileSource>(pdf);
  doc->processInputSource(file);
  if (source != nullptr) *source = std::move(file);
  return doc;
}

// Keys of a catalog that point into the page trees, outlines or names of the
// inputs; the assembled catalog builds its own outline and names.
bool catalog_key_dropped(const std::string& key) {
  static const char* const kDropped[] = {
      "/Type",           "/Pages", "/Outlines",   "/PageMode",   "/AcroForm", "/Names",
      "/StructTreeRoot", "/Dests", "/OpenAction", "/PageLabels", "/Threads"};
  for (const char* dropped : kDropped) {
    if (key == dropped) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Destinations. Before pages are copied, every destination of an input that
// names a page by reference names it by its 0-based number instead (the form
// the layout engine's single-page artifacts already use, since they hold no
// other page). After the copy, numbers become references to the pages of the
// output. A page reference would otherwise be copied along with the page it
// names, or lost.
//
// An input's navigation is data like any other: a destination may lead back
// to itself, an outline may run for tens of thousands of items or loop, a
// name tree may nest as deep. Every walk here is a loop with a bound of its
// own, and nothing of the navigation is handed to the PDF library's copy
// whole: the library copies an object graph depth first, one call per object
// it takes along, so a long enough chain would take the stack. Each entry is
// copied on its own, after counting what it would take along.

using PageNumbers = std::map<QPDFObjGen, int>;

// Whether a copy of `value` into another document takes along at most `limit`
// indirect objects. Page objects and page tree nodes are counted as the copy
// treats them: they are never taken along.
bool copy_stays_within(QPDFObjectHandle value, std::size_t limit) {
  std::set<QPDFObjGen> taken;
  std::vector<QPDFObjectHandle> pending{value};
  while (!pending.empty()) {
    QPDFObjectHandle item = pending.back();
    pending.pop_back();
    if (item.isIndirect()) {
      if (item.isDictionary()) {
        QPDFObjectHandle type = item.getKey("/Type");
        if (type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages")) continue;
      }
      if (!taken.insert(item.getObjGen()).second) continue;
      if (taken.size() > limit) return false;
    }
    if (item.isArray()) {
      for (auto& child : item.aitems()) pending.push_back(child);
    } else if (item.isDictionary()) {
      for (auto& [key, child] : item.ditems()) pending.push_back(child);
    } else if (item.isStream()) {
      for (auto& [key, child] : item.getDict().ditems()) pending.push_back(child);
    }
  }
  return true;
}

// A copy in `out` of one value of the source's navigation, or nothing when it
// would take along more than kMaxObjectsPerNavigationEntry objects.
std::optional<QPDFObjectHandle> copy_navigation_value(QPDF& out, QPDF& source,
                                                      QPDFObjectHandle value) {
  if (!copy_stays_within(value, kMaxObjectsPerNavigationEntry)) return std::nullopt;
  QPDFObjectHandle holder = QPDFObjectHandle::newArray();
  holder.appendItem(value);
  return out.copyForeignObject(source.makeIndirectObject(holder)).getArrayItem(0);
}

// A destination is an array whose first item is the page, or a dictionary
// holding one under /D. The dictionary form nests once in practice; a few
// levels are followed, no more, so one that names itself ends here.
constexpr int kMaxDestinationNesting = 8;

enum class DestinationForm { Array, Other, Malformed };

struct ResolvedDestination {
  DestinationForm form;
  QPDFObjectHandle array;
};

ResolvedDestination resolve_destination(QPDFObjectHandle dest) {
  for (int level = 0; level <= kMaxDestinationNesting; ++level) {
    if (!dest.isDictionary()) {
      if (dest.isArray() && dest.getArrayNItems() > 0) {
        return {DestinationForm::Array, dest};
      }
      return {DestinationForm::Other, dest};
    }
    dest = dest.getKey("/D");
  }
  return {DestinationForm::Malformed, QPDFObjectHandle::newNull()};
}

void number_destination(QPDFObjectHandle dest, const PageNumbers& pages) {
  const ResolvedDestination resolved = resolve_destination(dest);
  if (resolved.form != DestinationForm::Array) return;
  QPDFObjectHandle array = resolved.array;
  QPDFObjectHandle first = array.getArrayItem(0);
  if (!first.isIndirect()) return;
  const auto found = pages.find(first.getObjGen());
  array.setArrayItem(0, found == pages.end() ? QPDFObjectHandle::newNull()
                                             : QPDFObjectHandle::newInteger(found->second));
}

// Destinations and GoTo actions of a link annotation or an outline item.
void number_item_destinations(QPDFObjectHandle item, const PageNumbers& pages) {
  if (!item.isDictionary()) return;
  number_destination(item.getKey("/Dest"), pages);
  QPDFObjectHandle action = item.getKey("/A");
  if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) {
    number_destination(action.getKey("/D"), pages);
  }
}

// One outline item and the index of its parent item (none at the top level).
struct OutlineItem {
  QPDFObjectHandle item;
  std::optional<std::size_t> parent;
};

// The items of an outline in reading order (every item before its children,
// siblings in order); nothing when the outline loops, nests deeper than
// kMaxOutlineDepth or holds more than kMaxOutlineItems items.
std::optional<std::vector<OutlineItem>> outline_items(QPDFObjectHandle outlines) {
  struct Pending {
    QPDFObjectHandle item;
    std::optional<std::size_t> parent;
    std::size_t depth;
  };
  std::vector<OutlineItem> items;
  std::set<QPDFObjGen> seen;
  std::vector<Pending> pending{{outlines.getKey("/First"), std::nullopt, 1}};
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    if (!next.item.isDictionary()) continue;
    if (next.depth > kMaxOutlineDepth || items.size() == kMaxOutlineItems) return std::nullopt;
    if (next.item.isIndirect() && !seen.insert(next.item.getObjGen()).second) return std::nullopt;
    items.push_back({next.item, next.parent});
    // The first child is taken before the next sibling.
    pending.push_back({next.item.getKey("/Next"), next.parent, next.depth});
    pending.push_back({next.item.getKey("/First"), items.size() - 1, next.depth + 1});
  }
  return items;
}

using NameTreeEntries = std::vector<std::pair<std::string, QPDFObjectHandle>>;

// Leaves of a name tree and their values, in tree order; nothing when the tree
// loops or nests deeper than kMaxNameTreeDepth.
std::optional<NameTreeEntries> name_tree_entries(QPDFObjectHandle root) {
  NameTreeEntries out;
  std::set<QPDFObjGen> seen;
  std::vector<std::pair<QPDFObjectHandle, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = std::move(pending.back());
    pending.pop_back();
    if (!node.isDictionary()) continue;
    if (depth > kMaxNameTreeDepth) return std::nullopt;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return std::nullopt;
    QPDFObjectHandle names = node.getKey("/Names");
    if (names.isArray()) {
      const int n = names.getArrayNItems();
      for (int i = 0; i + 1 < n; i += 2) {
        QPDFObjectHandle key = names.getArrayItem(i);
        if (key.isString()) out.emplace_back(key.getStringValue(), names.getArrayItem(i + 1));
      }
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
      for (int i = kids.getArrayNItems() - 1; i >= 0; --i) {
        pending.emplace_back(kids.getArrayItem(i), depth + 1);
      }
    }
  }
  return out;
}

// Numbers the destinations of one input in place. A link that would take
// too much along into the output is taken off its page before the page is
// copied; the answer counts them by page.
std::map<QPDFObjGen, std::size_t> number_document_destinations(QPDF& doc) {
  std::map<QPDFObjGen, std::size_t> links_dropped;
  PageNumbers pages;
  std::vector<QPDFObjectHandle> page_objects = doc.getAllPages();
  for (std::size_t i = 0; i < page_objects.size(); ++i) {
    pages.emplace(page_objects[i].getObjGen(), static_cast<int>(i));
  }
  for (auto& page : page_objects) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    std::size_t dropped = 0;
    for (auto& annot : annots.aitems()) {
      if (annot.isDictionary() && annot.getKey("/Subtype").isNameAndEquals("/Link")) {
        if (!copy_stays_within(annot, kMaxObjectsPerNavigationEntry)) {
          ++dropped;
          continue;
        }
        number_item_destinations(annot, pages);
      }
      kept.appendItem(annot);
    }
    if (dropped > 0) {
      page.replaceKey("/Annots", kept);
      links_dropped[page.getObjGen()] += dropped;
    }
  }
  QPDFObjectHandle root = doc.getRoot();
  QPDFObjectHandle outlines = root.getKey("/Outlines");
  if (outlines.isDictionary()) {
    // An outline over the bounds is not copied at all, so it is not numbered.
    if (auto items = outline_items(outlines)) {
      for (auto& [item, parent] : *items) {
        // A structure element would pull the source's structure tree along.
        item.removeKey("/SE");
        number_item_destinations(item, pages);
      }
    }
  }
  QPDFObjectHandle dests = root.getKey("/Dests");
  if (dests.isDictionary()) {
    for (auto& [key, value] : dests.ditems()) number_destination(value, pages);
  }
  QPDFObjectHandle names = root.getKey("/Names");
  if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
    if (auto entries = name_tree_entries(names.getKey("/Dests"))) {
      for (auto& [key, value] : *entries) number_destination(value, pages);
    }
  }
  return links_dropped;
}

// Where placing a destination in the output leaves it. Missing: it numbers a
// page the document does not have. Malformed: it leads back to itself or
// nests too deep.
enum class Placement { Placed, Missing, Malformed };

Placement worse(Placement a, Placement b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

// Turns a numbered destination into one naming the page of the output.
Placement place_destination(QPDFObjectHandle dest, const std::vector<QPDFObjectHandle>& pages) {
  const ResolvedDestination resolved = resolve_destination(dest);
  if (resolved.form == DestinationForm::Malformed) return Placement::Malformed;
  if (resolved.form == DestinationForm::Other) return Placement::Placed;
  QPDFObjectHandle array = resolved.array;
  QPDFObjectHandle first = array.getArrayItem(0);
  if (!first.isInteger()) return first.isNull() ? Placement::Missing : Placement::Placed;
  const long long index = first.getIntValue();
  if (index < 0 || index >= static_cast<long long>(pages.size())) return Placement::Missing;
  array.setArrayItem(0, pages[static_cast<std::size_t>(index)]);
  return Placement::Placed;
}

Placement place_item_destinations(QPDFObjectHandle item,
                                  const std::vector<QPDFObjectHandle>& pages) {
  Placement placed = Placement::Placed;
  if (item.hasKey("/Dest")) placed = place_destination(item.getKey("/Dest"), pages);
  QPDFObjectHandle action = item.getKey("/A");
  if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) {
    placed = worse(placed, place_destination(action.getKey("/D"), pages));
  }
  return placed;
}

// The source's outline rebuilt in `out` item by item, its destinations on the
// output's pages; nothing when the outline is over the bounds. An item whose
// destination cannot be placed keeps its title without one.
std::optional<QPDFObjectHandle> copy_outline(QPDF& out, QPDF& source, QPDFObjectHandle outlines,
                                             const std::vector<QPDFObjectHandle>& pages,
                                             AssemblyReport& report) {
  const auto items = outline_items(outlines);
  if (!items) return std::nullopt;
  QPDFObjectHandle root = out.makeIndirectObject(QPDFObjectHandle::newDictionary());
  root.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
  if (outlines.getKey("/Count").isInteger()) {
    root.replaceKey("/Count",
                    QPDFObjectHandle::newInteger(outlines.getKey("/Count").getIntValue()));
  }
  std::vector<QPDFObjectHandle> made;
  made.reserve(items->size());
  // The last child made so far of each item, and of the outline itself.
  std::vector<std::optional<QPDFObjectHandle>> last_child(items->size());
  std::optional<QPDFObjectHandle> last_top;
  for (auto [item, parent] : *items) {
    // The item's own entries, without those that link it into the outline
    // (made anew below) or into the source's structure tree.
    QPDFObjectHandle own = QPDFObjectHandle::newDictionary();
    for (auto& [key, value] : item.ditems()) {
      if (key == "/Parent" || key == "/First" || key == "/Last" || key == "/Next" ||
          key == "/Prev" || key == "/SE") {
        continue;
      }
      own.replaceKey(key, value);
    }
    std::optional<QPDFObjectHandle> copied = copy_navigation_value(out, source, own);
    if (!copied) {
      // An item whose action takes too much along keeps its title alone.
      report.outline_left_out = true;
      QPDFObjectHandle title = item.getKey("/Title");
      own = QPDFObjectHandle::newDictionary();
      if (title.isString()) {
        own.replaceKey("/Title", QPDFObjectHandle::newString(title.getStringValue()));
      }
      copied = own;
    }
    QPDFObjectHandle copy = *copied;
    const Placement placed = place_item_destinations(copy, pages);
    if (placed != Placement::Placed) {
      if (placed == Placement::Malformed) report.outline_left_out = true;
      copy.removeKey("/Dest");
      copy.removeKey("/A");
    }
    QPDFObjectHandle added = out.makeIndirectObject(copy);
    QPDFObjectHandle up = parent ? made[*parent] : root;
    std::optional<QPDFObjectHandle>& last = parent ? last_child[*parent] : last_top;
    added.replaceKey("/Parent", up);
    if (last) {
      last->replaceKey("/Next", added);
      added.replaceKey("/Prev", *last);
    } else {
      up.replaceKey("/First", added);
    }
    up.replaceKey("/Last", added);
    last = added;
    made.push_back(added);
  }
  return root;
}

// The source's outline, its named destinations (both the old dictionary and
// the name tree, the latter written flat) and the page mode that shows the
// outline, copied into the output's catalog. What is over the bounds is left
// out and reported.
void copy_navigation(QPDF& out, QPDF& source, const std::vector<QPDFObjectHandle>& pages,
                     AssemblyReport& report) {
  QPDFObjectHandle from = source.getRoot();
  QPDFObjectHandle root = out.getRoot();
  QPDFObjectHandle outlines = from.getKey("/Outlines");
  if (outlines.isDictionary() && outlines.getKey("/First").isDictionary()) {
    if (auto copied = copy_outline(out, source, outlines, pages, report)) {
      root.replaceKey("/Outlines", *copied);
      QPDFObjectHandle mode = from.getKey("/PageMode");
      if (mode.isName()) root.replaceKey("/PageMode", QPDFObjectHandle::newName(mode.getName()));
    } else {
      report.outline_left_out = true;
    }
  }
  QPDFObjectHandle dests = from.getKey("/Dests");
  if (dests.isDictionary()) {
    QPDFObjectHandle copied = QPDFObjectHandle::newDictionary();
    for (auto& [key, value] : dests.ditems()) {
      auto entry = copy_navigation_value(out, source, value);
      const Placement placed = entry ? place_destination(*entry, pages) : Placement::Malformed;
      if (placed == Placement::Placed) copied.replaceKey(key, *entry);
      if (placed == Placement::Malformed) report.named_destinations_left_out = true;
    }
    root.replaceKey("/Dests", out.makeIndirectObject(copied));
  }
  QPDFObjectHandle names = from.getKey("/Names");
  if (names.isDictionary() && names.getKey("/Dests").isDictionary()) {
    auto entries = name_tree_entries(names.getKey("/Dests"));
    if (!entries) {
      report.named_destinations_left_out = true;
      return;
    }
    std::stable_sort(entries->begin(), entries->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QPDFObjectHandle flat = QPDFObjectHandle::newArray();
    std::string previous;
    bool first = true;
    for (auto& [key, value] : *entries) {
      if (!first && key == previous) continue;
      auto copied = copy_navigation_value(out, source, value);
      const Placement placed = copied ? place_destination(*copied, pages) : Placement::Malformed;
      if (placed == Placement::Malformed) report.named_destinations_left_out = true;
      if (placed != Placement::Placed) continue;
      flat.appendItem(QPDFObjectHandle::newString(key));
      flat.appendItem(*copied);
      previous = key;
      first = false;
    }
    QPDFObjectHandle tree = QPDFObjectHandle::newDictionary();
    tree.replaceKey("/Names", flat);
    QPDFObjectHandle out_names = QPDFObjectHandle::newDictionary();
    out_names.replaceKey("/Dests", out.makeIndirectObject(tree));
    root.replaceKey("/Names", out_names);
  }
}

// Where a link of a page artifact keeps its destination: a single-page file
// has no other page to point at, so the layout engine leaves the link without
// an action and keeps the destination (a named one, or one numbering its
// page) under this key.
constexpr const char* kInternalDestinationKey = "/KestrinDest";

// Links of every page point at the output's pages; a link whose page is not
// in the document is dropped, and so is one whose destination is malformed
// (counted in the report).
void place_link_destinations(const std::vector<QPDFObjectHandle>& pages, AssemblyReport& report) {
  for (QPDFObjectHandle page : pages) {
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (!annots.isArray()) continue;
    QPDFObjectHandle kept = QPDFObjectHandle::newArray();
    bool dropped = false;
    for (auto& annot : annots.aitems()) {
      if (annot.isDictionary() && annot.getKey("/Subtype").isNameAndEquals("/Link")) {
        if (annot.hasKey(kInternalDestinationKey)) {
          annot.replaceKey("/Dest", annot.getKey(kInternalDestinationKey));
          annot.removeKey(kInternalDestinationKey);
        }
        const Placement placed = place_item_destinations(annot, pages);
        if (placed != Placement::Placed) {
          if (placed == Placement::Malformed) ++report.links_left_out;
          dropped = true;
          continue;
        }
      }
      kept.appendItem(annot);
    }
    if (dropped) page.replaceKey("/Annots", kept);
  }
}

// ---------------------------------------------------------------------------
// One subset per face. The layout engine writes each page's translation with
// a subset of a bundled face whose CIDs are the face's own glyph ids, and
// names the face by its digest in the font descriptor. Every page's font of
// one face is replaced by one font whose subset holds the glyphs of all of
// them; the pages' text needs no change, since the CIDs agree.

constexpr const char* kFaceDigestKey = "/KestrinFaceDigest";

std::optional<fs::path> face_with_digest(const std::vector<fs::path>& dirs,
                                         const std::string& digest) {
  // Faces are large: each file is hashed once per process and size.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::uintmax_t>, std::string> known;
  std::error_code ec;
  for (const auto& dir : dirs) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto size = it->file_size(ec);
      const auto key = std::make_pair(it->path().string(), size);
      std::string found;
      {
        std::lock_guard lock(mutex);
        auto cached = known.find(key);
        if (cached != known.end()) found = cached->second;
      }
      if (found.empty()) {
        auto hashed = kestrin_common::sha256::hash_file(it->path());
        if (!hashed) continue;
        found = *hashed;
        std::lock_guard lock(mutex);
        known[key] = found;
      }
      if (found == digest) return it->path();
    }
  }
  return std::nullopt;
}

struct SubsetProgram {
  std::string data;
  bool cff = false;
};

std::optional<SubsetProgram> subset_face(const fs::path& face_file, const std::set<int>& cids) {
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(face_file.c_str());
  if (!blob) return std::nullopt;
  hb_face_t* face = hb_face_create(blob, 0);
  hb_blob_destroy(blob);
  hb_blob_t* cff_table = hb_face_reference_table(face, HB_TAG('C', 'F', 'F', ' '));
  const bool cff = hb_blob_get_length(cff_table) > 0;
  hb_blob_destroy(cff_table);
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  std::optional<SubsetProgram> out;
  if (input) {
    hb_set_t* glyphs = hb_subset_input_glyph_set(input);
    hb_set_clear(glyphs);
    hb_set_add(glyphs, 0);
    for (int cid : cids) hb_set_add(glyphs, static_cast<hb_codepoint_t>(cid));
    hb_set_clear(hb_subset_input_set(input, HB_SUBSET_SETS_UNICODE));
    hb_set_t* dropped = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "VORG", "vmtx", "vhea",
                            "DSIG", "name", "post", "cmap", "kern", "morx", "STAT", "meta", "COLR",
                            "CPAL", "SVG ", "sbix", "CBDT", "CBLC", "EBDT", "EBLC", "fvar", "gvar",
                            "avar", "HVAR", "MVAR", "cvar", "hdmx", "LTSH", "VDMX", "PCLT"}) {
      hb_set_add(dropped, HB_TAG(tag[0], tag[1], tag[2], tag[3]));
    }
    unsigned flags = HB_SUBSET_FLAGS_NO_HINTING;
    if (!cff) flags |= HB_SUBSET_FLAGS_RETAIN_GIDS;
    hb_subset_input_set_flags(input, flags);
    if (hb_face_t* result = hb_subset_or_fail(face, input)) {
      hb_blob_t* program = cff ? hb_face_reference_table(result, HB_TAG('C', 'F', 'F', ' '))
                               : hb_face_reference_blob(result);
      unsigned length = 0;
      const char* bytes = hb_blob_get_data(program, &length);
      if (length > 0) out = SubsetProgram{std::string(bytes, length), cff};
      hb_blob_destroy(program);
      hb_face_destroy(result);
    }
    hb_subset_input_destroy(input);
  }
  hb_face_destroy(face);
  return out;
}

// Widths of a /W array of the forms "c [w …]" and "c1 c2 w".
void read_widths(QPDFObjectHandle w, std::map<int, int>& out) {
  if (!w.isArray()) return;
  const int n = w.getArrayNItems();
  for (int i = 0; i < n;) {
    QPDFObjectHandle first = w.getArrayItem(i);
    if (!first.isInteger()) {
      ++i;
      continue;
    }
    const int start = first.getIntValueAsInt();
    QPDFObjectHandle next = i + 1 < n ? w.getArrayItem(i + 1) : QPDFObjectHandle::newNull();
    if (next.isArray()) {
      int cid = start;
      for (auto& width : next.aitems()) {
        if (width.isNumber()) out[cid] = static_cast<int>(width.getNumericValue());
        ++cid;
      }
      i += 2;
    } else if (i + 2 < n && next.isInteger() && w.getArrayItem(i + 2).isNumber()) {
      const int last = std::min(next.getIntValueAsInt(), start + 65535);
      const int width = static_cast<int>(w.getArrayItem(i + 2).getNumericValue());
      for (int cid = start; cid <= last; ++cid) out[cid] = width;
      i += 3;
    } else {
      break;
    }
  }
}

void read_to_unicode(QPDFObjectHandle stream, std::map<int, std::string>& out) {
  if (!stream.isStream()) return;
  std::string text;
  try {
    auto data = stream.getStreamData(qpdf_dl_generalized);
    text.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  } catch (const std::exception&) {
    return;
  }
  static const std::regex block(R"(beginbfchar([\s\S]*?)endbfchar)");
  static const std::regex pair(R"(<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>)");
  for (std::sregex_iterator b(text.begin(), text.end(), block), end; b != end; ++b) {
    const std::string body = (*b)[1];
    for (std::sregex_iterator p(body.begin(), body.end(), pair); p != end; ++p) {
      out.emplace(std::stoi((*p)[1], nullptr, 16), (*p)[2]);
    }
  }
}

std::string widths_array(const std::map<int, int>& widths) {
  std::string out = "[";
  int previous = -2;
  for (const auto& [cid, width] : widths) {
    if (cid != previous + 1) {
      if (previous >= -1) out += "] ";
      out += fmt::format("{} [", cid);
    } else {
      out += ' ';
    }
    out += std::to_string(width);
    previous = cid;
  }
  if (!widths.empty()) out += "]";
  return out + "]";
}

std::string to_unicode_cmap(const std::map<int, std::string>& mapping) {
  std::string out =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  auto it = mapping.begin();
  while (it != mapping.end()) {
    std::string chunk;
    int count = 0;
    for (; it != mapping.end() && count < 100; ++it, ++count) {
      chunk += fmt::format("<{:04X}> <{}>\n", it->first, it->second);
    }
    out += fmt::format("{} beginbfchar\n{}endbfchar\n", count, chunk);
  }
  return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

std::string deflate(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                6) != Z_OK) {
    return {};
  }
  out.resize(size);
  return out;
}

QPDFObjectHandle deflated_stream(QPDF& out, const std::string& data) {
  QPDFObjectHandle stream = QPDFObjectHandle::newStream(&out);
  const std::string packed = deflate(data);
  if (packed.empty()) {
    stream.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
  } else {
    stream.replaceStreamData(packed, QPDFObjectHandle::newName("/FlateDecode"),
                             QPDFObjectHandle::newNull());
  }
  return stream;
}

std::string subset_tag(const std::set<int>& cids) {
  kestrin_common::sha256::Hasher hasher;
  for (int cid : cids) hasher.update(std::to_string(cid) + ",");
  const auto digest = hasher.digest();
  std::string tag;
  for (int i = 0; i < 6; ++i) tag += static_cast<char>('A' + digest[i] % 26);
  return tag;
}

// Maps every page font of a face to one shared font; answers the mapping.
std::map<QPDFObjGen, QPDFObjGen> share_face_subsets(QPDF& out, const std::vector<fs::path>& dirs) {
  std::map<QPDFObjGen, QPDFObjGen> replaced;
  if (dirs.empty()) return replaced;
  std::map<std::string, std::vector<QPDFObjectHandle>> groups;
  for (auto& object : out.getAllObjects()) {
    if (!object.isDictionary() || !object.getKey("/Subtype").isNameAndEquals("/Type0")) continue;
    QPDFObjectHandle descendants = object.getKey("/DescendantFonts");
    if (!descendants.isArray() || descendants.getArrayNItems() != 1) continue;
    QPDFObjectHandle descriptor = descendants.getArrayItem(0).getKey("/FontDescriptor");
    QPDFObjectHandle digest =
        descriptor.isDictionary() ? descriptor.getKey(kFaceDigestKey) : QPDFObjectHandle::newNull();
    if (digest.isString()) groups[digest.getStringValue()].push_back(object);
  }
  for (auto& [digest, fonts] : groups) {
    if (fonts.size() < 2) continue;
    const auto face_file = face_with_digest(dirs, digest);
    if (!face_file) continue;
    std::map<int, int> widths;
    std::map<int, std::string> text;
    for (auto& font : fonts) {
      QPDFObjectHandle descendant = font.getKey("/DescendantFonts").getArrayItem(0);
      read_widths(descendant.getKey("/W"), widths);
      read_to_unicode(font.getKey("/ToUnicode"), text);
    }
    std::set<int> cids;
    for (const auto& [cid, width] : widths) cids.insert(cid);
    auto program = subset_face(*face_file, cids);
    if (!program) continue;

    QPDFObjectHandle first = fonts.front();
    QPDFObjectHandle first_descendant = first.getKey("/DescendantFonts").getArrayItem(0);
    const std::string base = first.getKey("/BaseFont").isName()
                                 ? first.getKey("/BaseFont").getName().substr(1)
                                 : std::string("Font");
    const std::string name =
        "/" + subset_tag(cids) + "+" +
        base.substr(base.find('+') == std::string::npos ? 0 : base.find('+') + 1);
    QPDFObjectHandle file = deflated_stream(out, program->data);
    if (program->cff) {
      file.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/CIDFontType0C"));
    } else {
      file.getDict().replaceKey(
          "/Length1", QPDFObjectHandle::newInteger(static_cast<long long>(program->data.size())));
    }
    QPDFObjectHandle descriptor = first_descendant.getKey("/FontDescriptor").shallowCopy();
    descriptor.removeKey("/FontFile2");
    descriptor.removeKey("/FontFile3");
    descriptor.replaceKey(program->cff ? "/FontFile3" : "/FontFile2", file);
    descriptor.replaceKey("/FontName", QPDFObjectHandle::newName(name));
    QPDFObjectHandle descendant = first_descendant.shallowCopy();
    descendant.replaceKey("/FontDescriptor", out.makeIndirectObject(descriptor));
    descendant.replaceKey("/W", QPDFObjectHandle::parse(widths_array(widths)));
    descendant.replaceKey("/BaseFont", QPDFObjectHandle::newName(name));
    QPDFObjectHandle shared = first.shallowCopy();
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    kids.appendItem(out.makeIndirectObject(descendant));
    shared.replaceKey("/DescendantFonts", kids);
    shared.replaceKey("/ToUnicode", deflated_stream(out, to_unicode_cmap(text)));
    shared.replaceKey("/BaseFont", QPDFObjectHandle::newName(name));
    QPDFObjectHandle made = out.makeIndirectObject(shared);
    for (auto& font : fonts) replaced[font.getObjGen()] = made.getObjGen();
  }
  return replaced;
}

// ---------------------------------------------------------------------------
// Objects that are the same in several inputs are written once. Two objects
// are the same when their values are, with references compared by what they
// point to, and streams by their dictionaries and raw bytes. References may
// form cycles (a soft mask's group names the graphics states that name the
// soft mask), so sameness is found by refinement: objects start in classes by
// their own content, and classes are split by the classes of what they refer
// to until nothing splits any more. Pages, page tree nodes and the catalog
// are never merged.

bool pinned(QPDFObjectHandle object) {
  QPDFObjectHandle dict = object.isStream() ? object.getDict() : object;
  if (!dict.isDictionary()) return false;
  QPDFObjectHandle type = dict.getKey("/Type");
  return type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages") ||
         type.isNameAndEquals("/Catalog");
}

class Deduplicator {
 public:
  explicit Deduplicator(QPDF& doc) : doc_(doc) {}

  // Objects of the document that equal another and the one each is merged
  // into. Objects in `settled` are known to differ from every other object
  // already: they are not compared, and count as themselves where referred to.
  std::map<QPDFObjGen, QPDFObjGen> duplicates(const ObjGenSet& settled = {}) {
    std::vector<QPDFObjectHandle> objects;
    for (auto& object : doc_.getAllObjects()) {
      if ((object.isDictionary() || object.isStream() || object.isArray()) &&
          !settled.contains(object.getObjGen())) {
        objects.push_back(object);
      }
    }
    const std::size_t n = objects.size();
    std::unordered_map<QPDFObjGen, std::size_t, ObjGenHash> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(objects[i].getObjGen(), i);

    // The content of each object with its references left out, and the
    // references in the order they occur. A stream's bytes are read only
    // when another stream has the same dictionary: only then can they tell
    // two objects apart.
    std::vector<std::size_t> klass(n);
    std::vector<std::vector<long long>> refs(n);
    {
      std::vector<std::string> content(n);
      std::unordered_map<std::string, std::size_t> streams_with_dictionary;
      for (std::size_t i = 0; i < n; ++i) {
        std::string& text = content[i];
        if (pinned(objects[i])) {
          text = fmt::format("pinned {} {}", objects[i].getObjGen().getObj(),
                             objects[i].getObjGen().getGen());
        } else if (objects[i].isStream()) {
          feed(text, objects[i].getDict(), refs[i], index, true);
          text += "stream";
          ++streams_with_dictionary[stream_group(text, objects[i])];
        } else {
          feed(text, objects[i], refs[i], index, false);
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!objects[i].isStream() || pinned(objects[i])) continue;
        // A stream alone in its group is told apart by its length.
        std::string group = stream_group(content[i], objects[i]);
        if (streams_with_dictionary[group] >= 2) group += stream_digest(objects[i]);
        content[i] = std::move(group);
      }
      std::unordered_map<std::string, std::size_t> ids;
      ids.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        klass[i] = ids.emplace(std::move(content[i]), ids.size()).first->second;
      }
    }
    // Refinement: a reference to an object outside the set (-1 - its number)
    // stays as it is; one inside counts by its class. A round that splits no
    // class leaves the same number of classes.
    std::size_t classes = std::set<std::size_t>(klass.begin(), klass.end()).size();
    for (int round = 0; round < 64; ++round) {
      std::unordered_map<std::vector<long long>, std::size_t, KeyHash> ids;
      ids.reserve(n);
      std::vector<std::size_t> next(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<long long> key;
        key.reserve(refs[i].size() + 1);
        key.push_back(static_cast<long long>(klass[i]));
        for (long long r : refs[i]) key.push_back(r >= 0 ? static_cast<long long>(klass[r]) : r);
        next[i] = ids.emplace(std::move(key), ids.size()).first->second;
      }
      klass = std::move(next);
      const bool stable = ids.size() == classes;
      classes = ids.size();
      if (stable) break;
    }
    std::unordered_map<std::size_t, QPDFObjGen> first_of;
    std::map<QPDFObjGen, QPDFObjGen> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto [it, inserted] = first_of.emplace(klass[i], objects[i].getObjGen());
      if (!inserted) out[objects[i].getObjGen()] = it->second;
    }
    return out;
  }

 private:
  struct KeyHash {
    std::size_t operator()(const std::vector<long long>& key) const {
      std::size_t h = key.size();
      for (long long v : key) h = h * 1099511628211ULL ^ std::hash<long long>()(v);
      return h;
    }
  };
  using Index = std::unordered_map<QPDFObjGen, std::size_t, ObjGenHash>;

  // The digest of a stream's raw bytes, read once for the life of this
  // object: the streams kept by one merge are looked at again by the next.
  const std::string& stream_digest(QPDFObjectHandle stream) {
    auto [it, added] = stream_digests_.try_emplace(stream.getObjGen());
    if (added) {
      try {
        auto raw = stream.getRawStreamData();
        kestrin_common::sha256::Hasher hasher;
        hasher.update(std::span<const std::uint8_t>(raw->getBuffer(), raw->getSize()));
        it->second = hasher.hex_digest();
      } catch (const std::exception&) {
        it->second = fmt::format("unreadable {}", stream.getObjGen().getObj());
      }
    }
    return it->second;
  }

  // Streams that may hold the same bytes: the same dictionary and the same
  // stated length. A wrong length at worst keeps two equal streams apart.
  static std::string stream_group(const std::string& content, QPDFObjectHandle stream) {
    QPDFObjectHandle length = stream.getDict().getKey("/Length");
    return content + (length.isInteger() ? fmt::format("#{}", length.getIntValue()) : "#?");
  }

  // Appends the value's content to `text`; a string or a name is written with
  // its length, so no two values give the same text.
  void feed(std::string& text, QPDFObjectHandle value, std::vector<long long>& refs,
            const Index& index, bool skip_length) {
    if (value.isArray()) {
      text += '[';
      for (auto& item : value.aitems()) feed_item(text, item, refs, index);
      text += ']';
    } else if (value.isDictionary()) {
      text += "<<";
      for (auto& [key, item] : value.ditems()) {  // ditems() is ordered by key
        if (skip_length && key == "/Length") continue;
        text += key;
        text += ' ';
        feed_item(text, item, refs, index);
      }
      text += ">>";
    } else if (value.isString()) {
      const std::string bytes = value.getStringValue();
      text += fmt::format("({}:", bytes.size());
      text += bytes;
    } else {
      text += value.unparse();
      text += ' ';
    }
  }

  void feed_item(std::string& text, QPDFObjectHandle item, std::vector<long long>& refs,
                 const Index& index) {
    if (!item.isIndirect()) {
      feed(text, item, refs, index, false);
      return;
    }
    auto found = index.find(item.getObjGen());
    if (found != index.end()) {
      text += '@';
      refs.push_back(static_cast<long long>(found->second));
    } else if (item.isDictionary() || item.isStream() || item.isArray()) {
      text += '@';
      refs.push_back(-1 - static_cast<long long>(item.getObjGen().getObj()));
    } else {
      // An indirect number, name or string counts by its value.
      feed(text, item, refs, index, false);
    }
  }

  QPDF& doc_;
  std::unordered_map<QPDFObjGen, std::string, ObjGenHash> stream_digests_;
};

// Points every reference to a key of `to` at its value instead; answers the
// objects whose content changed.
ObjGenSet redirect_references(QPDF& doc, const std::map<QPDFObjGen, QPDFObjGen>& to) {
  ObjGenSet changed;
  if (to.empty()) return changed;
  bool redirected = false;
  std::function<void(QPDFObjectHandle)> visit = [&](QPDFObjectHandle value) {
    if (value.isArray()) {
      const int n = value.getArrayNItems();
      for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = value.getArrayItem(i);
        if (item.isIndirect()) {
          auto found = to.find(item.getObjGen());
          if (found != to.end()) {
            value.setArrayItem(i, doc.getObject(found->second));
            redirected = true;
          }
        } else {
          visit(item);
        }
      }
    } else if (value.isDictionary()) {
      for (auto& [key, item] : value.ditems()) {
        if (item.isIndirect()) {
          auto found = to.find(item.getObjGen());
          if (found != to.end()) {
            value.replaceKey(key, doc.getObject(found->second));
            redirected = true;
          }
        } else {
          visit(item);
        }
      }
    }
  };
  for (auto& object : doc.getAllObjects()) {
    if (to.contains(object.getObjGen())) continue;
    redirected = false;
    visit(object.isStream() ? object.getDict() : object);
    if (redirected) changed.insert(object.getObjGen());
  }
  visit(doc.getTrailer());
  // Nothing refers to the objects replaced any more: they are dropped rather
  // than carried to the end and walked by every later step.
  for (const auto& [replaced, by] : to) doc.replaceObject(replaced, QPDFObjectHandle::newNull());
  return changed;
}

// ---------------------------------------------------------------------------
// Copying pages. The page files hold many objects the output has already: the
// source's fonts and images are in every artifact made from the source's
// pages. Each object a page takes along is first looked up, by its
// fingerprint, among those copied so far, and only an object new to the
// output is copied; nothing is copied twice to be merged afterwards.
//
// A fingerprint is the SHA-256 of an object's content, with each reference
// written as the fingerprint of what it points to, and a stream's raw bytes
// as their own SHA-256: two objects with one fingerprint are the same object
// written twice. Objects whose content depends on where they are have none:
// pages, page tree nodes and catalogs, objects that refer to a page (whose
// copy depends on which pages are copied), and objects that reach back to
// themselves through their references. The merge at the end looks at those.

using Fingerprint = kestrin_common::sha256::Digest;

struct FingerprintHash {
  std::size_t operator()(const Fingerprint& fingerprint) const {
    std::size_t h = 0;
    std::memcpy(&h, fingerprint.data(), sizeof h);
    return h;
  }
};

using Fingerprints = std::unordered_map<QPDFObjGen, Fingerprint, ObjGenHash>;

// A copy of a page never takes a page or a page tree node along.
bool is_page_boundary(QPDFObjectHandle object) {
  if (!object.isDictionary()) return false;
  QPDFObjectHandle type = object.getKey("/Type");
  return type.isNameAndEquals("/Page") || type.isNameAndEquals("/Pages");
}

// The indirect objects that the content of `object` refers to. A page whose
// copy is made leaves its /Parent behind.
void referenced_objects(QPDFObjectHandle object, bool page_itself,
                        std::vector<QPDFObjectHandle>& out) {
  std::vector<QPDFObjectHandle> pending{object.isStream() ? object.getDict() : object};
  bool outermost = true;
  while (!pending.empty()) {
    QPDFObjectHandle value = std::move(pending.back());
    pending.pop_back();
    if (!outermost && value.isIndirect()) {
      out.push_back(std::move(value));
      continue;
    }
    if (value.isArray()) {
      for (auto& item : value.aitems()) pending.push_back(item);
    } else if (value.isDictionary()) {
      for (auto& [key, item] : value.ditems()) {
        if (!(outermost && page_itself && key == "/Parent")) pending.push_back(item);
      }
    }
    outermost = false;
  }
}

// Feeds the bytes written to it to a hasher.
class HashingPipeline : public Pipeline {
 public:
  explicit HashingPipeline(kestrin_common::sha256::Hasher& hasher)
      : Pipeline("fingerprint", nullptr), hasher_(hasher) {}
  void write(unsigned char const* data, size_t length) override {
    hasher_.update(std::span<const std::uint8_t>(data, length));
  }
  void finish() override {}

 private:
  kestrin_common::sha256::Hasher& hasher_;
};

// Fingerprints of the objects the pages of one input take along. Reading
// them parses the objects and reads the streams' bytes, so the copy that
// follows on another thread finds them read. One instance per input; it
// belongs to the thread that reads the input.
class Fingerprinter {
 public:
  void add_page(QPDFObjectHandle page) {
    if (state_.contains(page.getObjGen())) return;
    open(page, true);
    // Frames below this depth lead to one above them: they reach themselves.
    std::size_t looped = 0;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next < top.refs.size()) {
        QPDFObjectHandle ref = top.refs[top.next++];
        if (is_page_boundary(ref)) {
          top.distinct = true;
          continue;
        }
        const auto found = state_.find(ref.getObjGen());
        if (found == state_.end()) {
          open(ref, false);  // `top` is not used past this point
        } else if (found->second == State::Open) {
          looped = stack_.size();
        } else if (!fingerprints_.contains(ref.getObjGen())) {
          top.distinct = true;
        }
        continue;
      }
      const std::size_t depth = stack_.size() - 1;
      Frame done = std::move(stack_.back());
      stack_.pop_back();
      state_[done.object.getObjGen()] = State::Done;
      bool distinct = done.distinct || depth < looped;
      looped = std::min(looped, depth);
      if (!distinct) {
        if (auto fingerprint = fingerprint_of(done.object)) {
          fingerprints_.emplace(done.object.getObjGen(), *fingerprint);
        } else {
          distinct = true;
        }
      }
      if (distinct && !stack_.empty()) stack_.back().distinct = true;
    }
  }

  Fingerprints take() { return std::move(fingerprints_); }

 private:
  enum class State { Open, Done };
  struct Frame {
    QPDFObjectHandle object;
    std::vector<QPDFObjectHandle> refs;
    std::size_t next = 0;
    // Has no fingerprint, whatever its content.
    bool distinct = false;
  };

  void open(QPDFObjectHandle object, bool page_itself) {
    state_[object.getObjGen()] = State::Open;
    Frame frame{object, {}, 0, page_itself || pinned(object)};
    referenced_objects(object, page_itself, frame.refs);
    stack_.push_back(std::move(frame));
  }

  std::optional<Fingerprint> fingerprint_of(QPDFObjectHandle object) {
    std::string text;
    if (object.isStream()) {
      text = "stream";
      if (!append_content(text, object.getDict(), true)) return std::nullopt;
      // The raw bytes go through the hasher as they are read, never whole
      // into memory.
      hasher_.reset();
      HashingPipeline hashing(hasher_);
      try {
        if (!object.pipeStreamData(&hashing, nullptr, 0, qpdf_dl_none, true)) return std::nullopt;
      } catch (const std::exception&) {
        return std::nullopt;
      }
      const Fingerprint bytes = hasher_.digest();
      text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else {
      text = "object";
      if (!append_content(text, object, false, true)) return std::nullopt;
    }
    hasher_.reset();
    hasher_.update(text);
    return hasher_.digest();
  }

  // Writes the value's content to `text`; a string or a name is written with
  // its length, so no two values give the same text. The stated length of a
  // stream is left out: the stream's bytes say it.
  bool append_content(std::string& text, QPDFObjectHandle value, bool stream_dictionary,
                      bool outermost = false) {
    if (!outermost && value.isIndirect()) {
      const auto found = fingerprints_.find(value.getObjGen());
      if (found == fingerprints_.end()) return false;
      text += '@';
      text.append(reinterpret_cast<const char*>(found->second.data()), found->second.size());
      return true;
    }
    if (value.isArray()) {
      text += '[';
      for (auto& item : value.aitems()) {
        if (!append_content(text, item, false)) return false;
      }
      text += ']';
    } else if (value.isDictionary()) {
      text += "<<";
      for (auto& [key, item] : value.ditems()) {  // ditems() is ordered by key
        if (stream_dictionary && key == "/Length") continue;
        text += fmt::format("{}:", key.size());
        text += key;
        if (!append_content(text, item, false)) return false;
      }
      text += ">>";
    } else if (value.isString()) {
      const std::string bytes = value.getStringValue();
      text += fmt::format("({}:", bytes.size());
      text += bytes;
    } else if (value.isName()) {
      const std::string& name = value.getName();
      text += fmt::format("/{}:", name.size());
      text += name;
    } else {
      text += value.unparse();
      text += ' ';
    }
    return true;
  }

  std::unordered_map<QPDFObjGen, State, ObjGenHash> state_;
  std::vector<Frame> stack_;
  Fingerprints fingerprints_;
  kestrin_common::sha256::Hasher hasher_;
};

// Objects of the output by fingerprint, and the set of them: those are known
// to differ from every other object of the output.
struct CopiedObjects {
  std::unordered_map<Fingerprint, QPDFObjectHandle, FingerprintHash> by_fingerprint;
  ObjGenSet settled;
};

using Copies = std::unordered_map<QPDFObjGen, QPDFObjectHandle, ObjGenHash>;

QPDFObjectHandle own_content_copied(QPDFObjectHandle object, const Copies& copies,
                                    bool page_itself);

// `value` with each reference to an input's object made one to its copy; a
// reference to a page that has no copy (yet) becomes null, as it does in the
// library's own copy.
QPDFObjectHandle with_copied_references(QPDFObjectHandle value, const Copies& copies) {
  if (value.isIndirect()) {
    const auto found = copies.find(value.getObjGen());
    return found == copies.end() ? QPDFObjectHandle::newNull() : found->second;
  }
  return own_content_copied(value, copies, false);
}

// The content of `object` (direct or not) as a direct value of the output.
QPDFObjectHandle own_content_copied(QPDFObjectHandle object, const Copies& copies,
                                    bool page_itself) {
  if (object.isArray()) {
    std::vector<QPDFObjectHandle> items;
    for (auto& item : object.aitems()) items.push_back(with_copied_references(item, copies));
    return QPDFObjectHandle::newArray(items);
  }
  if (object.isDictionary()) {
    std::map<std::string, QPDFObjectHandle> items;
    for (auto& [key, item] : object.ditems()) {
      if (page_itself && key == "/Parent") continue;
      items.emplace(key, with_copied_references(item, copies));
    }
    return QPDFObjectHandle::newDictionary(items);
  }
  // A scalar read from an input belongs to that input; the output takes a
  // copy of its own.
  return object.shallowCopy();
}

// A stream of `out` with the data of `stream` and an empty dictionary, for the
// caller to fill in. The library copies the data: it is read from the input's
// file when the output is written, so the input's parsed objects may go
// before. The copy takes nothing else along, since the dictionary is empty.
QPDFObjectHandle copy_stream_data(QPDF& out, QPDFObjectHandle stream) {
  const QPDFObjectHandle dictionary = stream.getDict();
  stream.replaceDict(QPDFObjectHandle::newDictionary());
  try {
    QPDFObjectHandle copy = out.copyForeignObject(stream);
    stream.replaceDict(dictionary);
    return copy;
  } catch (...) {
    stream.replaceDict(dictionary);
    throw;
  }
}

// The copy in `out` of an input's `object` and of everything it takes along
// that has no copy yet. Objects of the input copied before (for an earlier
// page) are reused, and so is an object of the output with the fingerprint of
// one about to be copied.
QPDFObjectHandle copy_object(QPDF& out, QPDFObjectHandle object, bool page_itself,
                             const Fingerprints& fingerprints, Copies& copies,
                             CopiedObjects& copied) {
  // The input's objects copied by this call, in order; the first is `object`
  // when it is one of them.
  std::vector<QPDFObjectHandle> made;
  std::vector<QPDFObjectHandle> pending{object};
  bool first = true;
  while (!pending.empty()) {
    QPDFObjectHandle next = std::move(pending.back());
    pending.pop_back();
    const bool starts_here = first;
    first = false;
    const QPDFObjGen og = next.getObjGen();
    if (copies.contains(og)) continue;
    if (!(starts_here && page_itself) && is_page_boundary(next)) continue;
    if (const auto fingerprint = fingerprints.find(og); fingerprint != fingerprints.end()) {
      const auto known = copied.by_fingerprint.find(fingerprint->second);
      if (known != copied.by_fingerprint.end()) {
        copies.emplace(og, known->second);
        continue;
      }
    }
    copies.emplace(
        og, next.isStream() ? copy_stream_data(out, next) : QPDFObjectHandle::newReserved(&out));
    made.push_back(next);
    referenced_objects(next, starts_here && page_itself, pending);
  }
  for (std::size_t i = 0; i < made.size(); ++i) {
    QPDFObjectHandle from = made[i];
    QPDFObjectHandle copy = copies.at(from.getObjGen());
    if (from.isStream()) {
      // The data comes as the input holds it, at the length read; the stated
      // length is left to the writer, as in the library's own copy.
      QPDFObjectHandle dictionary = own_content_copied(from.getDict(), copies, false);
      dictionary.removeKey("/Length");
      copy.replaceDict(dictionary);
    } else {
      const bool is_page = page_itself && from.getObjGen() == object.getObjGen();
      out.replaceReserved(copy, own_content_copied(from, copies, is_page));
    }
    if (const auto fingerprint = fingerprints.find(from.getObjGen());
        fingerprint != fingerprints.end()) {
      copied.by_fingerprint.emplace(fingerprint->second, copy);
      copied.settled.insert(copy.getObjGen());
    }
  }
  return with_copied_references(object, copies);
}

// A value of an input (a catalog entry) as a value of `out`, with what it
// refers to copied.
QPDFObjectHandle copy_value(QPDF& out, QPDFObjectHandle value, const Fingerprints& fingerprints,
                            Copies& copies, CopiedObjects& copied) {
  std::vector<QPDFObjectHandle> refs;
  if (value.isIndirect()) {
    refs.push_back(value);
  } else {
    referenced_objects(value, false, refs);
  }
  for (auto& ref : refs) copy_object(out, ref, false, fingerprints, copies, copied);
  return with_copied_references(value, copies);
}

// ---------------------------------------------------------------------------
// Reading the inputs ahead of the copy.

// Threads that read page files at once, and how many files ahead of the copy
// they may be: the parsed objects of a file stay in memory until its last page
// is copied.
constexpr std::size_t kMaxReadingThreads = 4;
constexpr std::size_t kFilesReadAhead = 16;

struct PreparedFile {
  std::unique_ptr<QPDF> doc;
  std::shared_ptr<PdfFileSource> source;
  // A load or read failure, in the library's words.
  std::string error;
  std::vector<QPDFPageObjectHelper> pages;
  // Links taken off a page before the copy, by page.
  std::map<QPDFObjGen, std::size_t> links_dropped;
  // Of the objects the wanted pages take along.
  Fingerprints fingerprints;
  // The objects copied into the output so far, and their copies.
  Copies copies;
};

// Loads a file unless another thread has claimed it first; whether this
// call loaded it. The caller takes on the files no worker has started,
// rather than waiting for one to be free.
bool claim_and_load(std::atomic<bool>& claimed, PreparedFile& file, const fs::path& path) {
  if (claimed.exchange(true)) return false;
  try {
    file.doc = load(path, &file.source);
    // Every file is loaded before the first page is copied; only the few
    // being read at a time hold a window.
    file.source->release_window();
  } catch (const std::exception& e) {
    file.error = e.what();
  }
  return true;
}

// Readies a loaded file for the copy of its pages `wanted` (1-based): every
// page carries its inherited attributes, destinations are numbered, and the
// objects of the wanted pages are read and fingerprinted.
void prepare_file(PreparedFile& file, const std::vector<std::uint32_t>& wanted) {
  try {
    // Inherited page attributes (MediaBox, CropBox, Resources, Rotate) are
    // made explicit on every page before any page is taken, so a page keeps
    // its size, rotation and fonts without the tree it came from.
    QPDFPageDocumentHelper helper(*file.doc);
    helper.pushInheritedAttributesToPage();
    file.links_dropped = number_document_destinations(*file.doc);
    file.pages = helper.getAllPages();
    Fingerprinter fingerprinter;
    for (std::uint32_t n : wanted) {
      if (n >= 1 && n <= file.pages.size()) {
        fingerprinter.add_page(file.pages[n - 1].getObjectHandle());
      }
    }
    file.fingerprints = fingerprinter.take();
    if (file.source) file.source->release_window();
  } catch (const std::exception& e) {
    file.error = e.what();
    if (file.error.empty()) file.error = "unknown error";
  }
}

}  // namespace

std::vector<fs::path> layout_pack_font_dirs(const kestrin_shell::AppHandle& app) {
  const auto& profile = managed_pdf2zh::profile::current_profile();
  auto layout = managed_pdf2zh::layout::Pdf2zhLayout::from_app(app, profile);
  if (!layout) return {};
  return {layout->babeldoc_cache_dir() / "fonts"};
}

std::expected<std::uint32_t, std::string> count_pdf_pages_by_tree(const fs::path& pdf) {
  try {
    auto doc = load(pdf);
    return static_cast<std::uint32_t>(doc->getAllPages().size());
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("无法读取 PDF {}: {}", kestrin_store::path::display(pdf), e.what()));
  }
}

std::expected<AssemblyReport, std::string> assemble_pdf_with_page_translations(
    const fs::path& source_pdf, const fs::path& job_dir,
    const page_state::PdfPageTranslationState& state, const fs::path& output,
    const AssemblyOptions& options) {
  std::unique_ptr<QPDF> loaded_source;
  std::size_t source_pages = 0;
  try {
    loaded_source = load(source_pdf);
    source_pages = loaded_source->getAllPages().size();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("无法读取源 PDF 用于导出: {}", e.what()));
  }
  if (source_pages == 0) return std::unexpected(std::string("源 PDF 没有页面，无法导出。"));

  std::vector<PlannedPage> plan;
  plan.reserve(source_pages);
  for (std::uint32_t t = 1; t <= source_pages; ++t) {
    std::optional<fs::path> artifact;
    for (const auto& page : state.pages) {
      if (page.page_number == t && page.status == "translated" && page.translated_pdf_path) {
        if (auto found = page_artifacts::find_page_artifact(job_dir, state.target_lang, t)) {
          artifact = std::move(found->file);
        }
        break;
      }
    }
    if (artifact) {
      plan.push_back(PlannedPage{*artifact, 1});
    } else {
      plan.push_back(PlannedPage{source_pdf, t});
    }
  }

  // The distinct files in the order of their first page. Each is loaded once.
  std::vector<fs::path> files;
  std::map<fs::path, std::size_t> file_index;
  std::vector<std::size_t> last_use;  // by file: the last page of the plan it gives
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto [it, added] = file_index.emplace(plan[i].file, files.size());
    if (added) {
      files.push_back(plan[i].file);
      last_use.push_back(i);
    }
    last_use[it->second] = i;
  }
  if (!file_index.contains(source_pdf)) {
    file_index.emplace(source_pdf, files.size());
    files.push_back(source_pdf);
    last_use.push_back(plan.size());
  }
  std::vector<PreparedFile> prepared(files.size());
  prepared[file_index.at(source_pdf)].doc = std::move(loaded_source);
  // Pages wanted of each file, for reading their objects ahead.
  std::vector<std::vector<std::uint32_t>> wanted(files.size());
  for (const auto& page : plan) wanted[file_index.at(page.file)].push_back(page.page_number);
  std::vector<std::future<void>> ready(files.size());
  std::unique_ptr<std::atomic<bool>[]> load_claimed(new std::atomic<bool>[files.size()]());
  std::unique_ptr<std::atomic<bool>[]> prepare_claimed(new std::atomic<bool>[files.size()]());

  // Reading the page files (parsing their cross-reference tables and the
  // objects a page takes along) is spread over a few worker threads; the
  // output is built on the caller's thread, from each file in page order as
  // soon as it is ready. Every document is touched by one thread at a time.
  // The pool is declared last, so its end waits for the workers before the
  // documents they read go.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxReadingThreads);
  kestrin_common::ThreadPool pool(workers);
  {
    std::vector<std::future<void>> loads(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (prepared[f].doc) continue;
      auto task =
          std::make_shared<std::packaged_task<void()>>([&prepared, &files, &load_claimed, f] {
            claim_and_load(load_claimed[f], prepared[f], files[f]);
          });
      loads[f] = task->get_future();
      pool.post([task] { (*task)(); });
    }
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (loads[f].valid() && !claim_and_load(load_claimed[f], prepared[f], files[f])) {
        loads[f].wait();
      }
    }
  }
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (!prepared[f].doc) {
      return std::unexpected(fmt::format(
          "无法读取 PDF 页面 {}: {}", kestrin_store::path::display(files[f]), prepared[f].error));
    }
  }

  std::size_t next_to_prepare = 0;
  auto prepare_ahead = [&](std::size_t up_to) {
    for (; next_to_prepare < files.size() && next_to_prepare < up_to; ++next_to_prepare) {
      const std::size_t f = next_to_prepare;
      auto task =
          std::make_shared<std::packaged_task<void()>>([&prepared, &wanted, &prepare_claimed, f] {
            if (!prepare_claimed[f].exchange(true)) prepare_file(prepared[f], wanted[f]);
          });
      ready[f] = task->get_future();
      pool.post([task] { (*task)(); });
    }
  };

  // The file is written under a name of its own beside the output (two
  // exports at once never share it) and renamed over the output at the end.
  AssemblyReport report;
  std::optional<kestrin_common::atomic_file::UniqueTemp> temp;
  auto discard_temp = [&] {
    if (!temp) return;
    std::error_code ignored;
    fs::remove(temp->path, ignored);
  };
  try {
    QPDF out;
    out.emptyPDF();
    out.setSuppressWarnings(true);
    QPDFPageDocumentHelper out_pages(out);
    // The source is made ready whatever its pages: its navigation is copied
    // at the end.
    const std::size_t source_file = file_index.at(source_pdf);
    std::vector<bool> used(files.size(), false);
    auto await_file = [&](std::size_t f) {
      prepare_ahead(f + kFilesReadAhead);
      if (!used[f]) {
        if (prepare_claimed[f].exchange(true)) {
          ready[f].get();
        } else {
          prepare_file(prepared[f], wanted[f]);
        }
        used[f] = true;
        if (!prepared[f].error.empty()) throw std::runtime_error(prepared[f].error);
      }
      return &prepared[f];
    };
    CopiedObjects copied;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const PlannedPage& page = plan[i];
      const std::size_t f = file_index.at(page.file);
      PreparedFile* file = await_file(f);
      const auto& pages = file->pages;
      if (page.page_number == 0 || page.page_number > pages.size()) {
        return std::unexpected(fmt::format("PDF 中不存在第 {} 页。", page.page_number));
      }
      const QPDFPageObjectHelper& taken = pages[page.page_number - 1];
      if (auto found = file->links_dropped.find(taken.getObjectHandle().getObjGen());
          found != file->links_dropped.end()) {
        report.links_left_out += found->second;
      }
      out_pages.addPage(QPDFPageObjectHelper(copy_object(out, taken.getObjectHandle(), true,
                                                         file->fingerprints, file->copies, copied)),
                        false);
      // Past its last page, a page file is let go (not the source, whose
      // navigation is copied at the end, nor the file of the last page, whose
      // catalog lends its settings). Its objects are in the output by then,
      // and the library reads the streams copied from it from the open file
      // itself, so only the parsed objects are freed.
      if (last_use[f] == i && f != source_file && i + 1 != plan.size()) {
        if (file->source) file->source->end_parsing();
        *file = PreparedFile{};
      }
    }
    await_file(source_file);

    // The catalog of the input for the last page lends its document-wide
    // settings; everything that points into an input's page tree, outline or
    // names is left behind, and the source's navigation is copied instead.
    PreparedFile& last = prepared[file_index.at(plan.back().file)];
    QPDFObjectHandle last_root = last.doc->getRoot();
    QPDFObjectHandle root = out.getRoot();
    for (const auto& key : last_root.getKeys()) {
      if (catalog_key_dropped(key)) continue;
      root.replaceKey(
          key, copy_value(out, last_root.getKey(key), last.fingerprints, last.copies, copied));
    }
    const std::vector<QPDFObjectHandle> pages = out.getAllPages();
    place_link_destinations(pages, report);
    copy_navigation(out, *prepared[source_file].doc, pages, report);

    // What the shared fonts changed may now equal another object.
    for (const QPDFObjGen& changed :
         redirect_references(out, share_face_subsets(out, options.font_dirs))) {
      copied.settled.erase(changed);
    }
    redirect_references(out, Deduplicator(out).duplicates(copied.settled));

    std::error_code ec;
    if (output.has_parent_path()) {
      fs::create_directories(output.parent_path(), ec);
      if (ec) return std::unexpected(fmt::format("无法创建 PDF 导出目录: {}", ec.message()));
    }
    auto created = kestrin_common::atomic_file::create_unique_temp(output);
    if (!created) {
      return std::unexpected(fmt::format("无法写入完整译文 PDF: {}",
                                         std::generic_category().message(created.error())));
    }
    temp = std::move(*created);
    std::FILE* file = ::fdopen(temp->fd, "wb");
    if (file == nullptr) {
      const int error = errno;
      ::close(temp->fd);
      discard_temp();
      return std::unexpected(
          fmt::format("无法写入完整译文 PDF: {}", std::generic_category().message(error)));
    }
    // The writer keeps the description's pointer, not a copy: the text
    // outlives the writer. It closes the file itself, also when it fails.
    const std::string description = kestrin_store::path::display(temp->path);
    QPDFWriter writer(out);
    writer.setOutputFile(description.c_str(), file, true);
    writer.forcePDFVersion("1.5");
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setStreamDataMode(qpdf_s_preserve);
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.write();
  } catch (const std::exception& e) {
    discard_temp();
    return std::unexpected(fmt::format("无法写入完整译文 PDF: {}", e.what()));
  }

  if (auto committed = kestrin_common::atomic_file::commit_unique_temp(temp->path, output);
      !committed) {
    return std::unexpected(fmt::format("无法写入完整译文 PDF: {}",
                                       std::generic_category().message(committed.error())));
  }
  return report;
}

}  // namespace kestrin_pdf::page_assemble
