#include "app/build_variant.h"

namespace kestrin_app {

namespace {

// The version this build reports; the about section finds its release notes
// by it, and the updater compares offered versions with it.
constexpr const char* kVersion = "0.1.0-beta.24";

// Where the updater asks for a newer version. The host is a placeholder that
// does not exist: a deployment puts its own update service here.
constexpr const char* kUpdateEndpoint =
    "https://updates.kestrin-app.example/functions/v1/kestrin-update"
    "?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The minisign public key that update packages must be signed with, as the
// base64 of the key file's text. Its secret half is not part of the sources.
constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTQ4RTQ5MDI3MUVCNkUxQgpSV1FiYnV0eEFrbU9w"
    "SkYxdjZ6ZzhxcjFYeG1VMXBPTVFuZnpGNDNBaWpHRXBjRjhkWmtGbEhkUgo=";

}  // namespace

BuildVariant shipped_variant() {
  BuildVariant variant;
  variant.version = kVersion;
  variant.updater.endpoint = kUpdateEndpoint;
  variant.updater.public_key = kUpdatePublicKey;
  return variant;
}

}  // namespace kestrin_app
