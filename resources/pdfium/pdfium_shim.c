/*
 * The page renderer that ships beside the application as libpdfium.so.
 *
 * It exports the C functions the application binds at run time (document
 * loading, page counting, page loading and size, bitmaps, page rendering and
 * form drawing), with the calling conventions and error codes the binding
 * expects, and does the work with MuPDF, which is linked in statically. Only
 * the functions below are visible; MuPDF and everything else stay hidden.
 *
 * Not thread-safe: callers serialise every call (the application holds one
 * process-wide lock around all of them), so the last error is one value.
 *
 * A hostile file must not hold the renderer for long: every opened document
 * gets a work budget, from its loading to its closing. The budget counts the
 * bytes that come out of the decompression filters (a few kilobytes of
 * nested Flate can inflate to many gigabytes) and the time spent; past either,
 * every further read of the document fails and page drawing stops, and the
 * calls answer SHIM_ERR_BUDGET. The filters are wrapped at link time (see
 * CMakeLists.txt), so every stream MuPDF decodes passes the count. The limits
 * come from KESTRIN_PDF_RENDER_TIME_BUDGET_MS and
 * KESTRIN_PDF_RENDER_DECOMPRESSION_BUDGET_BYTES when set.
 */
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

/* Error codes of the last failed call, as the binding reads them. */
enum {
  SHIM_ERR_SUCCESS = 0,
  SHIM_ERR_UNKNOWN = 1,
  SHIM_ERR_FILE = 2,
  SHIM_ERR_FORMAT = 3,
  SHIM_ERR_PASSWORD = 4,
  SHIM_ERR_SECURITY = 5,
  SHIM_ERR_PAGE = 6,
  /* Our own: the document needs more work than its budget allows. */
  SHIM_ERR_BUDGET = 1000
};

/* Bitmap formats. */
enum { SHIM_BITMAP_GRAY = 1, SHIM_BITMAP_BGR = 2, SHIM_BITMAP_BGRX = 3, SHIM_BITMAP_BGRA = 4 };

/* Render flags. */
enum { SHIM_RENDER_ANNOT = 0x01, SHIM_RENDER_REVERSE_BYTE_ORDER = 0x10 };

typedef struct shim_document {
  fz_document *doc;
  int page_count;
  int has_form_env;
} shim_document;

typedef struct shim_page {
  shim_document *owner;
  fz_page *page;
  fz_rect bounds;
} shim_page;

typedef struct shim_bitmap {
  int width;
  int height;
  int format;
  int stride;
  unsigned char *buffer;
  int owns_buffer;
} shim_bitmap;

typedef struct shim_form {
  shim_document *owner;
} shim_form;

static fz_context *g_ctx = NULL;
static unsigned long g_last_error = SHIM_ERR_SUCCESS;

static void set_error(unsigned long code) { g_last_error = code; }

/* ---- The work budget of the open document ---------------------------------- */

#define DEFAULT_TIME_BUDGET_MS 20000LL
#define DEFAULT_DECOMPRESSION_BUDGET_BYTES (1024LL * 1024 * 1024)

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long env_limit(const char *name, long long fallback) {
  const char *text = getenv(name);
  char *end = NULL;
  long long value;
  if (text == NULL || *text == '\0') return fallback;
  value = strtoll(text, &end, 10);
  return (end != NULL && *end == '\0' && value > 0) ? value : fallback;
}

/* Written by the calling thread; `tripped` and the cookie are also written by
 * the watchdog, which ends page drawing when the time is up. */
static pthread_mutex_t g_budget_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_budget_changed = PTHREAD_COND_INITIALIZER;
static int g_watchdog_started = 0;
static int g_budget_armed = 0;
static unsigned long g_budget_generation = 0;
static int64_t g_budget_deadline = 0;
static long long g_budget_bytes_left = 0;
static volatile int g_budget_tripped = 0;
static fz_cookie g_cookie;

