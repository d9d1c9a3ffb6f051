/*
 * Builds PDF files as strings, from ordinary pages to files with broken page trees or costly
 * content, and runs external programs on request. Most builders fill a vector of object bodies and
 * pass it to one writer, which numbers the objects by position and records their offsets.
 * References such as "3 0 R" are written into the bodies beforehand, so the order in which objects
 * are added must match them. The decompression builder writes its own file layout because its
 * catalog lives inside a compressed object stream.
 */
#include "support/pdf_fixtures.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include <thread>

#include "common/child_process.h"
#include "support/temp_dir.h"

namespace kestrin_test {

namespace {

// Parentheses delimit a PDF string and the backslash escapes, so each needs a backslash before it:
// "a(b)" becomes "a\(b\)".
std::string escape_pdf_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Numbered objects (from 1) with a classic cross-reference table; the
// catalog is object 1. `padding_bytes` of comment follow the header.
std::string raw_pdf(const std::vector<std::string>& objects, std::size_t padding_bytes = 0) {
  std::string out = "%PDF-1.4\n";
  if (padding_bytes > 0) out += "%" + std::string(padding_bytes, 'x') + "\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended: the table needs the byte position of "N 0 obj" from the
    // start of the file, padding included.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 heads the list of free objects, so the table has one entry more than there are
  // objects: three objects give "0 4" and /Size 4.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // An entry must be exactly 20 bytes, which is why a space stands before the newline; readers
  // find entries by multiplying.
  for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                     objects.size() + 1, xref);
  return out;
}

}  // namespace

std::string make_navigation_pdf(const std::string& catalog_entries,
                                const std::string& page_one_annots,
                                const std::vector<std::string>& extra) {
  // Positions fix the numbers: catalog 1, page tree 2, pages 3 and 4. The loop below adds contents
  // 5 and 6, then comes font 7, which leaves 8 as the first number for `extra`.
  std::vector<std::string> objects = {
      fmt::format("<< /Type /Catalog /Pages 2 0 R {} >>", catalog_entries),
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << "
                  "/F1 7 0 R >> >> /Contents 5 0 R /Annots [{}] >>",
                  page_one_annots),
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 7 0 R >> "
      ">> /Contents 6 0 R >>"};
  for (const char* text : {"Page one", "Page two"}) {
    const std::string content = fmt::format("BT /F1 24 Tf 20 100 Td ({}) Tj ET\n", text);
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.insert(objects.end(), extra.begin(), extra.end());
  return raw_pdf(objects);
}

std::string make_pdf(const PdfSpec& spec) {
  // Objects: 1 catalog, 2 page root, 3 font, 4 intermediate node (when
  // inheriting), 5 outline root (when asked), then a page and its content per
  // page.
  std::vector<std::string> objects(5);
  const std::size_t n = spec.page_texts.size();
  const std::size_t first_page = 6;
  std::string kids;
  // Page i is object 6 + 2i and its content the one after it, so three pages give "6 0 R 8 0 R 10
  // 0 R ".
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{} 0 R ", first_page + 2 * i);
  const std::string box = fmt::format("[0 0 {} {}]", spec.width, spec.height);
  const std::string resources = "<< /Font << /F1 3 0 R >> >>";
  const std::string rotate = spec.rotate != 0 ? fmt::format(" /Rotate {}", spec.rotate) : "";

  objects[0] = spec.outlines ? "<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R /PageMode /UseOutlines >>"
                             : "<< /Type /Catalog /Pages 2 0 R >>";
  // When inheriting, the size, fonts and rotation sit on the root and the crop box on the
  // intermediate node, so a reader has to climb two levels from a page to collect them all.
  if (spec.inherit_attributes) {
    objects[1] = fmt::format("<< /Type /Pages /Kids [4 0 R] /Count {} /MediaBox {} /Resources {}{} >>",
                             n, box, resources, rotate);
    objects[3] = fmt::format("<< /Type /Pages /Parent 2 0 R /Kids [{}] /Count {} /CropBox {} >>",
                             kids, n, box);
  } else {
    objects[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n);
    // Nothing refers to object 4 in this shape; the placeholder keeps the font, outline and page
    // numbers the same in both.
    objects[3] = "<< /Unused true >>";
  }
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  objects[4] = "<< /Type /Outlines /Count 0 >>";
  for (std::size_t i = 0; i < n; ++i) {
    // The text starts 100 units below the top edge, at y = 692 for a height of 792. "0 g" sets the
    // fill back to black, as the text would otherwise take the blue of the box.
    std::string content =
        fmt::format("0 0 1 rg 50 50 200 100 re f\nBT /F1 24 Tf 0 g 72 {} Td ({}) Tj ET\n",
                    spec.height - 100, escape_pdf_text(spec.page_texts[i]));
    // A line is 1 + 98 + 1 = 100 bytes and the count rounds up: a padding of 250 adds three lines,
    // 300 bytes. This must come before the length is written below.
    for (std::size_t done = 0; done < spec.content_padding; done += 100) {
      content += "%" + std::string(98, 'x') + "\n";
    }
    if (spec.inherit_attributes) {
      objects.push_back(fmt::format("<< /Type /Page /Parent 4 0 R /Contents {} 0 R >>",
                                    first_page + 2 * i + 1));
    } else {
      objects.push_back(fmt::format(
          "<< /Type /Page /Parent 2 0 R /MediaBox {} /Resources {}{} /Contents {} 0 R >>", box,
          resources, rotate, first_page + 2 * i + 1));
    }
    objects.push_back(
        fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }

  return raw_pdf(objects, spec.padding_bytes);
}

std::filesystem::path write_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
  write_file(path, make_pdf(spec));
  return path;
}

