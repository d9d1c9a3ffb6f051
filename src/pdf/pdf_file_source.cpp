#include "pdf/pdf_file_source.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrin_pdf::pdf_file_source {

namespace {

// Large enough that parsing a page's objects takes a few reads; reads of at
// least this much (stream data) go straight to the caller's buffer.
constexpr std::size_t kWindowBytes = 64 * 1024;

std::runtime_error system_failure(const std::string& what, int error) {
  return std::runtime_error(fmt::format("{}: {}", what, std::generic_category().message(error)));
}

}  // namespace

PdfFileSource::PdfFileSource(const std::filesystem::path& path) : name_(path.string()) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw system_failure("open " + name_, errno);
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const int error = errno;
    ::close(fd_);
    throw system_failure("open " + name_, error);
  }
  size_ = info.st_size;
}

PdfFileSource::~PdfFileSource() {
  ::close(fd_);
}

void PdfFileSource::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t to = offset;
  if (whence == SEEK_CUR) to += position_;
  if (whence == SEEK_END) to += size_;
  if (to < 0) throw system_failure("seek " + name_, EINVAL);
  position_ = to;
}

void PdfFileSource::unreadCh(char) {
  if (position_ > 0) --position_;
}

void PdfFileSource::release_window() {
  std::vector<char>().swap(window_);
  window_length_ = 0;
}

void PdfFileSource::end_parsing() {
  release_window();
  windowed_ = false;
}

void PdfFileSource::fill_window(qpdf_offset_t at) {
  window_.resize(kWindowBytes);
  window_start_ = at;
  window_length_ = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, window_.data(), window_.size(), at);
    if (got >= 0) {
      window_length_ = static_cast<std::size_t>(got);
      return;
    }
    if (errno != EINTR) throw system_failure("read " + name_, errno);
  }
}

size_t PdfFileSource::read(char* out, size_t length) {
  last_offset = position_;
  std::size_t done = 0;
  while (done < length && position_ < size_) {
    const std::size_t wanted = length - done;
    if (wanted >= kWindowBytes || !windowed_) {
      const ssize_t got = ::pread(fd_, out + done, wanted, position_);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw system_failure("read " + name_, errno);
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
      position_ += got;
      continue;
    }
    if (position_ < window_start_ ||
        position_ >= window_start_ + static_cast<qpdf_offset_t>(window_length_)) {
      fill_window(position_);
      if (window_length_ == 0) break;
    }
    const auto from = static_cast<std::size_t>(position_ - window_start_);
    const std::size_t n = std::min(wanted, window_length_ - from);
    std::memcpy(out + done, window_.data() + from, n);
    done += n;
    position_ += static_cast<qpdf_offset_t>(n);
  }
  // Nothing to read: the position goes to the end of the file, where the
  // library's own reader leaves it.
  if (done == 0 && length > 0) {
    position_ = size_;
    last_offset = size_;
  }
  return done;
}

// As the library's own file source does: the offset of the next CR or LF
// from here (or the end of the file), leaving the position past the run of
// CRs and LFs that starts there.
qpdf_offset_t PdfFileSource::findAndSkipNextEOL() {
  char chunk[4096];
  for (;;) {
    const qpdf_offset_t at = position_;
    const std::size_t length = read(chunk, sizeof chunk);
    if (length == 0) return position_;
    const char* end = chunk + length;
    const char* found = std::find_if(static_cast<const char*>(chunk), end,
                                     [](char c) { return c == '\r' || c == '\n'; });
    if (found == end) continue;
    const qpdf_offset_t eol = at + (found - chunk);
    position_ = eol + 1;
    char c = 0;
    while (read(&c, 1) == 1) {
      if (c != '\r' && c != '\n') {
        unreadCh(c);
        break;
      }
    }
    return eol;
  }
}

}  // namespace kestrin_pdf::pdf_file_source