static void *watchdog(void *unused) {
  (void)unused;
  pthread_mutex_lock(&g_budget_mutex);
  for (;;) {
    unsigned long generation;
    while (!g_budget_armed) pthread_cond_wait(&g_budget_changed, &g_budget_mutex);
    generation = g_budget_generation;
    for (;;) {
      struct timespec until;
      int64_t deadline = g_budget_deadline;
      if (!g_budget_armed || g_budget_generation != generation) break;
      if (now_ns() >= deadline) {
        g_budget_tripped = 1;
        g_cookie.abort = 1;
        while (g_budget_armed && g_budget_generation == generation) {
          pthread_cond_wait(&g_budget_changed, &g_budget_mutex);
        }
        break;
      }
      /* The condition variable waits on the real-time clock; the deadline is
       * checked again on the monotonic one when it wakes. */
      clock_gettime(CLOCK_REALTIME, &until);
      {
        int64_t left = deadline - now_ns();
        int64_t at = (int64_t)until.tv_sec * 1000000000LL + until.tv_nsec + left;
        until.tv_sec = at / 1000000000LL;
        until.tv_nsec = at % 1000000000LL;
      }
      pthread_cond_timedwait(&g_budget_changed, &g_budget_mutex, &until);
    }
  }
  return NULL;
}

/* Starts the budget of a newly opened document. */
static void budget_begin(void) {
  pthread_mutex_lock(&g_budget_mutex);
  if (!g_watchdog_started) {
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attributes, watchdog, NULL) == 0) g_watchdog_started = 1;
    pthread_attr_destroy(&attributes);
  }
  memset(&g_cookie, 0, sizeof g_cookie);
  g_budget_tripped = 0;
  g_budget_bytes_left =
      env_limit("KESTRIN_PDF_RENDER_DECOMPRESSION_BUDGET_BYTES", DEFAULT_DECOMPRESSION_BUDGET_BYTES);
  g_budget_deadline =
      now_ns() + env_limit("KESTRIN_PDF_RENDER_TIME_BUDGET_MS", DEFAULT_TIME_BUDGET_MS) * 1000000LL;
  ++g_budget_generation;
  g_budget_armed = 1;
  pthread_cond_broadcast(&g_budget_changed);
  pthread_mutex_unlock(&g_budget_mutex);
}

static void budget_end(void) {
  pthread_mutex_lock(&g_budget_mutex);
  g_budget_armed = 0;
  ++g_budget_generation;
  pthread_cond_broadcast(&g_budget_changed);
  pthread_mutex_unlock(&g_budget_mutex);
}

/* Counts decoded bytes; throws once the budget is spent. */
static void budget_spend(fz_context *ctx, size_t bytes) {
  if (!g_budget_armed) return;
  if (!g_budget_tripped) {
    g_budget_bytes_left -= (long long)bytes;
    if (g_budget_bytes_left < 0 || now_ns() >= g_budget_deadline) g_budget_tripped = 1;
  }
  if (g_budget_tripped) {
    g_cookie.abort = 1;
    fz_throw(ctx, FZ_ERROR_GENERIC, "the document needs more work than its budget allows");
  }
}

typedef struct budgeted_stream {
  fz_stream *chain;
} budgeted_stream;

static int next_budgeted(fz_context *ctx, fz_stream *stm, size_t max) {
  budgeted_stream *state = (budgeted_stream *)stm->state;
  size_t n;
  budget_spend(ctx, 0);
  n = fz_available(ctx, state->chain, max);
  if (n == 0) return EOF;
  budget_spend(ctx, n);
  /* Hand the inner stream's bytes on without a copy. */
  stm->rp = state->chain->rp;
  stm->wp = state->chain->rp + n;
  state->chain->rp += n;
  stm->pos += (int64_t)n;
  return *stm->rp++;
}

static void drop_budgeted(fz_context *ctx, void *opaque) {
  budgeted_stream *state = (budgeted_stream *)opaque;
  fz_drop_stream(ctx, state->chain);
  fz_free(ctx, state);
}

static fz_stream *budgeted(fz_context *ctx, fz_stream *decoded) {
  budgeted_stream *volatile state = NULL;
  fz_try(ctx) state = fz_malloc_struct(ctx, budgeted_stream);
  fz_catch(ctx) {
    fz_drop_stream(ctx, decoded);
    fz_rethrow(ctx);
  }
  state->chain = decoded;
  return fz_new_stream(ctx, state, next_budgeted, drop_budgeted);
}

/* The decompression filters, as MuPDF's other parts call them (the linker
 * sends those calls here). */
fz_stream *__real_fz_open_flated(fz_context *ctx, fz_stream *chain, int window_bits);
fz_stream *__wrap_fz_open_flated(fz_context *ctx, fz_stream *chain, int window_bits) {
  return budgeted(ctx, __real_fz_open_flated(ctx, chain, window_bits));
}
fz_stream *__real_fz_open_lzwd(fz_context *ctx, fz_stream *chain, int early_change, int min_bits,
                               int reverse_bits, int old_tiff);
