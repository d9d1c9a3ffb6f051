"""Kestrin's PDF layout engine.

The engine reads the layout of a page from the PDF's own text layer: every
text block that PyMuPDF reports becomes one text unit with its box, font, size
and colour. Blocks that must stay as they are (formulas, page numbers, text
inside figures, rotated text, lone symbols) are reported as units that need no
translation and are never touched when a page is rendered. There is no learned
layout model: the model file of the pack is a small placeholder whose digest
only keys the persistent layout cache.

Rendering copies the source page into a new single-page PDF, cuts the glyphs
of every translated unit out of the page's content stream (kestrin_content:
every other operator, image, drawing and glyph stays byte for byte), sets the
translation into the unit's box, shrinking the size until it fits, and copies
the page's links. Translations are written with glyph ids of the bundled faces
and a subset of each face made with HarfBuzz (kestrin_fonts), so every reader
shows them and the assembled document can share one subset per face.

The worker script drives this module through a fixed set of names; see the
pack's engine-capabilities.json for what the engine promises:

- authoritative-render-slots: a unit's box, font size, weight and colour are
  fixed at prepare time and rendering uses exactly those; a translation only
  ever lands in its own unit's box, and never outside it.
- durable-layout-cache: the layout of a prepared window is written to the
  persistent cache directory the caller names (manifest.json + layout.npz) and
  reused by a later prepare, in this process or another one.
- partial-page-accounting: every page result accounts for each unit that
  needs translation as either translated or fallen back to its source text,
  and says why (empty translation, placeholder mismatch, no room).
- reusable-prepared-run: rendering never consumes a prepared run; resetRun
  makes a cached run usable again for another render of the same window.
"""

import ctypes
import hashlib
import io
import json
import os
import re
import sys
import threading
import time
import traceback
import unicodedata
import uuid

import fitz
import numpy as np

from pdf2zh import kestrin_content
from pdf2zh import kestrin_fonts

ENGINE_VERSION = "kestrin-text-layer-engine-3"
ENGINE_CONTRACT_VERSION = 2
ENGINE_REVISION = 1
ENGINE_CAPABILITIES = [
    "authoritative-render-slots",
    "durable-layout-cache",
    "partial-page-accounting",
    "reusable-prepared-run",
]
_PERSISTENT_LAYOUT_CACHE_SCHEMA = 1
_LAYOUT_FILE = "layout.npz"
_MANIFEST_FILE = "manifest.json"

FONT_FILES = {
    "cjk-regular": "SourceHanSansCN-Regular.ttf",
    "cjk-bold": "SourceHanSansCN-Bold.ttf",
    "latin": "GoNotoKurrent-Regular.ttf",
}

# Kinds of text blocks, in the order of their codes in layout.npz.
KINDS = ["paragraph", "title", "formula", "page_number", "figure_text", "symbol", "rotated_text",
         "code"]
_TRANSLATED_KINDS = {"paragraph", "title"}
_KIND_CODE = {name: code for code, name in enumerate(KINDS)}

_MIN_FONT_SIZE = 3.0
_SHRINK_STEP = 0.94


def _keep_swig_type_capsule_alive():
    # PyMuPDF 1.21's SWIG runtime drops one reference to its type table capsule
    # for every annotation it wraps; after a handful of annotations or
    # redactions the table is freed and wrapped objects degrade into raw
    # SwigPyObject values. Raising the capsule's reference count by a margin no
    # process will use up keeps the table alive for the life of the worker.
    runtime = sys.modules.get("swig_runtime_data4")
    capsule = getattr(runtime, "type_pointer_capsule", None) if runtime else None
    if capsule is not None:
        refcount = ctypes.c_ssize_t.from_address(id(capsule))
        refcount.value += 1 << 40


_keep_swig_type_capsule_alive()


def _log(message):
    sys.stderr.write("[kestrin-engine] %s\n" % message)
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# Fonts


def fonts_dir():
    base = os.environ.get("KESTRIN_BABELDOC_CACHE_DIR", "").strip()
    if base:
        candidate = os.path.join(base, "fonts")
        if os.path.isdir(candidate):
            return candidate
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "assets", "babeldoc", "fonts")


_font_lock = threading.Lock()
_font_faces = {}


def _face(role):
    with _font_lock:
        face = _font_faces.get(role)
        if face is None:
            face = kestrin_fonts.Face(os.path.join(fonts_dir(), FONT_FILES[role]))
            _font_faces[role] = face
        return face


def download_remote_fonts(options):
    """Makes the bundled fonts ready. The pack carries every font it needs, so
    nothing is downloaded; a missing font fails the prepare here."""
    paths = {}
    for role, name in FONT_FILES.items():
        path = os.path.join(fonts_dir(), name)
        if not os.path.isfile(path):
            raise FileNotFoundError("bundled font missing: %s" % path)
        paths[role] = path
    return paths


# ---------------------------------------------------------------------------
# Model signature and the persistent layout cache

_signature_cache = {}


def persistent_layout_model_signature(model_path):
    """A digest of the model file; a cache written for another model is stale."""
    model_path = str(model_path or "")
    try:
        stat = os.stat(model_path)
    except OSError:
        return "missing"
    key = (model_path, stat.st_size, stat.st_mtime_ns)
    cached = _signature_cache.get(key)
    if cached is None:
        digest = hashlib.sha256()
        with open(model_path, "rb") as handle:
            for chunk in iter(lambda: handle.read(1 << 16), b""):
                digest.update(chunk)
        cached = "sha256:%s" % digest.hexdigest()
        _signature_cache[key] = cached
    return cached


def _atomic_write_bytes(path, data):
    tmp = "%s.tmp-%d" % (path, os.getpid())
    with open(tmp, "wb") as handle:
        handle.write(data)
        handle.flush()
        os.fsync(handle.fileno())
    os.replace(tmp, path)