std::string make_empty_page_tree_pdf() {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  const char* objects[] = {"<< /Type /Catalog /Pages 2 0 R >>",
                           "<< /Type /Pages /Kids [] /Count 0 >>"};
  for (std::size_t i = 0; i < 2; ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  out += "xref\n0 3\n0000000000 65535 f \n";
  for (const auto offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return out;
}

namespace {

// Raw deflate of `data`, ending with a full flush (so the piece can be
// repeated) or with the final block.
std::string deflate_piece(z_stream& z, std::string_view data, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[1 << 16];
  // A completely filled buffer may mean that more output is waiting, so deflate runs again until
  // it leaves room.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    ::deflate(&z, flush);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

// Turns raw deflate data into a zlib stream. `adler` must be the checksum of the uncompressed
// data; it is stored with its highest byte first.
std::string zlib_wrap(const std::string& raw, uLong adler) {
  std::string out = "\x78\x9c";
  out += raw;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xff));
  return out;
}

std::string deflate_all(std::string_view data) {
  z_stream z{};
  // Negative window bits ask zlib for raw deflate without header and checksum, which zlib_wrap
  // adds afterwards.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string raw = deflate_piece(z, data, Z_FINISH);
  deflateEnd(&z);
  return zlib_wrap(raw, adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()),
                                static_cast<uInt>(data.size())));
}

}  // namespace

// The count is written as given and never compared with the pages: 2 pages and a count of 5 give
// /Kids [3 0 R 4 0 R ] with /Count 5.
std::string make_miscounted_page_tree_pdf(int pages, int count) {
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", i + 3);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count)};
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
  }
  return raw_pdf(objects);
}