fz_stream *__wrap_fz_open_lzwd(fz_context *ctx, fz_stream *chain, int early_change, int min_bits,
                               int reverse_bits, int old_tiff) {
  return budgeted(ctx, __real_fz_open_lzwd(ctx, chain, early_change, min_bits, reverse_bits,
                                           old_tiff));
}
fz_stream *__real_fz_open_rld(fz_context *ctx, fz_stream *chain);
fz_stream *__wrap_fz_open_rld(fz_context *ctx, fz_stream *chain) {
  return budgeted(ctx, __real_fz_open_rld(ctx, chain));
}
fz_stream *__real_fz_open_faxd(fz_context *ctx, fz_stream *chain, int k, int end_of_line,
                               int encoded_byte_align, int columns, int rows,
                               int end_of_block, int black_is_1);
fz_stream *__wrap_fz_open_faxd(fz_context *ctx, fz_stream *chain, int k, int end_of_line,
                               int encoded_byte_align, int columns, int rows,
                               int end_of_block, int black_is_1) {
  return budgeted(ctx, __real_fz_open_faxd(ctx, chain, k, end_of_line, encoded_byte_align,
                                           columns, rows, end_of_block, black_is_1));
}
fz_stream *__real_fz_open_dctd(fz_context *ctx, fz_stream *chain, int color_transform,
                               int l2factor, fz_stream *jpegtables);
fz_stream *__wrap_fz_open_dctd(fz_context *ctx, fz_stream *chain, int color_transform,
                               int l2factor, fz_stream *jpegtables) {
  return budgeted(ctx, __real_fz_open_dctd(ctx, chain, color_transform, l2factor, jpegtables));
}
fz_stream *__real_fz_open_jbig2d(fz_context *ctx, fz_stream *chain, fz_jbig2_globals *globals,
                                 int embedded);
fz_stream *__wrap_fz_open_jbig2d(fz_context *ctx, fz_stream *chain, fz_jbig2_globals *globals,
                                 int embedded) {
  return budgeted(ctx, __real_fz_open_jbig2d(ctx, chain, globals, embedded));
}

/* ---- Paths the budget cannot afford -------------------------------------------- */

/* Filling or stroking one path is a single call into the rasterizer that
 * nothing stops once it has begun (the cookie is looked at only between
 * drawing operations), and its work grows with the number of edges times the
 * pixel rows each one crosses: every edge is stepped on every sub-scanline it
 * spans, and the list of active edges is kept sorted on each. One path of a
 * few million segments over a band of the page can take minutes. So, before a
 * path is flattened, its work is measured from its own points (a walk that is
 * cheap next to the drawing) and priced at the pace the rasterizer keeps once
 * many edges are active (measured at 350 to 400 ns of processor time per edge
 * and pixel row, for paths of 20,000 to 5,000,000 segments); a path that could
 * not be drawn before the deadline at that pace is not drawn, and the budget
 * trips as if the time were up. Ordinary paths cost microseconds by this
 * measure and are never refused. */
#define NS_PER_EDGE_ROW 350.0
#define NS_PER_EDGE 50.0

typedef struct path_cost {
  fz_matrix ctm;
  float top, bottom; /* the rows being drawn */
  float start_y, last_y;
  double edges;
  double rows;
} path_cost;

static float device_y(const path_cost *c, float x, float y) {
  float dy = x * c->ctm.b + y * c->ctm.d + c->ctm.f;
  if (dy < c->top) return c->top;
  if (dy > c->bottom) return c->bottom;
  return dy;
}

static void cost_to(path_cost *c, float y) {
  float d = y - c->last_y;
  c->rows += d < 0 ? -d : d;
  c->edges += 1;
  c->last_y = y;
}

static void cost_moveto(fz_context *ctx, void *arg, float x, float y) {
  path_cost *c = (path_cost *)arg;
  (void)ctx;
  c->start_y = c->last_y = device_y(c, x, y);
}
static void cost_lineto(fz_context *ctx, void *arg, float x, float y) {
  (void)ctx;
  cost_to((path_cost *)arg, device_y((path_cost *)arg, x, y));
}
/* A curve stays inside its control polygon, so the polygon's rows bound its own. */
static void cost_curveto(fz_context *ctx, void *arg, float x1, float y1, float x2, float y2,
                         float x3, float y3) {
  path_cost *c = (path_cost *)arg;
  (void)ctx;
  cost_to(c, device_y(c, x1, y1));
  cost_to(c, device_y(c, x2, y2));
  cost_to(c, device_y(c, x3, y3));
}
static void cost_closepath(fz_context *ctx, void *arg) {
  path_cost *c = (path_cost *)arg;
  (void)ctx;
  cost_to(c, c->start_y);
}

