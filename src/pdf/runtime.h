#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell/app_handle.h"
#include "common/record_fields.h"
#include "common/strict_json.h"

// The page renderer library that ships among the resources
// ("resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so") and is bound at run
// time on first use, once per process. Every call into it is made under one
// process-wide lock; once bound it stays loaded until the process exits, and a
// failed binding is tried again on the next use.
namespace kestrin_pdf::runtime {

namespace fs = std::filesystem;

inline constexpr const char* kPdfiumPlatformDir = "linux-x64";
inline constexpr const char* kPdfiumLibraryName = "libpdfium.so";

// The C interface of the library, as the binding declares it. Handles are
// opaque pointers.
struct PdfiumApi {
  using Handle = void*;
  void (*init_library)();
  Handle (*load_document)(const char* path, const char* password);
  unsigned long (*get_last_error)();
  int (*get_page_count)(Handle document);
  Handle (*load_page)(Handle document, int index);
  void (*close_page)(Handle page);
  float (*get_page_width_f)(Handle page);
  float (*get_page_height_f)(Handle page);
  Handle (*bitmap_create_ex)(int width, int height, int format, void* first_scan, int stride);
  int (*bitmap_fill_rect)(Handle bitmap, int left, int top, int width, int height,
                          unsigned long color);
  void (*bitmap_destroy)(Handle bitmap);
  void* (*bitmap_get_buffer)(Handle bitmap);
  int (*bitmap_get_format)(Handle bitmap);
  int (*bitmap_get_width)(Handle bitmap);
  int (*bitmap_get_height)(Handle bitmap);
  void (*render_page_bitmap)(Handle bitmap, Handle page, int start_x, int start_y, int size_x,
                             int size_y, int rotate, int flags);
  void (*ffl_draw)(Handle form, Handle bitmap, Handle page, int start_x, int start_y, int size_x,
                   int size_y, int rotate, int flags);
  int (*get_form_type)(Handle document);
  Handle (*init_form_fill_environment)(Handle document, void* form_info);
  void (*exit_form_fill_environment)(Handle form);
  void (*close_document)(Handle document);
};

// Error codes of `get_last_error`.
inline constexpr unsigned long kPdfiumErrPassword = 4;
// Our library's own code: the document needs more work (decoded bytes or
// time) than the budget the library gives each opened document.
inline constexpr unsigned long kPdfiumErrBudget = 1000;

// How long a caller waits for the library's lock before giving up with the
// busy message. Every holder's work is bounded by the library's budget, so the
// lock comes free in time unless many files queue up behind a slow one.
inline constexpr std::chrono::milliseconds kPdfiumLockWait{60'000};
// The message of a caller that could not get the lock in time.
inline constexpr const char* kPdfiumBusyMessage = "PDF 渲染器正忙（另一份 PDF 仍在处理），请稍后再试。";

// PDFium's error code as a short English text.
std::string pdfium_error_text(unsigned long code);

// The library file below a resource directory: the first of the two candidate
// paths that is a regular file (links followed), or none.
std::optional<fs::path> locate_pdfium_lib_in(const fs::path& resource_dir);
std::optional<fs::path> locate_pdfium_lib(const kestrin_shell::AppHandle& app);

// One bound (or not yet bound) library. The process has one, `shared_pdfium()`;
// tests make their own to see binding from a clean slate.
class PdfiumLibrary {
 public:
  PdfiumLibrary() = default;
  PdfiumLibrary(const PdfiumLibrary&) = delete;
  PdfiumLibrary& operator=(const PdfiumLibrary&) = delete;

  // Holds the library's lock; `api` is set once binding succeeded.
  struct Session {
    std::unique_lock<std::timed_mutex> lock;
    const PdfiumApi* api = nullptr;
  };

  // Takes the lock, waiting at most `wait`, and binds the library found below
  // `resource_dir` if it is not bound yet. When the lock came in time it is
  // held in the returned session; on any failure the session's `api` is null
  // and `error` holds the message (kPdfiumBusyMessage when the wait ran out).
  Session lock_and_bind(const std::optional<fs::path>& resource_dir, std::string* error,
                        std::chrono::milliseconds wait = kPdfiumLockWait);

  // Whether the library is bound. Never waits for the lock.
  bool bound() const;

 private:
  mutable std::timed_mutex mutex_;
  std::optional<PdfiumApi> api_;
  std::atomic<bool> bound_{false};
};

PdfiumLibrary& shared_pdfium();

struct PdfRuntimeStatus {
  std::optional<std::string> pdfium_lib_path;
  bool pdfium_lib_loaded = false;
  std::optional<std::string> pdfium_version_tag;
  std::optional<std::string> error;
};

// Its keys are written as the status has always named them, in snake case.
constexpr auto record_table(std::type_identity<PdfRuntimeStatus>) {
  namespace rf = kestrin_common::record_fields;
  using S = PdfRuntimeStatus;
  return rf::table("PdfRuntimeStatus", rf::field("pdfium_lib_path", &S::pdfium_lib_path),
                   rf::field("pdfium_lib_loaded", &S::pdfium_lib_loaded),
                   rf::field("pdfium_version_tag", &S::pdfium_version_tag),
                   rf::field("error", &S::error));
}

// Where the library is, whether it is bound (binding it now if needed), its
// version tag and the binding failure. Never fails, and never waits for long:
// a bound library is reported without its lock (the probe runs on the main
// thread while another thread may be rendering), and an unbound one is bound
// only when the lock comes within a moment.
PdfRuntimeStatus probe_status(const kestrin_shell::AppHandle& app);
PdfRuntimeStatus probe_status_with(PdfiumLibrary& library,
                                   const std::optional<fs::path>& resource_dir);

}  // namespace kestrin_pdf::runtime
