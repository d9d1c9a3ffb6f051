/*
 * Decides whether the machine can run a runtime profile and words the answer for the user. inspect
 * answers at once for profiles that need no GPU query; otherwise it runs nvidia-smi and hands the
 * output to judge_gpu_listing, which parses one GPU per line and compares its compute capability
 * with 7.5. Nothing is kept between calls, and a failed query comes back as an unsupported result
 * with a message.
 */
#include "managed_vesk/hardware.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "common/child_process.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace managed_vesk::hardware {

namespace {

namespace text = kestrin_common::text;

// Holds the capability twice: as text for messages and as two numbers for the comparison, because
// as text "10.0" would sort before "7.5".
struct GpuRecord {
  std::string name;
  std::string capability;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// An optional "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // After the digit check, overflow is what can still fail here: 4294967295 passes, 4294967296
  // does not.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<GpuRecord> parse_line(std::string_view raw) {
  const std::string_view line = text::trim(raw);
  if (line.empty()) return std::nullopt;
  // The last comma is the separator, so a name with commas stays whole: "A, B, 7.5" gives the name
  // "A, B" and the capability "7.5".
  const std::size_t comma = line.rfind(',');
  if (comma == std::string_view::npos) return std::nullopt;
  GpuRecord record;
  record.name = std::string(text::trim(line.substr(0, comma)));
  const std::string_view capability = text::trim(line.substr(comma + 1));
  const std::size_t dot = capability.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = parse_u32(capability.substr(0, dot));
  // The minor part is everything after the first dot, so "7.5.1" leaves "5.1", which is refused
  // and drops the line.
  const auto minor = parse_u32(capability.substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  record.capability = std::string(capability);
  record.major = *major;
  record.minor = *minor;
  return record;
}

std::string without_dots(std::string_view capability) {
  std::string out;
  for (char c : capability) {
    if (c != '.') out.push_back(c);
  }
  return out;
}

HardwareSupport failure(std::string message) {
  return HardwareSupport{false, std::nullopt, std::nullopt, std::move(message)};
}

}  // namespace

HardwareSupport unsupported(std::optional<std::string> gpu_name,
                            std::optional<std::string> compute_capability) {
  return HardwareSupport{
      false, std::move(gpu_name), std::move(compute_capability),
      "未检测到可用的 NVIDIA CUDA GPU。VESK Lightning 仅支持 SM75 或更新的 NVIDIA GPU。"};
}

HardwareSupport judge_gpu_listing(std::string_view output) {
  const std::string decoded = text::to_utf8_lossy(output);
  std::vector<GpuRecord> records;
  for (auto line : text::split_lines(decoded)) {
    if (auto record = parse_line(line)) records.push_back(std::move(*record));
  }
  if (records.empty()) return unsupported(std::nullopt, std::nullopt);
  for (const auto& r : records) {
    // One sufficient GPU is enough, and the first in listing order is reported. 7.5 and 8.0 pass,
    // 7.2 does not.
    if (r.major > 7 || (r.major == 7 && r.minor >= 5)) {
      return HardwareSupport{true, r.name, r.capability,
                             fmt::format("已检测到 {}（SM{}）。", r.name, without_dots(r.capability))};
    }
  }
  const auto& first = records.front();
  return HardwareSupport{
      false, first.name, first.capability,
      fmt::format("检测到 {}（计算能力 {}），但 VESK Lightning 需要 SM75 或更新的 NVIDIA GPU。",
                  first.name, first.capability)};
}

HardwareSupport inspect(const RuntimeProfile& profile) {
  // Other providers count as supported without a look at the hardware; the message is the
  // profile's own requirement text.
  if (profile.providerKind != RuntimeProviderKind::Lightning) {
    return HardwareSupport{true, std::nullopt, std::nullopt, std::string(profile.hardwareRequirement)};
  }
  // Only the Linux form of the tool is looked for on this build: its name,
  // found through PATH when it starts.
  if (profile.platformOs != "linux") {
    return failure("未检测到 NVIDIA 驱动。VESK Lightning 需要 NVIDIA GPU，且计算能力不低于 SM75。");
  }
  kestrin_common::ChildProcess::Options options;
  options.program = "nvidia-smi";
  options.search_path = true;
  options.args = {"--query-gpu=name,compute_cap", "--format=csv,noheader,nounits"};
  auto output = kestrin_common::run_and_capture(options);
  if (!output) return failure("无法读取 NVIDIA GPU 信息。请确认显卡驱动已正确安装。");
  // The output is judged only after a successful exit, so an error text from the tool is not
  // parsed as a GPU list.
  if (!output->success()) return failure("NVIDIA 驱动未能返回 GPU 信息。请更新驱动后重试。");
  return judge_gpu_listing(output->out);
}

}  // namespace managed_vesk::hardware

namespace managed_vesk {

hardware::HardwareSupport get_managed_vesk_hardware_support() {
  return hardware::inspect(profile::default_profile());
}

}  // namespace managed_vesk
