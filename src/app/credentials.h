#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrin_app {

// Where the interface keeps the model-server secrets it must not write to local
// storage. Entries are addressed by a key (the settings key) and a field name.
// Safe from any thread; calls may block.
// Whether the secrets outlive this process, as the page tells the user:
// kind "secret-service" (the desktop session keeps them) or "session" (this
// process's memory only), with the reason where a store was wanted and failed.
struct CredentialKeeping {
  std::string kind;
  std::optional<std::string> reason;
};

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
  CredentialKeeping keeping() override { return {"session", std::nullopt}; }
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