def _cache_identity(options):
    return {
        "schemaVersion": _PERSISTENT_LAYOUT_CACHE_SCHEMA,
        "engineVersion": ENGINE_VERSION,
        "sourceFingerprint": str(options.get("persistentSourceFingerprint") or ""),
        "model": persistent_layout_model_signature(options.get("modelPath")),
        "layoutFile": _LAYOUT_FILE,
        "cacheKey": str(options.get("persistentLayoutCacheKey") or ""),
    }


def _load_persistent_layout(cache_dir, options, pages, block_counts):
    """The cached layout of `pages`, or None when the cache is absent or stale."""
    try:
        with open(os.path.join(cache_dir, _MANIFEST_FILE), "r", encoding="utf-8") as handle:
            manifest = json.load(handle)
        if not isinstance(manifest, dict):
            return None
        for key, value in _cache_identity(options).items():
            if manifest.get(key) != value:
                return None
        with np.load(os.path.join(cache_dir, _LAYOUT_FILE), allow_pickle=False) as data:
            arrays = {name: data[name] for name in data.files}
    except (OSError, ValueError, KeyError):
        return None
    cached_pages = [int(p) for p in arrays.get("pages", [])]
    layout = {}
    for page in pages:
        if page not in cached_pages:
            return None
        blocks_at = arrays["block_page"] == page
        figures_at = arrays["figure_page"] == page
        entry = {
            "blocks": arrays["block_rects"][blocks_at],
            "kinds": arrays["block_kinds"][blocks_at],
            "figures": arrays["figure_rects"][figures_at],
        }
        # The cache belongs to these exact bytes; a block count that differs
        # means the text layer is not the one the layout was made from.
        if len(entry["kinds"]) != block_counts.get(page, -1):
            return None
        layout[page] = entry
    return layout


def _write_persistent_layout(cache_dir, options, pages, layout):
    os.makedirs(cache_dir, exist_ok=True)
    block_rects, block_kinds, block_page, figure_rects, figure_page = [], [], [], [], []
    for page in pages:
        entry = layout[page]
        block_rects.extend(entry["blocks"].tolist())
        block_kinds.extend(entry["kinds"].tolist())
        block_page.extend([page] * len(entry["kinds"]))
        figure_rects.extend(entry["figures"].tolist())
        figure_page.extend([page] * len(entry["figures"]))
    buffer = io.BytesIO()
    np.savez_compressed(
        buffer,
        pages=np.asarray(pages, dtype=np.int32),
        block_rects=np.asarray(block_rects, dtype=np.float32).reshape(-1, 4),
        block_kinds=np.asarray(block_kinds, dtype=np.int8),
        block_page=np.asarray(block_page, dtype=np.int32),
        figure_rects=np.asarray(figure_rects, dtype=np.float32).reshape(-1, 4),
        figure_page=np.asarray(figure_page, dtype=np.int32),
    )
    # The layout goes first: a manifest only ever names a complete layout file.
    _atomic_write_bytes(os.path.join(cache_dir, _LAYOUT_FILE), buffer.getvalue())
    manifest = dict(_cache_identity(options))
    manifest["pages"] = list(pages)
    manifest["createdAtMs"] = int(time.time() * 1000)
    _atomic_write_bytes(os.path.join(cache_dir, _MANIFEST_FILE),
                        json.dumps(manifest, ensure_ascii=False, indent=2).encode("utf-8"))


# ---------------------------------------------------------------------------
# Text classification

_MATH_FONT = re.compile(r"(CMMI|CMSY|CMEX|MSAM|MSBM|EUFM|RSFS|STIX|Math|Symbol|wasy|esint)",
                        re.IGNORECASE)
_MONO_FONT = re.compile(r"(CMTT|SFTT|Courier|Mono|Consol|Menlo|Inconsolata|Typewriter|Cour)",
                        re.IGNORECASE)
_PAGE_NUMBER = re.compile(
    r"^\s*(?:(?:page|p\.)\s*)?[-–—(\[]?\s*(?:\d{1,4}|[ivxlcdm]{1,7})\s*[-–—)\]]?"
    r"(?:\s*(?:/|of)\s*\d{1,4})?\s*$|^\s*第\s*\d{1,4}\s*页(?:\s*/\s*共?\s*\d{1,4}\s*页)?\s*$",
    re.IGNORECASE)
_PLACEHOLDER = re.compile(r"\{v\d+\}")


def _is_cjk(char):
    code = ord(char)
    return (0x3000 <= code <= 0x9FFF or 0xAC00 <= code <= 0xD7AF or 0xF900 <= code <= 0xFAFF
            or 0xFF00 <= code <= 0xFFEF or 0x20000 <= code <= 0x2FA1F)


def _is_math_char(char):
    code = ord(char)
    return (unicodedata.category(char) == "Sm" or 0x0370 <= code <= 0x03FF
            or 0x2200 <= code <= 0x22FF or 0x27C0 <= code <= 0x27EF
            or 0x2980 <= code <= 0x2AFF or 0x1D400 <= code <= 0x1D7FF)


def _span_is_math(span):
    return bool(_MATH_FONT.search(span.get("font", "")))


def _line_is_horizontal(line):
    direction = line.get("dir", (1.0, 0.0))
    return abs(direction[0] - 1.0) < 1e-3 and abs(direction[1]) < 1e-3


def _rect_area(rect):
    return max(0.0, rect[2] - rect[0]) * max(0.0, rect[3] - rect[1])


def _overlap_area(a, b):
    return _rect_area((max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])))


def _block_text(block):
    return "".join(span.get("text", "") for line in block.get("lines", [])
                   for span in line.get("spans", []))


def _body_font_size(text_blocks):
    sizes = []
    for block in text_blocks:
        for line in block.get("lines", []):
            for span in line.get("spans", []):
                count = len(span.get("text", "").strip())
                if count:
                    sizes.append((round(span.get("size", 0.0), 1), count))
    if not sizes:
        return 10.0
    sizes.sort()
    half = sum(count for _, count in sizes) / 2.0
    seen = 0
    for size, count in sizes:
        seen += count
        if seen >= half:
            return size
    return sizes[-1][0]


