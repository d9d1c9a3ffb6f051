#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/event.h"
#include "shell/shell.h"
#include "common/thread_pool.h"

namespace kestrin_shell {

// Shared state objects looked up by type. Each type is registered exactly once,
// on the main thread before the event loop runs; afterwards lookups may come
// from any thread and an object is never replaced.
class StateRegistry {
 public:
  template <class T>
  std::expected<void, std::string> manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const std::type_index key(typeid(T));
    if (objects_.contains(key)) return std::unexpected("state is already managed");
    objects_.emplace(key, std::move(object));
    order_.push_back(key);
    return {};
  }

  template <class T>
  T* find() const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  std::vector<std::type_index> registration_order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::type_index> order_;
};

// What a command or handler receives as "the application": the shell, the
// shared states and the background pool. Cheap to pass by reference; lives as
// long as the process.
class AppHandle {
 public:
  AppHandle(Shell& shell, StateRegistry& states, kestrin_common::ThreadPool& pool)
      : shell_(shell), states_(states), pool_(pool) {}

  Shell& shell() const { return shell_; }
  StateRegistry& states() const { return states_; }
  kestrin_common::ThreadPool& pool() const { return pool_; }

  // The registered state of type T, or nullptr when it is not managed.
  template <class T>
  T* try_state() const {
    return states_.template find<T>();
  }

  std::expected<std::filesystem::path, std::string> app_data_dir() const {
    return shell_.app_data_dir();
  }
  std::expected<std::filesystem::path, std::string> app_local_data_dir() const {
    return shell_.app_local_data_dir();
  }

  // Sends an event to every window; the answer may be ignored by callers whose
  // result does not depend on it. Only declared events can be sent (event.h).
  template <class P>
  std::expected<void, std::string> emit(const Event<P>& event, const P& payload) const {
    return emit_event(shell_, event, payload);
  }
  std::expected<void, std::string> emit(const Event<void>& event) const {
    return emit_event(shell_, event);
  }

 private:
  Shell& shell_;
  StateRegistry& states_;
  kestrin_common::ThreadPool& pool_;
};

}  // namespace kestrin_shell
