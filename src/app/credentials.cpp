/*
 * Keeps secrets in a map addressed by the pair of key and field, with one lock held around each
 * access.
 */
#include "app/credentials.h"

namespace kestrin_app {

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::get(
    const std::string& key, const std::string& field) {
  std::lock_guard lock(mutex_);
  auto it = values_.find({key, field});
  // A missing entry is a success holding an empty optional, not an error.
  if (it == values_.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

std::expected<void, std::string> MemoryCredentialStore::set(const std::string& key,
                                                            const std::string& field,
                                                            const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[{key, field}] = value;
  return {};
}

std::expected<void, std::string> MemoryCredentialStore::remove(const std::string& key,
                                                               const std::string& field) {
  std::lock_guard lock(mutex_);
  // Erasing an absent entry does nothing, so removal can be repeated.
  values_.erase({key, field});
  return {};
}

}  // namespace kestrin_app
