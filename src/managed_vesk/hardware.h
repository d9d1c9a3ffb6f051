#pragma once

// Whether this machine can run a profile's model server. Only the CUDA rows are
// actually checked (NVIDIA's tool reports the GPUs and their compute
// capability, SM75 or newer is required); every other row passes with its
// hardware requirement as the message. Nothing is cached: each call runs the
// tool again. Blocks while the tool runs; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "common/record_fields.h"
#include "managed_vesk/profile.h"

namespace managed_vesk::hardware {

struct HardwareSupport {
  bool supported = false;
  std::optional<std::string> gpuName;
  std::optional<std::string> computeCapability;
  std::string message;
};
constexpr auto record_table(std::type_identity<HardwareSupport>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("HardwareSupport", rf::field("supported", &HardwareSupport::supported),
                   rf::field("gpuName", &HardwareSupport::gpuName),
                   rf::field("computeCapability", &HardwareSupport::computeCapability),
                   rf::field("message", &HardwareSupport::message));
}

HardwareSupport inspect(const RuntimeProfile& profile);

// The "no usable GPU" answer with the given GPU fields.
HardwareSupport unsupported(std::optional<std::string> gpu_name,
                            std::optional<std::string> compute_capability);

// Judges the tool's standard output ("name, major.minor" lines).
HardwareSupport judge_gpu_listing(std::string_view output);

}  // namespace managed_vesk::hardware

namespace managed_vesk {

// The command: the hardware check of the default profile.
hardware::HardwareSupport get_managed_vesk_hardware_support();

}  // namespace managed_vesk
