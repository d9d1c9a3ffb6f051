#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/record_fields.h"
#include "shell/app_handle.h"

// Whether the onboarding window is shown in place of the main window, and the
// onboarding state file ("onboarding.json" in the application local data
// directory) behind that decision. The decision is never cached: every call
// reads the disk afresh. Safe from any thread; nothing here takes a lock, so of
// two saves at the same time the last one wins.
namespace kestrin_app::onboarding {

inline constexpr std::string_view kStateFileName = "onboarding.json";

struct OnboardingState {
  bool completed = false;
  std::optional<std::string> completedAt;
  bool skippedLocalInstall = false;

  bool operator==(const OnboardingState&) const = default;
};
constexpr auto record_table(std::type_identity<OnboardingState>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("OnboardingState", rf::field("completed", &OnboardingState::completed),
                   rf::field("completedAt", &OnboardingState::completedAt),
                   rf::field("skippedLocalInstall", &OnboardingState::skippedLocalInstall));
}

struct OnboardingDecision {
  OnboardingState state;
  bool modelInstalled = false;
  bool needsOnboarding = true;
  std::uint64_t modelSizeBytes = 0;
  std::uint64_t localInstallSizeBytes = 0;
  bool isReturningUser = false;
};
constexpr auto record_table(std::type_identity<OnboardingDecision>) {
  namespace rf = kestrin_common::record_fields;
  using D = OnboardingDecision;
  return rf::table("OnboardingDecision", rf::field("state", &D::state),
                   rf::field("modelInstalled", &D::modelInstalled),
                   rf::field("needsOnboarding", &D::needsOnboarding),
                   rf::field("modelSizeBytes", &D::modelSizeBytes),
                   rf::field("localInstallSizeBytes", &D::localInstallSizeBytes),
                   rf::field("isReturningUser", &D::isReturningUser));
}

// The event the main window hears when onboarding ends.
inline constexpr kestrin_shell::Event<void> kOnboardingCompletedEvent{
    "kestrin-onboarding-completed"};

// The written form: pretty, two blanks of indent, every key, no final newline.
std::string state_text(const OnboardingState& state);
// The read form: one object with the three keys (others ignored, a key given
// twice refused) or an array of exactly three elements in key order.
std::expected<OnboardingState, std::string> parse_state(std::string_view text);

std::expected<std::filesystem::path, std::string> state_path(const kestrin_shell::AppHandle& app);

// Stores the state through the atomic write: a reader (or a crash) finds the
// old file or the new one, never half of one.
std::expected<void, std::string> save(const kestrin_shell::AppHandle& app,
                                      const OnboardingState& state);

// Reads the state (the default state when it cannot be read) and what is
// installed for this build's default runtime profile and layout pack. Never fails.
OnboardingDecision decide(const kestrin_shell::AppHandle& app);

// The current UTC time to the second, "2024-02-29T23:59:59Z".
std::string iso_now();

// The argument of `complete_onboarding_and_open_main`.
struct CompleteOnboardingRequest {
  bool skippedLocalInstall = false;
};
constexpr auto record_table(std::type_identity<CompleteOnboardingRequest>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("CompleteOnboardingRequest",
                   rf::field("skippedLocalInstall", &CompleteOnboardingRequest::skippedLocalInstall));
}

// The commands.
std::expected<OnboardingDecision, std::string> get_onboarding_decision(
    const kestrin_shell::AppHandle& app);
std::expected<OnboardingDecision, std::string> complete_onboarding_and_open_main(
    const kestrin_shell::AppHandle& app, const CompleteOnboardingRequest& request);
std::expected<void, std::string> reopen_onboarding_window(const kestrin_shell::AppHandle& app);

}  // namespace kestrin_app::onboarding