static const fz_path_walker cost_walker = {cost_moveto, cost_lineto, cost_curveto, cost_closepath,
                                           NULL, NULL, NULL, NULL};

/* Throws, and trips the budget, when the path cannot be drawn in the time left.
 * `extra_rows` is what a stroke adds to every edge (its width in pixels). */
static void afford_path(fz_context *ctx, const fz_path *path, fz_matrix ctm, fz_irect scissor,
                        float extra_rows, int stroked) {
  path_cost c;
  double ns;
  if (!g_budget_armed) return;
  budget_spend(ctx, 0);
  memset(&c, 0, sizeof c);
  c.ctm = ctm;
  c.top = (float)scissor.y0;
  c.bottom = (float)scissor.y1;
  fz_walk_path(ctx, path, &cost_walker, &c);
  /* A stroke is drawn as the outline of each segment: both sides, and the
   * width across. */
  if (stroked) c.rows = 2 * c.rows + c.edges * (extra_rows + 2);
  ns = c.rows * NS_PER_EDGE_ROW + c.edges * NS_PER_EDGE;
  if ((double)now_ns() + ns >= (double)g_budget_deadline) {
    g_budget_tripped = 1;
    g_cookie.abort = 1;
    fz_throw(ctx, FZ_ERROR_GENERIC, "a path needs more drawing time than the budget has left");
  }
}

/* The rasterizer's own entry points (not in MuPDF's public headers): like every
 * geometry type since MuPDF 1.14, the scissor rectangle is passed by value. */
struct fz_rasterizer;
int __real_fz_flatten_fill_path(fz_context *ctx, struct fz_rasterizer *rast, const fz_path *path,
                                fz_matrix ctm, float flatness, fz_irect scissor,
                                fz_irect *bounds);
int __wrap_fz_flatten_fill_path(fz_context *ctx, struct fz_rasterizer *rast, const fz_path *path,
                                fz_matrix ctm, float flatness, fz_irect scissor,
                                fz_irect *bounds) {
  afford_path(ctx, path, ctm, scissor, 0, 0);
  return __real_fz_flatten_fill_path(ctx, rast, path, ctm, flatness, scissor, bounds);
}
int __real_fz_flatten_stroke_path(fz_context *ctx, struct fz_rasterizer *rast,
                                  const fz_path *path, const fz_stroke_state *stroke,
                                  fz_matrix ctm, float flatness, float linewidth,
                                  fz_irect scissor, fz_irect *bounds);
int __wrap_fz_flatten_stroke_path(fz_context *ctx, struct fz_rasterizer *rast,
                                  const fz_path *path, const fz_stroke_state *stroke,
                                  fz_matrix ctm, float flatness, float linewidth,
                                  fz_irect scissor, fz_irect *bounds) {
  afford_path(ctx, path, ctm, scissor, linewidth * fz_matrix_expansion(ctm), 1);
  return __real_fz_flatten_stroke_path(ctx, rast, path, stroke, ctm, flatness, linewidth, scissor,
                                       bounds);
}

/* ---- The page tree ------------------------------------------------------------- */

/* Counts the pages the tree really holds, leaf by leaf, as a reader walking it
 * would find them: a /Count that claims fewer (or more) pages than the tree
 * has is not believed. Nodes met twice (a loop in the tree) are counted once.
 * Throws when the catalog cannot be read. */