def _dominant_span(block):
    weights = {}
    for line in block.get("lines", []):
        for span in line.get("spans", []):
            if _span_is_math(span):
                continue
            key = (round(span.get("size", 0.0), 2), span.get("font", ""), span.get("color", 0),
                   span.get("flags", 0))
            weights[key] = weights.get(key, 0) + len(span.get("text", "").strip())
    if not weights:
        return None
    (size, font, color, flags), _ = max(weights.items(), key=lambda item: item[1])
    return {"size": size, "font": font, "color": color, "flags": flags}


def _figure_regions(page, page_rect):
    """Boxes of figures: placed images and clusters of curved vector drawings."""
    page_area = max(_rect_area(page_rect), 1.0)
    regions = []
    try:
        images = page.get_image_info()
    except Exception:  # an unreadable image leaves the figure out
        images = []
    for image in images:
        bbox = tuple(image["bbox"])
        if _rect_area(bbox) >= 0.005 * page_area:
            regions.append(bbox)
    try:
        drawings = page.get_drawings()
    except Exception:  # a broken content stream leaves the drawings out
        drawings = []
    if len(drawings) > 4000:
        drawings = []
    clusters = []
    for drawing in drawings:
        rect = drawing.get("rect")
        if rect is None:
            continue
        box = [rect.x0, rect.y0, rect.x1, rect.y1]
        curved = any(item[0] in ("c", "qu") for item in drawing.get("items", []))
        slanted = any(item[0] == "l" and abs(item[1].x - item[2].x) > 0.5
                      and abs(item[1].y - item[2].y) > 0.5 for item in drawing.get("items", []))
        merged = False
        for cluster in clusters:
            c = cluster["box"]
            if box[0] <= c[2] + 4 and box[2] >= c[0] - 4 and box[1] <= c[3] + 4 and box[3] >= c[1] - 4:
                cluster["box"] = [min(c[0], box[0]), min(c[1], box[1]), max(c[2], box[2]),
                                  max(c[3], box[3])]
                cluster["count"] += 1
                cluster["shaped"] = cluster["shaped"] or curved or slanted
                merged = True
                break
        if not merged:
            clusters.append({"box": box, "count": 1, "shaped": curved or slanted})
    for cluster in clusters:
        area = _rect_area(cluster["box"])
        # Tables and rules are straight lines; a figure has curves or slants.
        if cluster["shaped"] and cluster["count"] >= 3 and 0.01 * page_area <= area <= 0.9 * page_area:
            regions.append(tuple(cluster["box"]))
    return regions


