// The page files' reader against the library's own file reader: the same
// bytes, positions and line ends for the moves the parser makes, across the
// reader's window and at the end of the file.
#include "pdf/pdf_file_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <qpdf/FileInputSource.hh>
#include <string>
#include <vector>

#include "support/pdf_fixtures.h"
#include "support/temp_dir.h"

namespace {

using kestrin_pdf::pdf_file_source::PdfFileSource;

struct Step {
  enum Kind { Seek, SeekFromEnd, SeekBack, Read, NextLine, Unread } kind;
  long long amount;
};

// Runs the steps on a source, writing what each step gives to a log.
std::vector<std::string> replay(InputSource& source, const std::vector<Step>& steps) {
  std::vector<std::string> log;
  int last_read = -1;  // the last byte read, or -1
  for (const Step& step : steps) {
    try {
      switch (step.kind) {
        case Step::Seek:
          source.seek(step.amount, SEEK_SET);
          break;
        case Step::SeekFromEnd:
          source.seek(-step.amount, SEEK_END);
          break;
        case Step::SeekBack:
          source.seek(-step.amount, SEEK_CUR);
          break;
        case Step::Read: {
          std::string bytes(static_cast<std::size_t>(step.amount), '\0');
          bytes.resize(source.read(bytes.data(), bytes.size()));
          last_read = bytes.empty() ? -1 : static_cast<unsigned char>(bytes.back());
          log.push_back("read " + bytes + " from " + std::to_string(source.getLastOffset()));
          break;
        }
        case Step::NextLine:
          log.push_back("eol " + std::to_string(source.findAndSkipNextEOL()));
          break;
        case Step::Unread:
          // The parser only ever puts back a character it has just read.
          if (last_read >= 0) source.unreadCh(static_cast<char>(last_read));
          last_read = -1;
          break;
      }
    } catch (const std::exception&) {
      log.push_back("error");
    }
    log.push_back("at " + std::to_string(source.tell()));
  }
  return log;
}

TEST(PdfFileSource, MovesAndReadsAsTheLibrarysOwnReader) {
  // A long run of text without line ends puts the later lines past the
  // reader's window.
  const std::string filler(70'000, 'a');
  const std::vector<std::string> files = {
      "%PDF-1.7\n1 0 obj\r\n<< >>\r\n\r\nendobj\rstream\n\nxref",
      "no line end at all",
      "ends in line ends\r\n\r\n",
      "\n\r\nstarts with them",
      filler + "\r\nafter the window\n" + filler + "tail",
      "",
  };
  const std::vector<std::vector<Step>> scripts = {
      {{Step::NextLine, 0}, {Step::NextLine, 0}, {Step::NextLine, 0}, {Step::NextLine, 0}},
      {{Step::Read, 5}, {Step::Unread, 0}, {Step::Read, 3}, {Step::NextLine, 0}, {Step::Read, 4}},
      {{Step::SeekFromEnd, 4}, {Step::Read, 10}, {Step::Read, 1}, {Step::NextLine, 0}},
      {{Step::Seek, 69'990}, {Step::Read, 20}, {Step::SeekBack, 15}, {Step::Read, 100'000}},
      {{Step::Seek, 2},
       {Step::NextLine, 0},
       {Step::Read, 2},
       {Step::Seek, 1'000'000},
       {Step::Read, 4},
       {Step::NextLine, 0}},
      {{Step::Read, 140'000}, {Step::Seek, 0}, {Step::Read, 65'536}, {Step::Read, 70'000}},
  };
  kestrin_test::TempDir dir;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const auto path = dir / ("file-" + std::to_string(f));
    kestrin_test::write_file(path, files[f]);
    for (std::size_t s = 0; s < scripts.size(); ++s) {
      FileInputSource theirs(path.c_str());
      PdfFileSource ours(path);
      EXPECT_EQ(replay(ours, scripts[s]), replay(theirs, scripts[s]))
          << "file " << f << ", script " << s;
    }
  }
}

TEST(PdfFileSource, AMissingFileIsNamedInTheError) {
  kestrin_test::TempDir dir;
  try {
    PdfFileSource source(dir / "gone.pdf");
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir / "gone.pdf").string() + ": No such file or directory");
  }
}

}  // namespace
