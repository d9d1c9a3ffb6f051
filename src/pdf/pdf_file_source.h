#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <qpdf/InputSource.hh>
#include <string>
#include <vector>

// A PDF file as the PDF library reads it, through positioned reads and a
// window of its own. The library moves about a file constantly while it parses
// (every token asks for the position and many seek); here a move is
// arithmetic, where the library's stdio-based source makes a system call for
// each. Belongs to one thread at a time, like the document that reads it.
namespace kestrin_pdf::pdf_file_source {

class PdfFileSource : public InputSource {
 public:
  // Opens the file; throws std::runtime_error "open <path>: <reason>" when it
  // cannot, as the library's own source does.
  explicit PdfFileSource(const std::filesystem::path& path);
  ~PdfFileSource() override;
  PdfFileSource(const PdfFileSource&) = delete;
  PdfFileSource& operator=(const PdfFileSource&) = delete;

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return position_; }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { position_ = 0; }
  // Throws std::runtime_error when the system fails the read.
  size_t read(char* out, size_t length) override;
  void unreadCh(char ch) override;

  // Frees the window between bursts of parsing; the next read makes a new one.
  void release_window();
  // Frees the window once parsing is over. Later reads (of stream data, when
  // a document that copied from this file is written) go straight to the
  // caller's buffer: a file let go keeps no memory of its own.
  void end_parsing();

 private:
  void fill_window(qpdf_offset_t at);

  std::string name_;
  int fd_ = -1;
  qpdf_offset_t size_ = 0;
  qpdf_offset_t position_ = 0;
  std::vector<char> window_;
  qpdf_offset_t window_start_ = 0;
  std::size_t window_length_ = 0;
  bool windowed_ = true;
};

}  // namespace kestrin_pdf::pdf_file_source