static int walk_page_tree(fz_context *ctx, pdf_document *pdf) {
  pdf_obj *root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
  pdf_obj *top;
  pdf_obj **volatile stack = NULL;
  pdf_obj **volatile marked = NULL;
  volatile size_t depth = 0, stack_cap = 0, marked_len = 0, marked_cap = 0;
  volatile int count = 0;
  size_t i;

  if (!pdf_is_dict(ctx, root)) fz_throw(ctx, FZ_ERROR_GENERIC, "the document catalog is unreadable");
  top = pdf_dict_get(ctx, root, PDF_NAME(Pages));
  if (!pdf_is_dict(ctx, top)) return 0;

  fz_try(ctx) {
    stack_cap = 64;
    stack = fz_malloc_array(ctx, stack_cap, pdf_obj *);
    stack[depth++] = top;
    while (depth > 0) {
      pdf_obj *node = stack[--depth];
      pdf_obj *kids;
      if (!pdf_is_dict(ctx, node) || pdf_mark_obj(ctx, node)) continue;
      if (marked_len == marked_cap) {
        marked_cap = marked_cap ? marked_cap * 2 : 64;
        marked = fz_realloc_array(ctx, marked, marked_cap, pdf_obj *);
      }
      marked[marked_len++] = node;
      budget_spend(ctx, 0);
      kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
      if (pdf_is_array(ctx, kids)) {
        int n = pdf_array_len(ctx, kids), k;
        for (k = n - 1; k >= 0; --k) {
          if (depth == stack_cap) {
            stack_cap *= 2;
            stack = fz_realloc_array(ctx, stack, stack_cap, pdf_obj *);
          }
          stack[depth++] = pdf_array_get(ctx, kids, k);
        }
      } else if (!pdf_name_eq(ctx, pdf_dict_get(ctx, node, PDF_NAME(Type)), PDF_NAME(Pages))) {
        if (count < INT32_MAX) ++count;
      }
    }
  }
  fz_always(ctx) {
    for (i = 0; i < marked_len; ++i) pdf_unmark_obj(ctx, marked[i]);
    fz_free(ctx, marked);
    fz_free(ctx, stack);
  }
  fz_catch(ctx) fz_rethrow(ctx);
  return count;
}

SHIM_EXPORT void FPDF_InitLibrary(void) {
  if (g_ctx != NULL) return;
  g_ctx = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
  if (g_ctx == NULL) return;
  /* MuPDF reports every warning on stderr by default; a broken PDF is an
   * ordinary input here, so its repair notes are not printed. */
  fz_set_warning_callback(g_ctx, NULL, NULL);
  fz_set_error_callback(g_ctx, NULL, NULL);
  fz_try(g_ctx) fz_register_document_handlers(g_ctx);
  fz_catch(g_ctx) {
    fz_drop_context(g_ctx);
    g_ctx = NULL;
  }
}

SHIM_EXPORT void FPDF_DestroyLibrary(void) {
  if (g_ctx == NULL) return;
  fz_drop_context(g_ctx);
  g_ctx = NULL;
}

SHIM_EXPORT unsigned long FPDF_GetLastError(void) { return g_last_error; }

SHIM_EXPORT void *FPDF_LoadDocument(const char *file_path, const char *password) {
  fz_document *volatile doc = NULL;
  volatile int count = 0;
  volatile unsigned long failure = SHIM_ERR_SUCCESS;
  shim_document *out;
  FILE *probe;

  if (g_ctx == NULL || file_path == NULL) {
    set_error(SHIM_ERR_UNKNOWN);
    return NULL;
  }
  /* A file that cannot be opened at all is told apart from one that opens but
   * is not a PDF. */
  probe = fopen(file_path, "rb");
  if (probe == NULL) {
    set_error(SHIM_ERR_FILE);
    return NULL;
  }
  fclose(probe);

  budget_begin();
  fz_try(g_ctx) {
    doc = (fz_document *)pdf_open_document(g_ctx, file_path);
    if (fz_needs_password(g_ctx, doc) &&
        !fz_authenticate_password(g_ctx, doc, password != NULL ? password : "")) {
      failure = SHIM_ERR_PASSWORD;
    } else {
      count = walk_page_tree(g_ctx, pdf_document_from_fz_document(g_ctx, doc));
    }
  }
  fz_catch(g_ctx) {
    failure = SHIM_ERR_FORMAT;
  }
  if (g_budget_tripped) failure = SHIM_ERR_BUDGET;
  if (failure != SHIM_ERR_SUCCESS) {
    if (doc != NULL) fz_drop_document(g_ctx, doc);
    budget_end();
    set_error(failure);
    return NULL;
  }
  out = (shim_document *)calloc(1, sizeof(*out));
  if (out == NULL) {
    fz_drop_document(g_ctx, doc);
    budget_end();
    set_error(SHIM_ERR_UNKNOWN);
    return NULL;
  }
  out->doc = doc;
  out->page_count = count;
  set_error(SHIM_ERR_SUCCESS);
  return out;
}

