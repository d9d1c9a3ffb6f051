/*
 * Keeps secrets in the desktop's Secret Service through libsecret, behind the CredentialStore
 * interface. Reading, storing and removing share one pattern: a synchronous libsecret call on the
 * shared schema, which blocks the calling thread, then a check of the GError, which alone decides
 * between success and an error text. The availability check is itself such a read.
 */
#include <libsecret/secret.h>

#include <fmt/core.h>

#include "app/credentials.h"

namespace kestrin_app {

namespace {

// One schema for the interface's secrets: the settings key and the field name
// address an entry.
const SecretSchema* credential_schema(const std::string& application_id) {
  // Both statics are set on the first call and kept for the process, so a later call with another
  // application_id still gets the first schema. The name is static too because the schema holds
  // only the pointer from c_str().
  static const std::string name = application_id + ".Credential";
  static const SecretSchema schema = {
      name.c_str(),
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes ownership of error: the message is copied before the error is freed, and the caller must
// not use its pointer afterwards.
std::string failure(const char* what, GError* error) {
  std::string out = fmt::format("the credential store could not {}: {}", what,
                                error != nullptr ? error->message : "unknown error");
  g_clear_error(&error);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string application_id)
      : schema_(credential_schema(application_id)) {}

  // A lookup that finds nothing answers whether the session has a Secret
  // Service at all; without one, what the page enters lasts for this run only.
  CredentialKeeping keeping() override {
    auto probe = get("kestrin-keeping-probe", "probe");
    if (!probe) return {CredentialKeepingKind::Session, probe.error()};
    return {CredentialKeepingKind::SecretService, std::nullopt};
  }

  std::expected<std::optional<std::string>, std::string> get(const std::string& key,
                                                             const std::string& field) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema_, nullptr, &error, "key", key.c_str(),
                                               "field", field.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure("read a secret", error));
    // Null without an error means there is no such entry: a successful, empty answer, which
    // keeping() counts as a working service.
    if (value == nullptr) return std::optional<std::string>{};
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> set(const std::string& key, const std::string& field,
                                       const std::string& value) override {
    GError* error = nullptr;
    const std::string label = fmt::format("Kestrin {}", field);
    // An entry with the same key and field is replaced. The label is display text and takes no
    // part in lookups.
    secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                               nullptr, &error, "key", key.c_str(), "field", field.c_str(),
                               nullptr);
    if (error != nullptr) return std::unexpected(failure("store a secret", error));
    return {};
  }

  std::expected<void, std::string> remove(const std::string& key,
                                          const std::string& field) override {
    GError* error = nullptr;
    // Clearing an entry that does not exist sets no error, so removing twice succeeds.
    secret_password_clear_sync(schema_, nullptr, &error, "key", key.c_str(), "field",
                               field.c_str(), nullptr);
    if (error != nullptr) return std::unexpected(failure("remove a secret", error));
    return {};
  }

 private:
  const SecretSchema* schema_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(const std::string& application_id) {
  return std::make_unique<SecretServiceStore>(application_id);
}

}  // namespace kestrin_app
