/*
 * Turns a list of items into an archive with libarchive, writing each one as a header followed by
 * its data if it is a file with content. The small helpers only fill in items; build does the work
 * and accepts names and links as given, since tests want archives that ordinary tools would not
 * make. Failures are reported through gtest's fatal assertions, which is why build returns
 * nothing.
 */
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

namespace kestrin_test {

Item file(std::string path, std::string data, unsigned mode) {
  return {Item::File, std::move(path), std::move(data), mode};
}
Item dir(std::string path) { return {Item::Dir, std::move(path), "", 0755}; }
// For links the data field holds the target, not any content; build reads it according to the
// kind.
Item symlink(std::string path, std::string target) {
  return {Item::Symlink, std::move(path), std::move(target), 0777};
}
Item hardlink(std::string path, std::string target) {
  return {Item::Hardlink, std::move(path), std::move(target), 0644};
}

void build(const std::filesystem::path& out, kestrin_common::archive::Format format,
           const std::vector<Item>& items) {
  archive* a = archive_write_new();
  // Any format other than TarGz is written as ZIP.
  if (format == kestrin_common::archive::Format::TarGz) {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  } else {
    archive_write_set_format_zip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  for (const Item& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.kind) {
      case Item::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, so it has to be set before the header is written and must
        // match the data that follows.
        archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
        break;
      case Item::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case Item::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.data.c_str());
        break;
      case Item::Hardlink:
        // A hard link is a regular entry that also names its target. Its size is 0 because no
        // content follows.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.data.c_str());
        archive_entry_set_size(e, 0);
        break;
      case Item::CharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        // The device number is only stored in the archive; no node is created on this machine, so
        // no special rights are needed.
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case Item::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (item.kind == Item::File && !item.data.empty()) {
      ASSERT_EQ(archive_write_data(a, item.data.data(), item.data.size()),
                static_cast<la_ssize_t>(item.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive, so a failure here means an incomplete file and has to
  // be checked like the other writes.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

}  // namespace kestrin_test
