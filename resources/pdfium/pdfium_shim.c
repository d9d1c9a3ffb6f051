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
 */
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SHIM_EXPORT __attribute__((visibility("default")))

/* Error codes of the last failed call, as the binding reads them. */
enum {
  SHIM_ERR_SUCCESS = 0,
  SHIM_ERR_UNKNOWN = 1,
  SHIM_ERR_FILE = 2,
  SHIM_ERR_FORMAT = 3,
  SHIM_ERR_PASSWORD = 4,
  SHIM_ERR_SECURITY = 5,
  SHIM_ERR_PAGE = 6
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

  fz_try(g_ctx) {
    doc = (fz_document *)pdf_open_document(g_ctx, file_path);
    if (fz_needs_password(g_ctx, doc) &&
        !fz_authenticate_password(g_ctx, doc, password != NULL ? password : "")) {
      failure = SHIM_ERR_PASSWORD;
    } else {
      count = fz_count_pages(g_ctx, doc);
      if (count < 0) failure = SHIM_ERR_FORMAT;
    }
  }
  fz_catch(g_ctx) {
    failure = SHIM_ERR_FORMAT;
  }
  if (failure != SHIM_ERR_SUCCESS) {
    if (doc != NULL) fz_drop_document(g_ctx, doc);
    set_error(failure);
    return NULL;
  }
  out = (shim_document *)calloc(1, sizeof(*out));
  if (out == NULL) {
    fz_drop_document(g_ctx, doc);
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
    page = fz_load_page(g_ctx, d->doc, page_index);
    bounds = fz_bound_page(g_ctx, page);
    ok = 1;
  }
  fz_catch(g_ctx) { ok = 0; }
  if (!ok) {
    if (page != NULL) fz_drop_page(g_ctx, page);
    set_error(SHIM_ERR_PAGE);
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

  fz_try(g_ctx) {
    pix = fz_new_pixmap_with_data(g_ctx, cs, b->width, b->height, NULL, 1, b->stride, b->buffer);
    dev = fz_new_draw_device(g_ctx, fz_identity, pix);
    if (what == DRAW_PAGE) {
      fz_run_page_contents(g_ctx, p->page, dev, ctm, NULL);
      if (flags & SHIM_RENDER_ANNOT) {
        fz_run_page_annots(g_ctx, p->page, dev, ctm, NULL);
        /* With a form environment the fields are drawn by the form call. */
        if (!p->owner->has_form_env) fz_run_page_widgets(g_ctx, p->page, dev, ctm, NULL);
      }
    } else {
      fz_run_page_widgets(g_ctx, p->page, dev, ctm, NULL);
    }
    fz_close_device(g_ctx, dev);
  }
  fz_always(g_ctx) {
    fz_drop_device(g_ctx, dev);
    fz_drop_pixmap(g_ctx, pix);
  }
  fz_catch(g_ctx) { set_error(SHIM_ERR_PAGE); }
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