SHIM_EXPORT void FPDF_CloseDocument(void *document) {
  shim_document *d = (shim_document *)document;
  if (d == NULL) return;
  if (g_ctx != NULL) fz_drop_document(g_ctx, d->doc);
  free(d);
  budget_end();
}

SHIM_EXPORT int FPDF_GetPageCount(void *document) {
  shim_document *d = (shim_document *)document;
  return d == NULL ? 0 : d->page_count;
}

SHIM_EXPORT void *FPDF_LoadPage(void *document, int page_index) {
  shim_document *d = (shim_document *)document;
  fz_page *volatile page = NULL;
  volatile int ok = 0;
  fz_rect bounds = fz_empty_rect;
  shim_page *out;

  if (g_ctx == NULL || d == NULL || page_index < 0 || page_index >= d->page_count) {
    set_error(SHIM_ERR_PAGE);
    return NULL;
  }
  fz_try(g_ctx) {
    budget_spend(g_ctx, 0);
    page = fz_load_page(g_ctx, d->doc, page_index);
    bounds = fz_bound_page(g_ctx, page);
    ok = 1;
  }
  fz_catch(g_ctx) { ok = 0; }
  if (!ok || g_budget_tripped) {
    if (page != NULL) fz_drop_page(g_ctx, page);
    set_error(g_budget_tripped ? SHIM_ERR_BUDGET : SHIM_ERR_PAGE);
    return NULL;
  }
  out = (shim_page *)calloc(1, sizeof(*out));
  if (out == NULL) {
    fz_drop_page(g_ctx, page);
    set_error(SHIM_ERR_UNKNOWN);
    return NULL;
  }
  out->owner = d;
  out->page = page;
  out->bounds = bounds;
  return out;
}

SHIM_EXPORT void FPDF_ClosePage(void *page) {
  shim_page *p = (shim_page *)page;
  if (p == NULL) return;
  if (g_ctx != NULL) fz_drop_page(g_ctx, p->page);
  free(p);
}

/* Page sizes are in points and already take the page's rotation into account. */
SHIM_EXPORT float FPDF_GetPageWidthF(void *page) {
  shim_page *p = (shim_page *)page;
  return p == NULL ? 0.0f : p->bounds.x1 - p->bounds.x0;
}

SHIM_EXPORT float FPDF_GetPageHeightF(void *page) {
  shim_page *p = (shim_page *)page;
  return p == NULL ? 0.0f : p->bounds.y1 - p->bounds.y0;
}

static int bytes_per_pixel(int format) {
  switch (format) {
    case SHIM_BITMAP_GRAY: return 1;
    case SHIM_BITMAP_BGR: return 3;
    case SHIM_BITMAP_BGRX:
    case SHIM_BITMAP_BGRA: return 4;
    default: return 0;
  }
}

SHIM_EXPORT void *FPDFBitmap_CreateEx(int width, int height, int format, void *first_scan,
                                      int stride) {
  shim_bitmap *b;
  int bpp = bytes_per_pixel(format);
  size_t min_stride;

  if (width <= 0 || height <= 0 || bpp == 0) return NULL;
  min_stride = (size_t)width * (size_t)bpp;
  if (min_stride > (size_t)INT32_MAX) return NULL;
  if (stride == 0) stride = (int)min_stride;
  if ((size_t)stride < min_stride) return NULL;
  if ((size_t)stride * (size_t)height > (size_t)1 << 31) return NULL;
  b = (shim_bitmap *)calloc(1, sizeof(*b));
  if (b == NULL) return NULL;
  b->width = width;
  b->height = height;
  b->format = format;
  b->stride = stride;
  if (first_scan != NULL) {
    b->buffer = (unsigned char *)first_scan;
  } else {
    b->buffer = (unsigned char *)calloc((size_t)stride, (size_t)height);
    if (b->buffer == NULL) {
      free(b);
      return NULL;
    }
    b->owns_buffer = 1;
  }
  return b;
}

SHIM_EXPORT void FPDFBitmap_Destroy(void *bitmap) {
  shim_bitmap *b = (shim_bitmap *)bitmap;
  if (b == NULL) return;
  if (b->owns_buffer) free(b->buffer);
  free(b);
}

