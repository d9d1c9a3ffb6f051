#pragma once

// Unpacking the layout pack's archive into the installer's staging directory,
// with every path, link, count and size check of the shared archive reader
// and its refusals worded for the user. Synchronous and blocking: the
// installer runs it on its own task.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/archive.h"
#include "common/cancel_flag.h"
#include "managed_pdf2zh/pack_download.h"

namespace managed_pdf2zh::install {

// The user's message for an extraction that stopped.
std::string archive_failure_message(const kestrin_common::archive::Failure& failure,
                                    kestrin_common::archive::Format format);

// Unpacks `archive` into `destination` (a fresh staging directory); the format
// comes from `archive_name` (the profile's pack file name). Nothing is written
// before the whole archive has been accepted; what a failed second pass wrote
// stays for the caller to remove.
std::expected<ArchiveStats, std::string> extract_archive_with_limits(
    const std::filesystem::path& archive, const std::filesystem::path& destination,
    std::string_view archive_name, const ArchiveLimits& limits,
    const kestrin_common::CancelFlag& cancel);

}  // namespace managed_pdf2zh::install
