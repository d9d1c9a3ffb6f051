/*
 * Fills in the application's identity and its two window configurations, either on the calling
 * thread or on a short-lived thread with a larger stack. The second form wraps the first and turns
 * its exceptions into an error text.
 */
#include "app/context.h"

#include <pthread.h>

#include <exception>
#include <stdexcept>

#include "app/semver.h"

namespace kestrin_app {

namespace {
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
}

AppContext build_context(const std::string& version, const updater::Config& updater) {
  if (!semver::parse(version)) throw std::invalid_argument("the version is not a semantic version");
  AppContext context;
  context.identifier = "com.kestrin.desktop";
  context.product_name = "Kestrin";
  context.version = version;
  context.updater = updater;
  context.windows = {
      kestrin_shell::WindowConfig{"main", "Kestrin", 1280, 780, 960, 640},
      kestrin_shell::WindowConfig{"onboarding", "Welcome to Kestrin", 720, 560, std::nullopt,
                                  std::nullopt, /*resizable=*/false, /*maximizable=*/false,
                                  /*center=*/true},
  };
  return context;
}

std::expected<AppContext, std::string> build_context_on_large_stack(
    const std::string& version, const updater::Config& updater) {
  // Lives on the caller's stack and holds references to the caller's arguments, which is sound
  // because pthread_join returns before this function does.
  struct Job {
    const std::string& version;
    const updater::Config& updater;
    std::optional<AppContext> context;
    bool failed = false;
  } job{version, updater, std::nullopt, false};

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* self = static_cast<Job*>(arg);
        // An exception leaving a thread's start function would end the process, so it becomes a
        // flag the caller reads after the join.
        try {
          self->context = build_context(self->version, self->updater);
        } catch (...) {
          self->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  // The join orders the thread's writes before these reads, so no lock is needed.
  if (job.failed || !job.context) {
    return std::unexpected(
        std::string("the generated application context panicked during creation"));
  }
  return std::move(*job.context);
}

}  // namespace kestrin_app