SHIM_EXPORT void *FPDFBitmap_GetBuffer(void *bitmap) {
  return bitmap == NULL ? NULL : ((shim_bitmap *)bitmap)->buffer;
}
SHIM_EXPORT int FPDFBitmap_GetWidth(void *bitmap) {
  return bitmap == NULL ? 0 : ((shim_bitmap *)bitmap)->width;
}
SHIM_EXPORT int FPDFBitmap_GetHeight(void *bitmap) {
  return bitmap == NULL ? 0 : ((shim_bitmap *)bitmap)->height;
}
SHIM_EXPORT int FPDFBitmap_GetStride(void *bitmap) {
  return bitmap == NULL ? 0 : ((shim_bitmap *)bitmap)->stride;
}
SHIM_EXPORT int FPDFBitmap_GetFormat(void *bitmap) {
  return bitmap == NULL ? 0 : ((shim_bitmap *)bitmap)->format;
}

/* Fills a rectangle, clipped to the bitmap, with a colour given as 0xAARRGGBB. */
SHIM_EXPORT int FPDFBitmap_FillRect(void *bitmap, int left, int top, int width, int height,
                                    unsigned long color) {
  shim_bitmap *b = (shim_bitmap *)bitmap;
  int x0, y0, x1, y1, x, y, bpp;
  unsigned char a = (unsigned char)(color >> 24), r = (unsigned char)(color >> 16),
                g = (unsigned char)(color >> 8), bl = (unsigned char)color;

  if (b == NULL) return 0;
  bpp = bytes_per_pixel(b->format);
  x0 = left < 0 ? 0 : left;
  y0 = top < 0 ? 0 : top;
  x1 = (long)left + width > b->width ? b->width : left + width;
  y1 = (long)top + height > b->height ? b->height : top + height;
  for (y = y0; y < y1; ++y) {
    unsigned char *row = b->buffer + (size_t)y * (size_t)b->stride;
    for (x = x0; x < x1; ++x) {
      unsigned char *px = row + (size_t)x * (size_t)bpp;
      switch (b->format) {
        case SHIM_BITMAP_GRAY:
          px[0] = (unsigned char)((r * 299 + g * 587 + bl * 114) / 1000);
          break;
        case SHIM_BITMAP_BGR:
          px[0] = bl, px[1] = g, px[2] = r;
          break;
        case SHIM_BITMAP_BGRX:
          px[0] = bl, px[1] = g, px[2] = r, px[3] = 0xff;
          break;
        default:
          px[0] = bl, px[1] = g, px[2] = r, px[3] = a;
          break;
      }
    }
  }
  return 1;
}

enum draw_what { DRAW_PAGE, DRAW_WIDGETS };

/* Draws the page (or only its form fields) into the part of the bitmap given
 * by the start point and size, at the given quarter-turn rotation. */
