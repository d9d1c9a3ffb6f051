/*
 * Finds the PDFium shared library below a resource directory, loads it, resolves its functions
 * into a table of pointers and hands that table out together with the lock that guards it. Callers
 * go through lock_and_bind: the first success fills the table, and later calls reuse it. The
 * status probe looks up the path and version tag without the lock, and binds only when the atomic
 * flag says that hasn't happened yet. Failures come back as message text beside a null table
 * pointer.
 */
#include "pdf/runtime.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/resources.h"
#include "common/text.h"
#include "store/path.h"

namespace kestrin_pdf::runtime {

namespace sj = kestrin_common::strict_json;

namespace {

fs::path relative_library_path() {
  return fs::path("resources") / "pdf-sidecar" / "pdfium" / kPdfiumPlatformDir /
         kPdfiumLibraryName;
}

std::string not_found_message() {
  return fmt::format("找不到 pdfium 库文件。期望位置：resources/pdf-sidecar/pdfium/{}/{}",
                     kPdfiumPlatformDir, kPdfiumLibraryName);
}

// Reading dlerror also clears it, so the text is taken once and copied before another loader call
// can replace it.
std::string loader_error(const char* fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// Resolves every function, or names the first that is missing.
std::expected<PdfiumApi, std::string> resolve(void* handle) {
  PdfiumApi api{};
  std::string missing;
  // Generic over the slot, since each function pointer has its own type. After the first miss the
  // remaining calls do nothing, so the message kept is that of the first missing function.
  auto bind = [&](auto& slot, const char* name) {
    if (!missing.empty()) return;
    // Drops any older loader error, so the text read after a failed dlsym belongs to this name.
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr) {
      missing = loader_error(name);
      return;
    }
    // decltype of the parameter is a reference, which must be stripped to get the pointer type.
    // The cast checks nothing: the signatures in PdfiumApi have to match the library's.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  bind(api.init_library, "FPDF_InitLibrary");
  bind(api.load_document, "FPDF_LoadDocument");
  bind(api.get_last_error, "FPDF_GetLastError");
  bind(api.get_page_count, "FPDF_GetPageCount");
  bind(api.load_page, "FPDF_LoadPage");
  bind(api.close_page, "FPDF_ClosePage");
  bind(api.get_page_width_f, "FPDF_GetPageWidthF");
  bind(api.get_page_height_f, "FPDF_GetPageHeightF");
  bind(api.bitmap_create_ex, "FPDFBitmap_CreateEx");
  bind(api.bitmap_fill_rect, "FPDFBitmap_FillRect");
  bind(api.bitmap_destroy, "FPDFBitmap_Destroy");
  bind(api.bitmap_get_buffer, "FPDFBitmap_GetBuffer");
  bind(api.bitmap_get_format, "FPDFBitmap_GetFormat");
  bind(api.bitmap_get_width, "FPDFBitmap_GetWidth");
  bind(api.bitmap_get_height, "FPDFBitmap_GetHeight");
  bind(api.render_page_bitmap, "FPDF_RenderPageBitmap");
  bind(api.ffl_draw, "FPDF_FFLDraw");
  bind(api.get_form_type, "FPDF_GetFormType");
  bind(api.init_form_fill_environment, "FPDFDOC_InitFormFillEnvironment");
  bind(api.exit_form_fill_environment, "FPDFDOC_ExitFormFillEnvironment");
  bind(api.close_document, "FPDF_CloseDocument");
  // A table with an unset slot is never returned, so holders of an api can call every member
  // without a null check.
  if (!missing.empty()) return std::unexpected(missing);
  return api;
}

// Reads the VERSION file beside the library. The tag is optional: a file that is missing,
// unreadable or not UTF-8 gives none, and surrounding whitespace is trimmed.
std::optional<std::string> read_version_tag(const fs::path& library) {
  if (!library.has_parent_path()) return std::nullopt;
  std::ifstream in(library.parent_path() / "VERSION", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !kestrin_common::text::is_valid_utf8(text)) return std::nullopt;
  return std::string(kestrin_common::text::trim(text));
}

}  // namespace

std::string pdfium_error_text(unsigned long code) {
  switch (code) {
    case 0: return "no error";
    case 2: return "file not found or could not be opened";
    case 3: return "file not in PDF format or corrupted";
    case 4: return "password required or incorrect password";
    case 5: return "unsupported security scheme";
    case 6: return "page not found or content error";
    case kPdfiumErrBudget:
      return "the document needs more work than the renderer allows (decoded data or time)";
    // Codes without a case keep their number, so 7 reads "unknown error (7)".
    default: return fmt::format("unknown error ({})", code);
  }
}

std::optional<fs::path> locate_pdfium_lib_in(const fs::path& resource_dir) {
  // Order matters: when both files exist, the one directly below the resource directory wins over
  // the one below "_up_".
  for (const fs::path& candidate :
       {resource_dir / relative_library_path(), resource_dir / "_up_" / relative_library_path()}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate_pdfium_lib(const kestrin_shell::AppHandle&) {
  const auto dir = kestrin_common::resource_dir();
  if (!dir) return std::nullopt;
  return locate_pdfium_lib_in(*dir);
}

PdfiumLibrary::Session PdfiumLibrary::lock_and_bind(
    const std::optional<fs::path>& resource_dir, std::string* error,
    std::chrono::milliseconds wait) {
  // The lock is built unlocked, so that the wait below can be bounded instead of blocking without
  // limit.
  Session session{std::unique_lock<std::timed_mutex>(mutex_, std::defer_lock), nullptr};
  if (!session.lock.try_lock_for(wait)) {
    if (error != nullptr) *error = kPdfiumBusyMessage;
    // This is the one return whose session doesn't own the lock.
    return session;
  }
  // Once bound, the resource directory is ignored. The pointer stays valid because api_ is never
  // reset, but calls through it need the session kept alive for its lock.
  if (api_) {
    session.api = &*api_;
    return session;
  }
  const auto library = resource_dir ? locate_pdfium_lib_in(*resource_dir) : std::nullopt;
  if (!library) {
    if (error != nullptr) *error = not_found_message();
    return session;
  }
  dlerror();
  // Functions are resolved lazily, and the library's symbols stay out of the scope used by
  // libraries loaded later.
  void* handle = dlopen(library->c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      *error = fmt::format("加载 pdfium 失败 ({}): {}", kestrin_store::path::display(*library),
                           loader_error("dlopen failed"));
    }
    return session;
  }
  auto api = resolve(handle);
  if (!api) {
    // Closing the handle leaves nothing half bound, so the next call starts over. The error is an
    // owned string and can still be read afterwards.
    dlclose(handle);
    if (error != nullptr) {
      *error = fmt::format("加载 pdfium 失败 ({}): {}", kestrin_store::path::display(*library), api.error());
    }
    return session;
  }
  // The handle is kept open for the rest of the process.
  api->init_library();
  // The table is stored only after the library is initialised, and the flag is raised last, so
  // bound() can't report true before both are done.
  api_ = *api;
  bound_.store(true);
  session.api = &*api_;
  return session;
}

bool PdfiumLibrary::bound() const { return bound_.load(); }

PdfiumLibrary& shared_pdfium() {
  // Built on the first call, which the language makes safe between threads, and shared by all
  // later callers.
  static PdfiumLibrary library;
  return library;
}

PdfRuntimeStatus probe_status_with(PdfiumLibrary& library,
                                   const std::optional<fs::path>& resource_dir) {
  PdfRuntimeStatus status;
  const auto found = resource_dir ? locate_pdfium_lib_in(*resource_dir) : std::nullopt;
  // Path and tag are filled in before any binding, so they are reported even when loading fails or
  // the lock is busy.
  if (found) status.pdfium_version_tag = read_version_tag(*found);
  if (found) status.pdfium_lib_path = kestrin_store::path::display(*found);
  if (library.bound()) {
    status.pdfium_lib_loaded = true;
    return status;
  }
  // Binding takes a moment; a lock held longer belongs to work on a document.
  constexpr std::chrono::milliseconds kProbeWait{2'000};
  std::string error;
  // The session lives until the function returns, which is when the lock is released. A wait that
  // runs out lands in the status as the busy message.
  const auto session = library.lock_and_bind(resource_dir, &error, kProbeWait);
  status.pdfium_lib_loaded = session.api != nullptr;
  if (session.api == nullptr) status.error = error;
  return status;
}

PdfRuntimeStatus probe_status(const kestrin_shell::AppHandle&) {
  return probe_status_with(shared_pdfium(), kestrin_common::resource_dir());
}

}  // namespace kestrin_pdf::runtime
