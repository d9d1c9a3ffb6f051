/*
 * Runs the shared archive reader with the pack's limits and turns its failures into messages for
 * the user. extract_archive_with_limits picks the format from a name, copies ArchiveLimits into
 * the reader's own limits, and converts the result to ArchiveStats. When the reader stops,
 * archive_failure_message words the failure, using the same format for its labels. No state is
 * kept between calls.
 */
#include "managed_pdf2zh/pack_extract.h"

#include <fmt/core.h>

namespace managed_pdf2zh::install {

namespace archive = kestrin_common::archive;
using archive::Fault;

// The fault decides which fields of the failure are read, so each case relies on the reader having
// filled those in. The format changes the wording alone. There is no default case, which lets a
// compiler point out a fault that has no message yet.
std::string archive_failure_message(const archive::Failure& f, archive::Format format) {
  const bool zip = format == archive::Format::Zip;
  const char* kind = zip ? "ZIP" : "tar.gz";
  switch (f.fault) {
    // The same text that the download and the digest step return, so a cancellation reads alike in
    // whichever step it is noticed.
    case Fault::Cancelled: return std::string(kCancelledMessage);
    case Fault::Open: return fmt::format("无法打开 {}: {}", kind, f.detail);
    case Fault::ReadEntry: return fmt::format("无法读取 {} 目录项: {}", kind, f.detail);
    // A ZIP gets the wording of PathOutside here, while a tar.gz distinguishes a path that cannot
    // be parsed from one that leaves the destination.
    case Fault::UnreadablePath:
      return zip ? fmt::format("ZIP 包含越界路径: {}", f.path)
                 : fmt::format("tar.gz 路径无法解析: {}", f.path);
    case Fault::PathOutside:
      return zip ? fmt::format("ZIP 包含越界路径: {}", f.path)
                 : fmt::format("archive 路径越界: {}", f.path);
    case Fault::EmptyPath: return "archive 包含空路径。";
    case Fault::DuplicatePath: return fmt::format("archive 包含重复路径: {}", f.path);
    case Fault::FileTooLarge:
      return fmt::format("archive 单文件超过安全上限: {} ({} > {} bytes)", f.path, f.value,
                         f.limit);
    // Both faults share one message, so value and limit are shown as byte counts in either case.
    case Fault::TotalTooLarge:
    case Fault::RatioTooLarge:
      return fmt::format("archive 解压体积超过安全上限（{} > {} bytes）。", f.value, f.limit);
    case Fault::TooManyFiles:
      return fmt::format("archive 文件数超过安全上限（{} > {}）。", f.value, f.limit);
    case Fault::TooManySymlinks:
      return fmt::format("archive symlink 数超过安全上限（{} > {}）。", f.value, f.limit);
    // One fault covers three counters, and detail names which one. Text other than "files" or
    // "symlinks" is reported as the unpacked size, so a renamed detail in the reader would
    // silently change the message.
    case Fault::Overflow:
      if (f.detail == "files") return "archive 文件数计算溢出。";
      if (f.detail == "symlinks") return "archive symlink 数计算溢出。";
      return "archive 解压体积计算溢出。";
    case Fault::ZipSymlink: return fmt::format("ZIP 包含不允许的 symlink: {}", f.path);
    case Fault::ForbiddenType:
      return fmt::format("tar.gz 包含不允许的目录项类型 {}: {}", f.type_flag, f.path);
    case Fault::LinkWithData:
      return fmt::format("tar.gz 目录或链接条目包含异常数据: {} ({} bytes)", f.path, f.value);
    case Fault::LinkWithoutTarget:
      // Anything other than a hard link is called a symlink here.
      return fmt::format("tar.gz {} 缺少目标: {}",
                         f.link_type == archive::EntryType::Hardlink ? "hardlink" : "symlink",
                         f.path);
    case Fault::LinkAbsolute:
      return fmt::format("archive link 使用绝对目标: {} -> {}", f.path, f.target);
    case Fault::LinkOutside: return fmt::format("archive link 目标越界: {}", f.target);
    case Fault::ThroughSymlink:
      return fmt::format("archive 路径经过 symlink，拒绝解压: {}", f.path);
    case Fault::HardlinkUntrusted:
      return fmt::format("archive hardlink 目标不是受信任的普通文件: {} -> {}", f.path, f.target);
    case Fault::CreateDirectory:
      return fmt::format("无法创建 {} 目录 {}: {}", kind, f.path, f.detail);
    case Fault::CreateParent: return fmt::format("无法创建 archive 目录 {}: {}", f.path, f.detail);
    case Fault::CreateFile: return fmt::format("无法创建 archive 文件 {}: {}", f.path, f.detail);
    case Fault::ReadData: return fmt::format("读取 archive 文件 {} 失败: {}", f.path, f.detail);
    case Fault::WriteData: return fmt::format("写入 archive 文件 {} 失败: {}", f.path, f.detail);
    case Fault::ExceedsDeclared: return fmt::format("archive 单文件超过声明或安全上限: {}", f.path);
    case Fault::WrittenTotalTooLarge:
      return fmt::format("archive 实际解压体积超过安全上限（{} > {} bytes）。", f.value, f.limit);
    // value and limit change their meaning for this fault: they are printed as the declared and
    // the actual size, not as an amount and its maximum.
    case Fault::SizeMismatch:
      return fmt::format("{} 文件大小不匹配: {}（声明 {}，实际 {}）。", kind, f.path, f.value,
                         f.limit);
    case Fault::SetPermissions:
      return fmt::format("无法设置 archive 文件权限 {}: {}", f.path, f.detail);
    case Fault::PlanMismatch:
      // As with Overflow, detail selects the wording, and the general size message serves for the
      // rest.
      if (f.detail == "hardlink") return "tar.gz hardlink 与预检结果不一致。";
      if (f.detail == "symlink") return "tar.gz symlink 与预检结果不一致。";
      return fmt::format("{} 实际解压体积与预检结果不一致。", kind);
    case Fault::HardlinkChainUnresolved: return "archive hardlink 目标链无法解析。";
    case Fault::CreateHardlink:
      return fmt::format("无法创建 archive hardlink {} -> {}: {}", f.path, f.target, f.detail);
    case Fault::CreateSymlink:
      return fmt::format("无法创建 archive symlink {} -> {}: {}", f.path, f.target, f.detail);
  }
  // Reached when the fault matches no case above; the reader's own description then stands in.
  return archive::describe(f);
}

std::expected<ArchiveStats, std::string> extract_archive_with_limits(
    const std::filesystem::path& archive_path, const std::filesystem::path& destination,
    std::string_view archive_name, const ArchiveLimits& limits,
    const kestrin_common::CancelFlag& cancel) {
  // The format comes from the name passed in, not from archive_path, so a partial file needs no
  // telling extension. An unknown name is refused before the archive is opened.
  const auto format = archive::format_from_name(archive_name);
  if (!format) return std::unexpected(fmt::format("不支持的 PDF 组件 archive 格式: {}", archive_name));
  archive::Limits checks;
  // Copied by name because all of these are plain integers, and a swapped pair would compile. On
  // Linux, max_files becomes 24,809 and max_file_bytes 268,435,456.
  checks.max_total_bytes = limits.unpacked_bytes_limit;
  checks.max_files = limits.file_count_limit;
  checks.max_symlinks = limits.symlink_count_limit;
  checks.max_file_bytes = limits.single_file_bytes_limit;
  // ArchiveLimits has no ratio field, so this value is the same for every pack.
  checks.max_ratio = 0;
  auto stats = archive::extract(archive_path, *format, destination, checks, cancel);
  if (!stats) return std::unexpected(archive_failure_message(stats.error(), *format));
  // Filled by position in the order of ArchiveStats: total bytes, files, symbolic links, largest
  // file. A change to that struct must be matched here.
  return ArchiveStats{stats->total_bytes, stats->files, stats->symlinks, stats->max_file_bytes};
}

}  // namespace managed_pdf2zh::install