static void draw_into_bitmap(shim_bitmap *b, shim_page *p, int start_x, int start_y, int size_x,
                             int size_y, int rotate, int flags, enum draw_what what) {
  fz_pixmap *volatile pix = NULL;
  fz_device *volatile dev = NULL;
  fz_colorspace *cs;
  fz_matrix ctm;
  float pw = p->bounds.x1 - p->bounds.x0, ph = p->bounds.y1 - p->bounds.y0;
  int reverse = (flags & SHIM_RENDER_REVERSE_BYTE_ORDER) != 0;

  if (b->format != SHIM_BITMAP_BGRA && b->format != SHIM_BITMAP_BGRX) {
    set_error(SHIM_ERR_UNKNOWN);
    return;
  }
  if (pw <= 0 || ph <= 0 || size_x <= 0 || size_y <= 0) return;
  cs = reverse ? fz_device_rgb(g_ctx) : fz_device_bgr(g_ctx);

  /* Move the page's box to the origin, turn it, then scale it onto the target
   * rectangle. */
  ctm = fz_translate(-p->bounds.x0, -p->bounds.y0);
  switch (((rotate % 4) + 4) % 4) {
    case 1:
      ctm = fz_concat(ctm, fz_rotate(90));
      ctm = fz_concat(ctm, fz_translate(ph, 0));
      ctm = fz_concat(ctm, fz_scale((float)size_x / ph, (float)size_y / pw));
      break;
    case 2:
      ctm = fz_concat(ctm, fz_rotate(180));
      ctm = fz_concat(ctm, fz_translate(pw, ph));
      ctm = fz_concat(ctm, fz_scale((float)size_x / pw, (float)size_y / ph));
      break;
    case 3:
      ctm = fz_concat(ctm, fz_rotate(270));
      ctm = fz_concat(ctm, fz_translate(0, pw));
      ctm = fz_concat(ctm, fz_scale((float)size_x / ph, (float)size_y / pw));
      break;
    default:
      ctm = fz_concat(ctm, fz_scale((float)size_x / pw, (float)size_y / ph));
      break;
  }
  ctm = fz_concat(ctm, fz_translate((float)start_x, (float)start_y));

  set_error(SHIM_ERR_SUCCESS);
  fz_try(g_ctx) {
    budget_spend(g_ctx, 0);
    pix = fz_new_pixmap_with_data(g_ctx, cs, b->width, b->height, NULL, 1, b->stride, b->buffer);
    dev = fz_new_draw_device(g_ctx, fz_identity, pix);
    /* The cookie lets the watchdog stop the drawing when the time is up. */
    if (what == DRAW_PAGE) {
      fz_run_page_contents(g_ctx, p->page, dev, ctm, &g_cookie);
      if (flags & SHIM_RENDER_ANNOT) {
        fz_run_page_annots(g_ctx, p->page, dev, ctm, &g_cookie);
        /* With a form environment the fields are drawn by the form call. */
        if (!p->owner->has_form_env) fz_run_page_widgets(g_ctx, p->page, dev, ctm, &g_cookie);
      }
    } else {
      fz_run_page_widgets(g_ctx, p->page, dev, ctm, &g_cookie);
    }
    fz_close_device(g_ctx, dev);
  }
  fz_always(g_ctx) {
    fz_drop_device(g_ctx, dev);
    fz_drop_pixmap(g_ctx, pix);
  }
  fz_catch(g_ctx) { set_error(SHIM_ERR_PAGE); }
  if (g_budget_tripped) set_error(SHIM_ERR_BUDGET);
}

SHIM_EXPORT void FPDF_RenderPageBitmap(void *bitmap, void *page, int start_x, int start_y,
                                       int size_x, int size_y, int rotate, int flags) {
  if (g_ctx == NULL || bitmap == NULL || page == NULL) return;
  draw_into_bitmap((shim_bitmap *)bitmap, (shim_page *)page, start_x, start_y, size_x, size_y,
                   rotate, flags, DRAW_PAGE);
}

/* Form type: 0 when the document has no interactive form, 1 for an AcroForm. */
SHIM_EXPORT int FPDF_GetFormType(void *document) {
  shim_document *d = (shim_document *)document;
  pdf_document *pdf;
  volatile int type = 0;
  if (g_ctx == NULL || d == NULL) return 0;
  pdf = pdf_document_from_fz_document(g_ctx, d->doc);
  if (pdf == NULL) return 0;
  fz_try(g_ctx) {
    pdf_obj *fields = pdf_dict_getp(g_ctx, pdf_trailer(g_ctx, pdf), "Root/AcroForm/Fields");
    type = pdf_is_array(g_ctx, fields) && pdf_array_len(g_ctx, fields) > 0 ? 1 : 0;
  }
  fz_catch(g_ctx) { type = 0; }
  return type;
}

/* The form environment needs nothing from the caller's callback table; it only
 * moves the drawing of form fields from the page render to the form call. */
SHIM_EXPORT void *FPDFDOC_InitFormFillEnvironment(void *document, void *form_info) {
  shim_document *d = (shim_document *)document;
  shim_form *f;
  (void)form_info;
  if (d == NULL) return NULL;
  f = (shim_form *)calloc(1, sizeof(*f));
  if (f == NULL) return NULL;
  f->owner = d;
  d->has_form_env = 1;
  return f;
}

SHIM_EXPORT void FPDFDOC_ExitFormFillEnvironment(void *form) {
  shim_form *f = (shim_form *)form;
  if (f == NULL) return;
  f->owner->has_form_env = 0;
  free(f);
}

#ifndef KESTRIN_PDFIUM_WITHOUT_FORM_DRAW
SHIM_EXPORT void FPDF_FFLDraw(void *form, void *bitmap, void *page, int start_x, int start_y,
                              int size_x, int size_y, int rotate, int flags) {
  if (g_ctx == NULL || form == NULL || bitmap == NULL || page == NULL) return;
  draw_into_bitmap((shim_bitmap *)bitmap, (shim_page *)page, start_x, start_y, size_x, size_y,
                   rotate, flags, DRAW_WIDGETS);
}
#endif
