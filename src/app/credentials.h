#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "common/record_fields.h"

namespace kestrin_app {

enum class CredentialKeepingKind { SecretService, Session };
constexpr auto enum_words(std::type_identity<CredentialKeepingKind>) {
  return kestrin_common::record_fields::words<CredentialKeepingKind>(
      {{CredentialKeepingKind::SecretService, "secret-service"},
       {CredentialKeepingKind::Session, "session"}});
}

// Whether the secrets outlive this process, as the page tells the user:
// kind "secret-service" (the desktop session keeps them) or "session" (this
// process's memory only), with the reason where a store was wanted and failed.
struct CredentialKeeping {
  CredentialKeepingKind kind = CredentialKeepingKind::Session;
  std::optional<std::string> reason;
};
constexpr auto record_table(std::type_identity<CredentialKeeping>) {
  namespace rf = kestrin_common::record_fields;
  return rf::table("CredentialKeeping", rf::field("kind", &CredentialKeeping::kind),
                   rf::field("reason", &CredentialKeeping::reason));
}

// Where the interface keeps the model-server secrets it must not write to local
// storage. Entries are addressed by a key (the settings key) and a field name.
// Safe from any thread; calls may block.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual CredentialKeeping keeping() = 0;
  virtual std::expected<std::optional<std::string>, std::string> get(const std::string& key,
                                                                     const std::string& field) = 0;
  virtual std::expected<void, std::string> set(const std::string& key, const std::string& field,
                                               const std::string& value) = 0;
  virtual std::expected<void, std::string> remove(const std::string& key,
                                                  const std::string& field) = 0;
};

// Holds the secrets in this process's memory only (the browser transport).
class MemoryCredentialStore final : public CredentialStore {
 public:
  CredentialKeeping keeping() override { return {CredentialKeepingKind::Session, std::nullopt}; }
  std::expected<std::optional<std::string>, std::string> get(const std::string& key,
                                                             const std::string& field) override;
  std::expected<void, std::string> set(const std::string& key, const std::string& field,
                                       const std::string& value) override;
  std::expected<void, std::string> remove(const std::string& key,
                                          const std::string& field) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> values_;
};

// The desktop session's Secret Service, through libsecret. Absent when the
// build has no libsecret.
std::unique_ptr<CredentialStore> make_secret_service_store(const std::string& application_id);

}  // namespace kestrin_app
