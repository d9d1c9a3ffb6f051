#include "app/context.h"

#include <pthread.h>

#include <exception>

namespace kestrin_app {

namespace {
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
}

AppContext build_context() {
  AppContext context;
  context.identifier = "com.kestrin.desktop";
  context.product_name = "Kestrin";
  context.version = KESTRIN_VERSION;
  context.windows = {
      kestrin_shell::WindowConfig{"main", "Kestrin", 1280, 780, 960, 640},
      kestrin_shell::WindowConfig{"onboarding", "Welcome to Kestrin", 720, 560, std::nullopt,
                                  std::nullopt, /*resizable=*/false, /*maximizable=*/false,
                                  /*center=*/true},
  };
  return context;
}

std::expected<AppContext, std::string> build_context_on_large_stack() {
  struct Job {
    std::optional<AppContext> context;
    bool failed = false;
  } job;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  }
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* self = static_cast<Job*>(arg);
        try {
          self->context = build_context();
        } catch (...) {
          self->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) return std::unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    return std::unexpected(
        std::string("the generated application context panicked during creation"));
  }
  return std::move(*job.context);
}

}  // namespace kestrin_app