def _classify_block(block, body_size, page_rect, figures):
    text = _block_text(block).strip()
    lines = block.get("lines", [])
    if not text:
        return "symbol"
    if any(not _line_is_horizontal(line) for line in lines):
        return "rotated_text"
    bbox = block["bbox"]
    height = page_rect[3] - page_rect[1]
    in_margin = bbox[3] <= page_rect[1] + 0.1 * height or bbox[1] >= page_rect[3] - 0.1 * height
    if in_margin and len(lines) <= 2 and _PAGE_NUMBER.match(text):
        return "page_number"
    chars = [c for c in text if not c.isspace()]
    math_font_chars = sum(len(span.get("text", "").strip()) for line in lines
                          for span in line.get("spans", []) if _span_is_math(span))
    math_chars = sum(1 for c in chars if _is_math_char(c))
    cjk_chars = sum(1 for c in chars if _is_cjk(c))
    long_words = re.findall(r"[^\W\d_]{4,}", text)
    # Mostly mathematical glyphs and hardly any words: a displayed formula.
    # (Dot leaders of an index are set in a math font too, between words.)
    if chars and ((math_font_chars >= 0.5 * len(chars) and len(long_words) < 3)
                  or (math_chars > 0 and not long_words and cjk_chars < 2)):
        return "formula"
    if not any(c.isalpha() for c in chars):
        return "symbol"
    # Code listings and signatures are set in a fixed-pitch face and stay as
    # they are.
    mono_chars = sum(len(span.get("text", "").strip()) for line in lines
                     for span in line.get("spans", [])
                     if span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")))
    if mono_chars >= 0.6 * len(chars):
        return "code"
    # Labels inside figures: most of the block's characters sit in spans that
    # lie inside a figure (a block may join labels of two figures on one line).
    if figures and len(chars) < 300:
        inside = 0
        for line in lines:
            for span in line.get("spans", []):
                box = tuple(span["bbox"])
                area = max(_rect_area(box), 1e-6)
                if any(_overlap_area(box, figure) >= 0.6 * area for figure in figures):
                    inside += len(span.get("text", "").strip())
        if inside >= 0.6 * len(chars):
            return "figure_text"
    dominant = _dominant_span(block)
    if dominant and dominant["size"] >= 1.2 * body_size and len(lines) <= 3:
        return "title"
    return "paragraph"


# ---------------------------------------------------------------------------
# The engine's steps. The prepare calls them through the module's attributes so
# that a host may wrap them (the worker script times each one).


class _SourceDocument:
    def __init__(self, path, pages):
        self.path = path
        self.doc = fitz.open(path)
        if not self.doc.is_pdf:
            self.doc.close()
            raise ValueError("not a PDF file: %s" % path)
        if self.doc.needs_pass:
            self.doc.close()
            raise ValueError("the PDF is encrypted: %s" % path)
        count = self.doc.page_count
        if pages is None:
            self.pages = list(range(1, count + 1))
        else:
            self.pages = []
            for page in pages:
                number = int(page)
                if number < 1 or number > count:
                    raise ValueError("page %d is outside 1..%d" % (number, count))
                if number not in self.pages:
                    self.pages.append(number)
        self._attach()
        flags = fitz.TEXT_PRESERVE_WHITESPACE | fitz.TEXT_PRESERVE_LIGATURES | fitz.TEXT_MEDIABOX_CLIP
        self.text = {}
        for number in self.pages:
            page_text = self.doc[number - 1].get_text("dict", flags=flags)
            page_text["blocks"] = _split_mixed_blocks(page_text.get("blocks", []))
            self.text[number] = page_text

    def _attach(self):
        # What rendering reads of the open document: its objects, the metrics
        # of its fonts (kept across pages) and the number of each page object.
        self.reader = kestrin_content.ObjectReader(self.doc)
        self.font_metrics = {}
        self.page_numbers = {self.doc.page_xref(i): i for i in range(self.doc.page_count)}

    def reopen(self):
        self.doc = fitz.open(self.path)
        self._attach()


_BULLET = re.compile(r"^\s*(?:[•◦▪▫‣∙●○■□]|[–—]\s)")


def _mono_share(line):
    chars = 0
    mono = 0
    for span in line.get("spans", []):
        count = len(span.get("text", "").strip())
        chars += count
        if span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")):
            mono += count
    return mono / chars if chars else 0.0


def _line_text(line):
    return "".join(span.get("text", "") for span in line.get("spans", []))


def _split_mixed_blocks(blocks):
    """Cuts text blocks where the text layer joined what a reader sees apart.

    The text layer often gives one block for a paragraph, the code lines set
    below it and a list after them. Translated as one unit, the code would be
    sent to the model as prose and the list reflowed into one paragraph. A
    block is cut before a line that starts a list item, before a line wholly in
    a fixed-pitch face that follows a finished sentence or a colon, and after
    such code lines where prose resumes. Prose that only mentions identifiers
    in a fixed-pitch face, and signatures broken over lines, stay whole.
    """
    out = []
    for block in blocks:
        lines = block.get("lines", [])
        if block.get("type") != 0 or len(lines) < 2:
            out.append(block)
            continue
        groups = [[lines[0]]]
        in_code = _mono_share(lines[0]) >= 0.95
        previous = _line_text(lines[0]).strip()
        for line in lines[1:]:
            text = _line_text(line).strip()
            if not text:
                groups[-1].append(line)
                continue
            code_line = _mono_share(line) >= 0.95
            if _BULLET.match(text):
                cut = True
            elif in_code:
                cut = not code_line
            else:
                cut = code_line and previous.endswith((":", ".", ";", "!", "?"))
            if cut:
                groups.append([])
                in_code = code_line and not _BULLET.match(text)
            groups[-1].append(line)
            previous = text
        if len(groups) == 1:
            out.append(block)
            continue
        for group in groups:
            piece = dict(block)
            piece["lines"] = group
            piece["bbox"] = (min(l["bbox"][0] for l in group), min(l["bbox"][1] for l in group),
                             max(l["bbox"][2] for l in group), max(l["bbox"][3] for l in group))
            out.append(piece)
    return out


def prepare_pdf_document(path, pages, options):
    """Opens the source and reads the text layer of the window's pages."""
    return _SourceDocument(path, pages)


def build_layout_mask(document, page_index, page_text, options):
    """Classifies every text block of one page (0-based index)."""
    page = document.doc[page_index]
    rect = page.rect
    page_rect = (rect.x0, rect.y0, rect.x1, rect.y1)
    blocks = page_text.get("blocks", [])
    text_blocks = [b for b in blocks if b.get("type") == 0]
    figures = _figure_regions(page, page_rect)
    body = _body_font_size(text_blocks)
    kinds = [_KIND_CODE[_classify_block(b, body, page_rect, figures)] for b in text_blocks]
    return {
        "blocks": np.asarray([b["bbox"] for b in text_blocks], dtype=np.float32).reshape(-1, 4),
        "kinds": np.asarray(kinds, dtype=np.int8),
        "figures": np.asarray(figures, dtype=np.float32).reshape(-1, 4),
    }


def _glyph_target(span, line):
    """The box in which the middles of a span's glyphs lie: the band from
    the baseline up to six tenths of the size, over the span's width. It is
    narrower than the span's box, which reaches as far as the tallest glyph of
    the font, so a neighbouring line is never caught."""
    x0, y0, x1, y1 = span["bbox"]
    if not _line_is_horizontal(line):
        return (x0, y0, x1, y1)
    baseline = span.get("origin", (x0, y1))[1]
    size = float(span.get("size", 0.0)) or (y1 - y0)
    return (x0, baseline - 0.6 * size, x1, baseline)


def _unit_text(block):
    """The block's text with inline formula spans replaced by {vN} placeholders."""
    pieces = []
    placeholders = {}
    in_math = False
    lines = block.get("lines", [])
    for index, line in enumerate(lines):
        line_text = []
        for span in line.get("spans", []):
            text = span.get("text", "")
            if _span_is_math(span) and text.strip():
                if in_math and line_text:
                    name = "{v%d}" % (len(placeholders) - 1)
                    placeholders[name] += text
                    continue
                name = "{v%d}" % len(placeholders)
                placeholders[name] = text
                line_text.append(name)
                in_math = True
            else:
                in_math = in_math and not text.strip()
                line_text.append(text)
        joined = "".join(line_text).strip()
        if not joined:
            continue
        if pieces:
            previous = pieces[-1]
            if previous.endswith("-") and len(previous) > 1 and previous[-2].isalpha() and joined[0].islower():
                pieces[-1] = previous[:-1]
            elif not (_is_cjk(previous[-1]) or _is_cjk(joined[0])):
                pieces.append(" ")
        pieces.append(joined)
        in_math = False
        del index
    return "".join(pieces), placeholders


def collect_page_units(document, page_index, page_text, layout, options):
    """The units of one page, in reading order, with their render slots."""
    number = page_index + 1
    text_blocks = [b for b in page_text.get("blocks", []) if b.get("type") == 0]
    units = []
    for block_index, block in enumerate(text_blocks):
        kind = KINDS[int(layout["kinds"][block_index])]
        text, placeholders = _unit_text(block)
        if not text.strip():
            continue
        dominant = _dominant_span(block) or {"size": 10.0, "font": "", "color": 0, "flags": 0}
        lines = []
        for line in block.get("lines", []):
            shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
            if shown:
                lines.append({"bbox": tuple(line["bbox"]),
                              "spans": [tuple(span["bbox"]) for span in shown],
                              "targets": [_glyph_target(span, line) for span in shown]})
        if len(lines) > 1:
            pitch = (lines[-1]["bbox"][1] - lines[0]["bbox"][1]) / (len(lines) - 1)
            line_factor = min(max(pitch / max(dominant["size"], 1.0), 1.05), 1.6)
        else:
            line_factor = 1.2
        font_name = dominant["font"].lower()
        units.append({
            "unitId": "p%d-b%d" % (number, block_index),
            "pageNumber": number,
            "orderOnPage": len(units),
            "sourceText": text,
            "sourceChars": len(text),
            "kind": kind,
            "requiresTranslation": kind in _TRANSLATED_KINDS,
            "slot": {
                "bbox": tuple(block["bbox"]),
                "lines": lines,
                "size": float(dominant["size"]),
                "bold": bool(dominant["flags"] & 16) or "bold" in font_name or "black" in font_name,
                "color": int(dominant["color"]),
                "lineFactor": line_factor,
                "placeholders": placeholders,
            },
        })
    return units


# ---------------------------------------------------------------------------
# Prepared runs

_runs = {}


class _PreparedRun:
    def __init__(self, run_id, document, pages, units, lang_out, options, cache_hit):
        self.run_id = run_id
        self.path = document.path
        self.stat = _file_identity(document.path)
        self.document = document
        self.pages = pages
        self.page_count = document.doc.page_count
        self.units = units
        self.lang_out = lang_out
        self.options = options
        self.cache_hit = cache_hit

    def public(self):
        chars = sum(u["sourceChars"] for u in self.units)
        return {
            "preparedRunId": self.run_id,
            "sourcePageCount": self.page_count,
            "pages": list(self.pages),
            "unitCount": len(self.units),
            "sourceChars": chars,
            "persistentLayoutCacheHit": self.cache_hit,
            "engineVersion": ENGINE_VERSION,
        }


def _file_identity(path):
    stat = os.stat(path)
    return (stat.st_size, stat.st_mtime_ns, stat.st_ino)


def _run(run_id):
    run = _runs.get(run_id)
    if run is None:
        raise KeyError("unknown prepared run: %s" % run_id)
    return run


def prepareRun(path, pages, lang_in, lang_out, options):
    options = dict(options or {})
    module = sys.modules[__name__]
    module.download_remote_fonts(options)
    document = module.prepare_pdf_document(path, pages, options)
    try:
        selected = document.pages
        block_counts = {page: sum(1 for b in document.text[page].get("blocks", []) if b.get("type") == 0)
                        for page in selected}
        cache_dir = str(options.get("persistentLayoutCacheDir") or "").strip()
        layout = _load_persistent_layout(cache_dir, options, selected, block_counts) if cache_dir else None
        cache_hit = layout is not None
        if layout is None:
            layout = {page: module.build_layout_mask(document, page - 1, document.text[page], options)
                      for page in selected}
        units = []
        for page in selected:
            units.extend(module.collect_page_units(document, page - 1, document.text[page],
                                                   layout[page], options))
        if cache_dir and not cache_hit:
            try:
                _write_persistent_layout(cache_dir, options, selected, layout)
            except OSError as error:
                _log("persistent layout cache not written: %s" % error)
        run = _PreparedRun(uuid.uuid4().hex, document, selected, units, lang_out or "zh", options,
                           cache_hit)
    except BaseException:
        document.doc.close()
        raise
    _runs[run.run_id] = run
    return run.public()


def collectUnits(run_id):
    return [{key: value for key, value in unit.items() if key != "slot"} for unit in _run(run_id).units]


def resetRun(run_id):
    """Makes a cached run usable again; raises when its source has changed."""
    run = _run(run_id)
    try:
        identity = _file_identity(run.path)
    except OSError as error:
        raise RuntimeError("source of prepared run is gone: %s" % error)
    if identity != run.stat:
        raise RuntimeError("source of prepared run has changed: %s" % run.path)
    if run.document.doc.is_closed:
        run.document.reopen()
    return run.public()


def disposeRun(run_id):
    run = _runs.pop(run_id, None)
    if run is None:
        raise KeyError("unknown prepared run: %s" % run_id)
    if not run.document.doc.is_closed:
        run.document.doc.close()


def prewarm(options):
    model_path = str((options or {}).get("modelPath") or "")
    if not os.path.isfile(model_path):
        raise FileNotFoundError("layout model missing: %s" % model_path)
    timings = {}
    started = time.perf_counter()
    for role in FONT_FILES:
        _face(role)
    timings["fontLoad"] = int((time.perf_counter() - started) * 1000)
    started = time.perf_counter()
    _synthetic_layout_prediction(model_path)
    timings["syntheticLayoutPrediction"] = int((time.perf_counter() - started) * 1000)
    return {
        "contractVersion": ENGINE_CONTRACT_VERSION,
        "engineRevision": ENGINE_REVISION,
        "capabilities": list(ENGINE_CAPABILITIES),
        "engineVersion": ENGINE_VERSION,
        "layoutSource": "pdf-text-layer",
        "timingsMs": timings,
    }


def _synthetic_layout_prediction(model_path):
    """Runs the whole prepare path once over a page made in memory."""
    doc = fitz.open()
    page = doc.new_page(width=300, height=400)
    page.insert_text((30, 40), "Warm-up title", fontsize=16)
    page.insert_text((30, 80), "A short paragraph of warm-up text.", fontsize=10)
    page.insert_text((140, 390), "1", fontsize=9)
    data = doc.tobytes()
    doc.close()
    document = _SourceDocument.__new__(_SourceDocument)
    document.path = "<warm-up>"
    document.doc = fitz.open("pdf", data)
    document._attach()
    document.pages = [1]
    document.text = {1: document.doc[0].get_text("dict")}
    try:
        layout = build_layout_mask(document, 0, document.text[1], {"modelPath": model_path})
        collect_page_units(document, 0, document.text[1], layout, {})
    finally:
        document.doc.close()


# ---------------------------------------------------------------------------
# Rendering

_CJK_TOKEN = re.compile(r"[\u3000-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]"
                        r"|[^\s\u3000-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]+\s*|\s+")


def _tokens(text, face):
    """The text cut into breakable pieces, each with its width at size 1:
    every CJK character is a piece, other scripts break after spaces."""
    out = []
    for paragraph in text.split("\n"):
        pieces = []
        for token in _CJK_TOKEN.findall(paragraph):
            stripped = token.rstrip()
            pieces.append((token, face.text_width(token, 1.0), face.text_width(stripped, 1.0)))
        out.append(pieces)
    return out


def _wrap(tokens, face, size, width):
    """Greedy line breaking of `_tokens` at `size` into lines no wider than
    `width`; a piece wider than a line is cut between characters."""
    lines = []
    limit = width / size
    for pieces in tokens:
        current = ""
        current_width = 0.0  # with trailing spaces
        for token, full, trimmed in pieces:
            if current and current_width + trimmed > limit:
                lines.append(current.rstrip())
                current, current_width = "", 0.0
                token = token.lstrip()
                full = face.text_width(token, 1.0)
                trimmed = face.text_width(token.rstrip(), 1.0)
            if not current and trimmed > limit and len(token.rstrip()) > 1:
                # A word wider than the box is split by characters; every
                # piece holds at least one character, so this ends.
                piece = ""
                piece_width = 0.0
                for char in token.rstrip():
                    char_width = face.text_width(char, 1.0)
                    if piece and piece_width + char_width > limit:
                        lines.append(piece)
                        piece, piece_width = "", 0.0
                    piece += char
                    piece_width += char_width
                current = piece + token[len(token.rstrip()):]
                current_width = face.text_width(current, 1.0)
                continue
            current += token
            current_width += full
        if current.strip():
            lines.append(current.rstrip())
    return lines


def _fit(text, face, slot):
    """The largest size (at most the source size) whose lines fit the box."""
    x0, y0, x1, y1 = slot["bbox"]
    width = max(x1 - x0, 1.0) + 0.5
    height = max(y1 - y0, 1.0) * 1.02 + 0.5
    body = (face.ascender - face.descender) / 1000.0
    tokens = _tokens(text, face)
    size = max(slot["size"], _MIN_FONT_SIZE)
    while size >= _MIN_FONT_SIZE:
        lines = _wrap(tokens, face, size, width)
        pitch = size * slot["lineFactor"]
        needed = (len(lines) - 1) * pitch + size * body
        if needed <= height:
            return size, lines
        size *= _SHRINK_STEP
    return None, None


def _target_face(text, lang_out, bold):
    cjk_target = str(lang_out or "").lower().split("-")[0] in ("zh", "ja", "ko")
    if not cjk_target:
        latin = _face("latin")
        if all(latin.covers(c) for c in text):
            return "latin", latin
    role = "cjk-bold" if bold else "cjk-regular"
    return role, _face(role)


def _display_matrix(page):
    """PDF user space of the page to the space its text is reported in."""
    m = page.transformation_matrix * page.rotation_matrix
    return (m.a, m.b, m.c, m.d, m.e, m.f)


def _page_resources(reader, page_xref):
    """The page's resources, inherited from its page tree where it has none."""
    node = reader.object(page_xref)
    for _ in range(64):
        if not isinstance(node, dict):
            return {}
        resources = reader.get(node, "Resources")
        if isinstance(resources, dict):
            return resources
        node = reader.get(node, "Parent")
    return {}


def _strip_source_glyphs(run, number, boxes):
    """The page's content without the glyphs inside `boxes`, and the form
    copies that go with it; (None, []) when no glyph was hit."""
    document = run.document
    page = document.doc[number - 1]
    reader = document.reader
    cache = document.font_metrics

    def font_metrics(resources, fonts, name):
        value = fonts.get(name) if isinstance(fonts, dict) else None
        key = kestrin_content._ref_xref(value)
        if key is None:
            key = ("inline", id(resources), name)
        metrics = cache.get(key)
        if metrics is None:
            metrics = kestrin_content.load_font_metrics(reader, value)
            cache[key] = metrics
        return metrics

    target = kestrin_content.GlyphTarget(boxes)
    rewriter = kestrin_content.Rewriter(reader, _display_matrix(page), target, font_metrics)
    content = page.read_contents()
    rewritten = rewriter.rewrite(content, _page_resources(reader, page.xref))
    return (content if rewritten is None else rewritten), rewriter.form_copies, rewriter.removed


def _ref(xref):
    return "%d 0 R" % xref


def _put(out, xref, path, value):
    """Sets a key below an object, following references on the way and
    making the dictionaries that are missing."""
    keys = path.split("/")
    prefix = ""
    for key in keys[:-1]:
        kind, found = out.xref_get_key(xref, prefix + key)
        if kind == "xref":
            xref = int(found.split()[0])
            prefix = ""
        elif kind == "dict":
            prefix += key + "/"
        else:
            out.xref_set_key(xref, prefix + key, "<< >>")
            prefix += key + "/"
    out.xref_set_key(xref, prefix + keys[-1], value)


def _get(out, xref, path):
    """Reads a key below an object, following references on the way."""
    keys = path.split("/")
    prefix = ""
    for key in keys[:-1]:
        kind, found = out.xref_get_key(xref, prefix + key)
        if kind == "xref":
            xref = int(found.split()[0])
            prefix = ""
        elif kind == "dict":
            prefix += key + "/"
        else:
            return "null", "null"
    return out.xref_get_key(xref, prefix + keys[-1])


def _apply_form_copies(out, page, copies):
    """Makes each cut form copy in the artifact, under its new name in the
    resources of the page or of the copy that invokes it."""
    made = {}  # new name -> (copy xref, original artifact xref)
    for parent_key, _, original_name, new_name, data in _resolved_copies(copies):
        if parent_key is None:
            holder = page.xref
            kind, value = _get(out, holder, "Resources/XObject/%s" % original_name)
        else:
            parent_copy, parent_original = made[parent_key]
            kind, value = _get(out, parent_original, "Resources/XObject/%s" % original_name)
            holder = parent_copy
        if kind != "xref":
            raise RuntimeError("form %s not found in the page copy" % original_name)
        original = int(value.split()[0])
        copy = out.get_new_xref()
        out.update_object(copy, out.xref_object(original, compressed=True))
        out.update_stream(copy, data, new=True, compress=True)
        if parent_key is not None:
            # The invoking copy must name the new form in resources of its
            # own, so the original form keeps its resources untouched.
            _own_resources(out, holder)
        _put(out, holder, "Resources/XObject/%s" % new_name, _ref(copy))
        made[new_name] = (copy, original)


def _own_resources(out, xref):
    kind, value = out.xref_get_key(xref, "Resources")
    if kind == "xref":
        target = int(value.split()[0])
        out.xref_set_key(xref, "Resources", out.xref_object(target, compressed=True))
    kind, value = out.xref_get_key(xref, "Resources/XObject")
    if kind == "xref":
        target = int(value.split()[0])
        out.xref_set_key(xref, "Resources/XObject", out.xref_object(target, compressed=True))


def _resolved_copies(copies):
    for parent_key, xref, new_name, data, original_name in copies:
        yield parent_key, xref, original_name, new_name, data


def _pdf_value(value):
    """PDF syntax of a value read by the object reader."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return kestrin_content._format_number(value)
    if isinstance(value, kestrin_content.Name):
        return "/" + "".join(c if c.isalnum() or c in "-_.+" else "#%02X" % ord(c) for c in value)
    if isinstance(value, (bytes, bytearray)):
        return "<" + bytes(value).hex() + ">"
    if isinstance(value, tuple) and len(value) == 2 and value[0] == "ref":
        return _ref(value[1])
    if isinstance(value, list):
        return "[" + " ".join(_pdf_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "<<" + " ".join("/%s %s" % (k, _pdf_value(v)) for k, v in value.items()) + ">>"
    return "null"


_LINK_KEYS = ("Rect", "Border", "BS", "C", "H", "QuadPoints", "F")

# Where a link of a page artifact keeps its destination inside the document.
# The artifact holds one page, so the link cannot point anywhere in it; a
# reader sees a link without an action, and the assembly of the whole
# document turns the key back into the link's destination.
INTERNAL_DESTINATION_KEY = "KestrinDest"


def _link_destination(reader, value, page_numbers):
    """A destination as the artifact keeps it: names stay names, and an
    explicit destination names its page by its 0-based number."""
    value = reader.resolve(value)
    if isinstance(value, (kestrin_content.Name, bytes)):
        return value
    if isinstance(value, list) and value:
        first = value[0]
        xref = kestrin_content._ref_xref(first)
        if xref is not None:
            index = page_numbers.get(xref)
            if index is None:
                return None
            first = index
        elif not isinstance(first, int):
            return None
        rest = [reader.resolve(v) for v in value[1:]]
        if any(isinstance(v, (dict, list, tuple)) for v in rest):
            return None
        return [first] + rest
    return None


def _copy_links(run, number, out, page):
    """Copies the source page's link annotations into the artifact page."""
    document = run.document
    reader = document.reader
    source_page = reader.object(document.doc.page_xref(number - 1))
    annots = reader.get(source_page, "Annots") if isinstance(source_page, dict) else None
    if not isinstance(annots, list):
        return 0
    made = []
    for item in annots:
        annot = reader.resolve(item)
        if not isinstance(annot, dict) or reader.get(annot, "Subtype") != "Link":
            continue
        link = {"Type": kestrin_content.Name("Annot"), "Subtype": kestrin_content.Name("Link")}
        for key in _LINK_KEYS:
            value = reader.resolve(annot.get(key))
            if value is not None and not _has_reference(value):
                link[key] = value
        if "Rect" not in link:
            continue
        if "Border" not in link and "BS" not in link:
            link["Border"] = [0, 0, 0]
        destination = annot.get("Dest")
        action = reader.resolve(annot.get("A"))
        if destination is not None or (isinstance(action, dict) and reader.get(action, "S") == "GoTo"):
            value = destination if destination is not None else action.get("D")
            dest = _link_destination(reader, value, document.page_numbers)
            if dest is None:
                continue
            link[INTERNAL_DESTINATION_KEY] = dest
        elif isinstance(action, dict):
            kind = reader.get(action, "S")
            if kind in ("URI", "GoToR", "Launch", "Named"):
                copied = {k: reader.resolve(v) for k, v in action.items() if k != "Next"}
                if any(_has_reference(v) for v in copied.values()):
                    continue
                link["A"] = copied
            else:
                continue
        else:
            continue
        xref = out.get_new_xref()
        out.update_object(xref, _pdf_value(link))
        made.append(xref)
    if made:
        out.xref_set_key(page.xref, "Annots", "[%s]" % " ".join(_ref(x) for x in made))
    return len(made)



def _has_reference(value):
    if isinstance(value, tuple):
        return True
    if isinstance(value, list):
        return any(_has_reference(v) for v in value)
    if isinstance(value, dict):
        return any(_has_reference(v) for v in value.values())
    return False


def _page_result(number, status, source_units, source_chars):
    return {
        "pageNumber": number,
        "status": status,
        "sourceUnitCount": source_units,
        "translatedUnitCount": 0,
        "sourceChars": source_chars,
        "translatedChars": 0,
        "fallbackUnitCount": 0,
        "emptyTranslationCount": 0,
        "placeholderMismatchCount": 0,
    }


class _TextWriter:
    """Collects the lines of translated text of one page as content stream
    operators and the glyphs each face needs."""

    def __init__(self, display_inverse):
        self.inverse = display_inverse
        self.ops = []
        self.used = {}  # role -> {gid: text}

    def line(self, role, face, text, x, baseline, size, rgb):
        glyph = face.glyph
        used = self.used.setdefault(role, {})
        codes = []
        for char in text:
            gid = glyph(char)
            if gid or char not in used.get(0, ""):
                used.setdefault(gid, char)
            codes.append(gid)
        matrix = kestrin_content.multiply((1.0, 0.0, 0.0, -1.0, x, baseline), self.inverse)
        self.ops.append("BT /Ks%s %s Tf %s %s %s rg %s Tm <%s> Tj ET" % (
            role.replace("-", ""), kestrin_content._format_number(size),
            *(kestrin_content._format_number(c) for c in rgb),
            " ".join(kestrin_content._format_number(v) for v in matrix),
            "".join("%04x" % gid for gid in codes)))

    def content(self):
        return ("\n".join(self.ops) + "\n").encode("ascii") if self.ops else b""


def _render_page(run, number, translations, output_dir):
    units = [u for u in run.units if u["pageNumber"] == number and u["requiresTranslation"]]
    result = _page_result(number, "translated", len(units), sum(u["sourceChars"] for u in units))
    if not units:
        result["status"] = "no_text"
        return result

    # Text that stays as it is must stay visible: a translation whose box
    # reaches over such text keeps its source instead.
    kept = [u["slot"]["bbox"] for u in run.units
            if u["pageNumber"] == number and not u["requiresTranslation"]]
    accepted = []  # (unit, face role, face, size, lines)
    for unit in units:
        slot = unit["slot"]
        if any(_overlap_area(slot["bbox"], box) > 0.1 * max(_rect_area(box), 1e-6) for box in kept):
            result["fallbackUnitCount"] += 1
            continue
        translated = translations.get(unit["unitId"])
        if not isinstance(translated, str) or not translated.strip():
            result["emptyTranslationCount"] += 1
            result["fallbackUnitCount"] += 1
            continue
        found = _PLACEHOLDER.findall(translated)
        if sorted(found) != sorted(slot["placeholders"].keys()):
            result["placeholderMismatchCount"] += 1
            result["fallbackUnitCount"] += 1
            continue
        text = _PLACEHOLDER.sub(lambda m: slot["placeholders"][m.group(0)], translated.strip())
        text = re.sub(r"[ \t]*\n[ \t]*", "\n", text)
        role, face = _target_face(text, run.lang_out, slot["bold"])
        size, lines = _fit(text, face, slot)
        if size is None:
            # No size down to the minimum fits: the source text stays.
            result["fallbackUnitCount"] += 1
            continue
        accepted.append((unit, role, face, size, lines))
        result["translatedUnitCount"] += 1
        result["translatedChars"] += len(translated)

    source = run.document.doc
    source_page = source[number - 1]
    boxes = [box for unit, _, _, _, _ in accepted for line in unit["slot"]["lines"]
             for box in line["targets"]]
    content, copies, _ = _strip_source_glyphs(run, number, boxes)
    writer = _TextWriter(kestrin_content.invert(_display_matrix(source_page)))
    for unit, role, face, size, lines in accepted:
        slot = unit["slot"]
        color = slot["color"]
        rgb = ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0
        x0, y0 = slot["bbox"][0], slot["bbox"][1]
        baseline = y0 + size * face.ascender / 1000.0
        for line in lines:
            if line:
                writer.line(role, face, line, x0, baseline, size, rgb)
            baseline += size * slot["lineFactor"]

    out = fitz.open()
    try:
        out.insert_pdf(source, from_page=number - 1, to_page=number - 1, links=False, annots=False)
        page = out[0]
        _apply_form_copies(out, page, copies)
        for role, used in sorted(writer.used.items()):
            font_xref = kestrin_fonts.embed_face(out, _face(role), used)
            _put(out, page.xref, "Resources/Font/Ks%s" % role.replace("-", ""), _ref(font_xref))
        stream = out.get_new_xref()
        out.update_object(stream, "<< >>")
        out.update_stream(stream, b"q\n" + content + b"\nQ\n" + writer.content(), new=True,
                          compress=True)
        out.xref_set_key(page.xref, "Contents", _ref(stream))
        _copy_links(run, number, out, page)
        os.makedirs(output_dir, exist_ok=True)
        artifact = os.path.join(output_dir, "page-%04d.pdf" % number)
        deflate = bool(run.options.get("singlePageDeflate", True))
        deflate_images = bool(run.options.get("singlePageDeflateImages", True))
        tmp = artifact + ".tmp"
        out.save(tmp, garbage=1, deflate=deflate, deflate_images=deflate_images, deflate_fonts=True)
        os.replace(tmp, artifact)
    finally:
        out.close()
    result["artifactPath"] = artifact
    result["artifactBytes"] = os.path.getsize(artifact)
    return result


def renderPages(run_id, translations, output_dir, pages=None, onPageResult=None):
    run = _run(run_id)
    if run.document.doc.is_closed:
        run.document.reopen()
    translations = dict(translations or {})
    wanted = list(run.pages) if pages is None else [int(p) for p in pages]
    results = []
    for number in wanted:
        if number not in run.pages:
            result = _page_result(number, "failed", 0, 0)
            result["error"] = "page %d is not part of prepared run %s" % (number, run_id)
        else:
            try:
                result = _render_page(run, number, translations, output_dir)
            except Exception as error:  # one broken page never stops the others
                _log("page %d failed: %s" % (number, traceback.format_exc(limit=8)))
                units = [u for u in run.units if u["pageNumber"] == number and u["requiresTranslation"]]
                result = _page_result(number, "failed", len(units), sum(u["sourceChars"] for u in units))
                result["error"] = ("%s: %s" % (type(error).__name__, error))[:800]
        if onPageResult is not None:
            onPageResult(result)
        results.append(result)
    return results
