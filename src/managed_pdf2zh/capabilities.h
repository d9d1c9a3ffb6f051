#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>


// Which layout engines the application accepts: the requirement compiled into
// the application, the pack's claim in "engine-capabilities.json", and the
// report of a running worker. Every check returns one user-facing message and
// changes nothing on disk; all functions are safe from any thread.
namespace managed_pdf2zh::capabilities {

struct Pdf2zhEngineCapabilities {
  std::uint32_t schema_version = 0;
  std::uint32_t engine_contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;
};

// The compiled-in requirement, parsed afresh on every call.
Pdf2zhEngineCapabilities required_engine_capabilities();

// Checks a claim against `required`; the first failing rule gives the message.
std::expected<void, std::string> validate_claim(std::uint32_t schema_version,
                                                std::uint32_t contract_version,
                                                std::uint32_t engine_revision,
                                                const std::vector<std::string>& words,
                                                const Pdf2zhEngineCapabilities& required);

// Reads and checks "engine-capabilities.json" in a pack directory.
std::expected<Pdf2zhEngineCapabilities, std::string> read_pack_engine_capabilities(
    const std::filesystem::path& pack_dir);

// Checks the "capabilities" value of a worker's ready event; the older report
// form is read only when `trust_legacy` is set.
std::expected<void, std::string> validate_worker_capabilities(const nlohmann::json& reported,
                                                              bool trust_legacy);

// Checks the capability values recorded in an installed pack's manifest.
std::expected<void, std::string> validate_installed_capabilities(
    std::optional<std::uint32_t> schema_version, std::optional<std::uint32_t> contract_version,
    std::optional<std::uint32_t> engine_revision, const std::vector<std::string>& words);

}  // namespace managed_pdf2zh::capabilities