std::string make_unreadable_catalog_pdf() {
  // Object 1, which the trailer names as the root, is a plain number. The page tree and page are
  // well formed, so the catalog is what a reader stumbles over.
  return raw_pdf({"42", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"});
}

std::string make_decompression_bomb_pdf(std::uint64_t inflated_bytes) {
  // The object stream's content: the offsets of its three objects, then a
  // long run of NUL bytes (white space to a PDF reader) before the objects.
  // The catalog is at offset 0: a reader skips the whole run to find it.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"};
  constexpr std::size_t kChunk = 1 << 20;
  // The size is rounded down to whole chunks of 1 MiB, but at least one is used: 2.5 MiB gives two
  // chunks, 10 bytes give one.
  const std::uint64_t chunks = std::max<std::uint64_t>(1, inflated_bytes / kChunk);
  std::string tail;
  std::string header;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Offsets count from the end of this header. Object 1 is given 0, the start of the NUL run,
    // although its text follows the run; object 2 comes 34 bytes after the run, since the catalog
    // and its newline take 34.
    header += fmt::format("{} {} ", i + 1, i == 0 ? 0 : chunks * kChunk + tail.size());
    tail += objects[i] + "\n";
  }
  const std::uint64_t first = header.size();

  // The inner layer: each piece is flushed fully, so the zero chunk's
  // compressed form can simply be repeated.
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(kChunk, '\0');
  std::string inner = deflate_piece(z, header, Z_FULL_FLUSH);
  // A full flush ends on a byte boundary and forgets earlier data, so this piece refers to nothing
  // before it and its copies can follow one another.
  const std::string zero_piece = deflate_piece(z, zeros, Z_FULL_FLUSH);
  inner.reserve(inner.size() + zero_piece.size() * chunks + 1024);
  for (std::uint64_t i = 0; i < chunks; ++i) inner += zero_piece;
  inner += deflate_piece(z, tail, Z_FINISH);
  deflateEnd(&z);
  const uLong start = adler32(0, nullptr, 0);
  const uLong header_adler =
      adler32(start, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size()));
  const uLong zero_adler =
      adler32(start, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong adler = header_adler;
  // The checksum covers the inflated bytes. Combining the parts' checksums avoids building the
  // whole run in memory, but the order must match the stream: header, chunks, tail.
  for (std::uint64_t i = 0; i < chunks; ++i) adler = adler32_combine(adler, zero_adler, kChunk);
  adler = adler32_combine(adler,
                          adler32(start, reinterpret_cast<const Bytef*>(tail.data()),
                                  static_cast<uInt>(tail.size())),
                          static_cast<z_off_t>(tail.size()));
  // The inner stream is mostly one repeated piece, so a second compression shrinks it greatly. A
  // reader has to undo both layers, hence the two filters below.
  const std::string stream = deflate_all(zlib_wrap(inner, adler));

  std::string out = "%PDF-1.5\n";
  const std::size_t stm_offset = out.size();
  out += fmt::format(
      "4 0 obj\n<< /Type /ObjStm /N 3 /First {} /Length {} /Filter [/FlateDecode /FlateDecode] "
      ">>\nstream\n",
      first, stream.size());
  out += stream;
  out += "\nendstream\nendobj\n";
  const std::size_t xref_offset = out.size();
  // A cross-reference stream: type 2 entries point into the object stream.
  std::string entries;
  // An entry takes 1 + 4 + 2 = 7 bytes, high byte first, matching /W [1 4 2] below; six entries
  // make 42 bytes.
  auto entry = [&](int type, std::uint32_t field2, std::uint16_t field3) {
    entries.push_back(static_cast<char>(type));
    for (int shift = 24; shift >= 0; shift -= 8) entries.push_back(static_cast<char>((field2 >> shift) & 0xff));
    entries.push_back(static_cast<char>(field3 >> 8));
    entries.push_back(static_cast<char>(field3 & 0xff));
  };
  // Entries go by object number from 0: the free entry, objects 1 to 3 as indexes 0 to 2 within
  // object stream 4, then objects 4 and 5 by file offset. The cross-reference stream thus lists
  // itself.
  entry(0, 0, 0xffff);
  entry(2, 4, 0);
  entry(2, 4, 1);
  entry(2, 4, 2);
  entry(1, static_cast<std::uint32_t>(stm_offset), 0);
  entry(1, static_cast<std::uint32_t>(xref_offset), 0);
  out += fmt::format(
      "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n",
      entries.size());
  out += entries;
  // No trailer is needed, as the stream's own dictionary carries /Size and /Root.
  out += fmt::format("\nendstream\nendobj\nstartxref\n{}\n%%EOF\n", xref_offset);
  return out;
}

std::string make_endless_drawing_pdf(int fan_out, int depth) {
  // Objects: 1 catalog, 2 pages, 3 page, 4 its content, then forms 5.. of
  // which each draws the next one fan_out times; the last fills a rectangle.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /XObject << /F 5 0 R >> >> >>"};
  const std::string page_content = "/F Do";
  objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", page_content.size(),
                                page_content));
  for (int level = 0; level < depth; ++level) {
    const int number = 5 + level;
    std::string content;
    std::string resources;
    // Every form but the last only draws its successor. With fan_out 3 and depth 3, form 5 draws
    // form 6 three times, form 6 draws form 7 three times, and form 7 fills once per call: 9
    // fills. The depth must be at least 1 for form 5, which the page draws, to exist.
    if (level + 1 < depth) {
      for (int i = 0; i < fan_out; ++i) content += "/F Do ";
      resources = fmt::format("/Resources << /XObject << /F {} 0 R >> >>", number + 1);
    } else {
      content = "0 0 1 rg 10 10 100 100 re f";
    }
    objects.push_back(fmt::format(
        "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] {} /Length {} >>\nstream\n{}\nendstream",
        resources, content.size(), content));
  }
  return raw_pdf(objects);
}

std::string make_huge_path_pdf(std::uint64_t segments) {
  std::string content = "0 0 1 rg 100 300 m\n";
  content.reserve(segments * 9 + 64);
  // Each round adds two segments, so an odd count loses one: 5 segments give two rounds and 4
  // lines. No paint operator comes in between, which keeps them all in one path for the single
  // "f".
  for (std::uint64_t i = 0; i < segments / 2; ++i) content += "300 400 l 500 300 l\n";
  content += "f\n";
  const std::string packed = deflate_all(content);
  // /Length is the compressed size, since it counts the bytes stored in the file.
  return raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                  fmt::format("<< /Length {} /Filter /FlateDecode >>\nstream\n", packed.size()) +
                      packed + "\nendstream"});
}

ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& args) {
  kestrin_common::ChildProcess::Options options;
  options.program = program;
  options.args = args;
  options.stdout_mode = kestrin_common::ChildProcess::Stdio::Pipe;
  options.stderr_mode = kestrin_common::ChildProcess::Stdio::Null;
  auto child = kestrin_common::ChildProcess::spawn(options);
  // A program that cannot be started gives the default result: exit code -1 and no output.
  if (!child) return {};
  ToolResult result;
  // The output is read to its end before waiting; a child that filled the pipe would otherwise
  // block and never exit.
  result.out = kestrin_common::read_all(child->stdout_fd());
  result.exit_code = child->wait();
  return result;
}

}  // namespace kestrin_test
