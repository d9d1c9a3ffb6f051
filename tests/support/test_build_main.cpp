// The executable the browser and window tests run: the application built from
// the same sources as the shipped `kestrin`, with the few things a test must
// point at its own loopback peers read from the environment. It is never
// shipped: the shipped executable compiles these values in and reads none of
// these variables.
//
//   KESTRIN_TEST_UPDATE_ENDPOINT   the update endpoint (a loopback HTTPS server)
//   KESTRIN_TEST_UPDATE_PUBKEY     the key update packages must be signed with
//   KESTRIN_TEST_UPDATE_CA_FILE    the certificate the loopback server presents
//   KESTRIN_TEST_PACK_PUBKEY       the key a local layout pack may be signed with
//   KESTRIN_TEST_VESK_MODEL_URL, _SHA256, _SIZE
//                                  the default runtime profile's model, from a mirror
//
// The version it reports is the text of the file "test-version" beside it,
// when there is one, so that a test can make an install folder of an older or
// a newer version from this one executable.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/build_variant.h"
#include "managed_pdf2zh/pack_trust.h"
#include "managed_vesk/profile.h"

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  kestrin_app::BuildVariant variant = kestrin_app::shipped_variant();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::ifstream version(exe.parent_path() / "test-version");
    std::string text;
    if (version && std::getline(version, text) && !trimmed(text).empty()) {
      variant.version = trimmed(text);
    }
  }
  if (const char* endpoint = env("KESTRIN_TEST_UPDATE_ENDPOINT")) variant.updater.endpoint = endpoint;
  if (const char* key = env("KESTRIN_TEST_UPDATE_PUBKEY")) variant.updater.public_key = key;
  if (const char* ca = env("KESTRIN_TEST_UPDATE_CA_FILE")) variant.updater.ca_file = ca;
  if (const char* key = env("KESTRIN_TEST_PACK_PUBKEY")) {
    managed_pdf2zh::install::set_pack_public_key_for_test_build(key);
  }
  const char* model_url = env("KESTRIN_TEST_VESK_MODEL_URL");
  const char* model_sha = env("KESTRIN_TEST_VESK_MODEL_SHA256");
  const char* model_size = env("KESTRIN_TEST_VESK_MODEL_SIZE");
  if (model_url != nullptr && model_sha != nullptr && model_size != nullptr) {
    managed_vesk::profile::replace_model_source_for_test_build(
        managed_vesk::kDefaultProfileId, model_url, model_sha,
        std::strtoull(model_size, nullptr, 10));
  }
  return kestrin_app::main_with(variant, argc, argv);
}
