"""Kestrin's PDF layout engine.

The engine reads the layout of a page from the PDF's own text layer: every
text block that PyMuPDF reports becomes one text unit with its box, font, size
and colour (a block laid out as a table becomes one unit per cell, a contents
line one unit for its title). Blocks that must stay as they are (formulas,
page numbers, running headers, code, text inside figures, text at an angle,
lone symbols) are reported as units that need no translation and are never
touched when a page is rendered. There is no learned
layout model: the model file of the pack is a small placeholder whose digest
only keys the persistent layout cache.

Rendering copies the source page into a new single-page PDF, cuts the glyphs
of every translated unit out of the page's content stream (kestrin_content:
every other operator, image, drawing and glyph stays byte for byte), sets the
translation into the unit's box as a typesetter would (the source's size and
line spacing where it fits, free space below or to the right before a smaller
size, line breaks by the rules of the script, a face per character from a
fallback chain, formula pieces and style runs kept), and copies the page's
links. Translations are written with glyph ids of the bundled faces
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
from pdf2zh import kestrin_protocol as wire

ENGINE_VERSION = "kestrin-text-layer-engine-5"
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
# Faces the engine uses when the pack has them: the Latin face's bold and
# italic styles, and the faces that hold mathematical and other symbols the
# text faces lack.
OPTIONAL_FONT_FILES = {
    "latin-bold": "NotoSans-Bold.ttf",
    "latin-italic": "NotoSans-Italic.ttf",
    "latin-bolditalic": "NotoSans-BoldItalic.ttf",
    "math": "NotoSansMath-Regular.ttf",
    "symbols": "NotoSansSymbols2-Regular.ttf",
    "mono": "NotoSansMono-Regular.ttf",
}

# Kinds of text blocks, in the order of their codes in layout.npz.
KINDS = ["paragraph", "title", "formula", "page_number", "figure_text", "symbol", "rotated_text",
         "code", "running_header", "contents"]
_TRANSLATED_KINDS = {"paragraph", "title", "contents"}
_KIND_CODE = {name: code for code, name in enumerate(KINDS)}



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
    """The face of a role, or None for an optional face the pack lacks."""
    with _font_lock:
        if role in _font_faces:
            return _font_faces[role]
        name = FONT_FILES.get(role) or OPTIONAL_FONT_FILES[role]
        path = os.path.join(fonts_dir(), name)
        if role in OPTIONAL_FONT_FILES and not os.path.isfile(path):
            face = None
        else:
            face = kestrin_fonts.Face(path)
        _font_faces[role] = face
        return face


def check_bundled_fonts(options):
    """Finds the fonts the pack carries: every font the engine needs is
    bundled, so a missing one fails the prepare here."""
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

# Names of faces that belong to a mathematical family. Such a family often
# has text faces too (STIX Two Text, Latin Modern Roman, the TeX Gyre text
# faces beside TeX Gyre Math, Cambria beside Cambria Math), which set prose:
# the name alone never makes a span a formula (see _span_is_math).
_MATH_FONT = re.compile(r"(CMMI|CMSY|CMEX|MSAM|MSBM|EUFM|RSFS|STIX|Math|Symbol|wasy|esint"
                        r"|^(?:[A-Z]{6}\+)?n?(?:tx|px)(?:sy|ex|mi|sya|syb))", re.IGNORECASE)
# Faces whose role is only mathematics: italic letters, symbols, extension
# pieces and blackboard letters. Prose is never set in them.
_MATH_ONLY_FONT = re.compile(r"(CMMI|CMSY|CMEX|MSAM|MSBM|EUFM|RSFS|Math|Symbol|wasy|esint"
                             r"|STIX(?:Size|Integrals|Variants|NonUnicode)"
                             r"|^(?:[A-Z]{6}\+)?n?(?:tx|px)(?:sy|ex|mi|sya|syb))", re.IGNORECASE)
_MONO_FONT = re.compile(r"(CMTT|SFTT|Courier|Mono|Consol|Menlo|Inconsolata|Typewriter|Cour)",
                        re.IGNORECASE)
_PAGE_NUMBER = re.compile(
    r"^\s*(?:(?:page|p\.)\s*)?[-–—(\[]?\s*(?:\d{1,4}|[ivxlcdm]{1,7})\s*[-–—)\]]?"
    r"(?:\s*(?:/|of)\s*\d{1,4})?\s*$|^\s*第\s*\d{1,4}\s*页(?:\s*/\s*共?\s*\d{1,4}\s*页)?\s*$",
    re.IGNORECASE)
_PLACEHOLDER = re.compile(r"\{v\d+\}")
_STYLE_MARK = re.compile(r"\{/?s\d+\}")


def _is_cjk(char):
    code = ord(char)
    return (0x3000 <= code <= 0x9FFF or 0xAC00 <= code <= 0xD7AF or 0xF900 <= code <= 0xFAFF
            or 0xFF00 <= code <= 0xFFEF or 0x20000 <= code <= 0x2FA1F)


def _is_math_char(char):
    code = ord(char)
    return (unicodedata.category(char) == "Sm" or 0x0370 <= code <= 0x03FF
            or 0x2200 <= code <= 0x22FF or 0x27C0 <= code <= 0x27EF
            or 0x2980 <= code <= 0x2AFF or 0x1D400 <= code <= 0x1D7FF)


def _is_math_glyph(char):
    """A character only mathematics uses: the mathematical alphabets and the
    operator and arrow blocks (not ASCII "+" or "=", which prose uses too)."""
    code = ord(char)
    return (0x2200 <= code <= 0x22FF or 0x27C0 <= code <= 0x27EF or 0x2980 <= code <= 0x2AFF
            or 0x1D400 <= code <= 0x1D7FF or 0x2190 <= code <= 0x21FF)


_BULLET_CHARS = frozenset("•◦▪▫‣∙●○■□►▸")
_PROSE_WORD = re.compile(r"[^\W\d_]{3,}")


def _span_is_math(span):
    """Whether a span is a piece of mathematics, judged by its glyphs and
    their use, with the face's role as a hint:

    - glyphs of the mathematical alphabets or operators with no word of prose
      beside them are mathematics in any face;
    - a face whose role is only mathematics (CMMI, CMSY, a "Math" face) sets
      mathematics unless the span reads as prose (two words or more; a table
      of contents sets its leaders in the symbol face between words);
    - in a text face of a mathematical family (STIX Two Text, STIXGeneral),
      only an isolated italic letter or a run of mathematical characters is;
    - a list bullet taken from a mathematical face (TeX takes "•" from its
      symbol font) is never mathematics."""
    text = span.get("text", "").strip()
    if not text or all(c in _BULLET_CHARS for c in text):
        return False
    chars = [c for c in text if not c.isspace()]
    words = _PROSE_WORD.findall(re.sub("[\U0001D400-\U0001D7FF]", " ", text))
    if not words and any(_is_math_glyph(c) for c in chars):
        return True
    font = span.get("font", "")
    if not _MATH_FONT.search(font):
        return False
    if _MATH_ONLY_FONT.search(font):
        return len(words) < 2
    if not words and any(_is_math_char(c) for c in chars) and all(
            _is_math_char(c) or c in "()[]{}+-=<>/|.,;:'0123456789" for c in chars):
        return True
    italic = bool(span.get("flags", 0) & 2) or bool(re.search(r"italic|oblique", font, re.IGNORECASE))
    letters = [c for c in chars if c.isalpha()]
    return italic and len(letters) <= 2 and len(chars) <= 3 and not words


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


_MARGIN_SHARE = 0.1
# A line of a table of contents: a title, dot leaders, a page number.
# A long title leaves room for one or two leader dots only; spaced apart
# from the title (" . . 8") they are leaders all the same. A line of many
# leaders whose page number the text layer put in a block of its own ends
# with the leaders.
_CONTENTS_LINE = re.compile(r"^(?P<title>.*?[^\s.·])"
                            r"(?:(?P<leaders>\s*(?:[.·…]\s*){3,})(?P<page>\d{1,4}|[ivxlc]{1,6})"
                            r"|\s*(?:[.·…]\s*){5,}"
                            r"|(?:\s+[.·…]){1,2}\s+(?P<short_page>\d{1,4}|[ivxlc]{1,6}))$",
                            re.IGNORECASE)
# A line of a contents block that holds only an entry's number or its page.
_CONTENTS_NUMBER = re.compile(r"^(?:\d{1,4}(?:\.\d{1,3})*|[ivxlc]{1,6}|[A-Z](?:\.\d{1,3})*)$", re.IGNORECASE)


def _contents_page(match):
    return match.group("page") or match.group("short_page") or ""


# The mark that opens a list item. A capital letter with a full stop is an
# initial ("K. T. Smith"), not a mark; in brackets it is one.
# A glyph the text layer cannot name (a Type 3 bullet, a private-use symbol)
# that opens a line before a space is a mark too.
_UNNAMED_MARK = "\x80-\x9f\ue000-\uf8ff\ufffd"
_LIST_MARKER = re.compile(r"^\s*(?:[•◦▪▫‣∙·●○■□►▸–—*" + _UNNAMED_MARK
                          + r"]|\(?\d{1,3}[.)]|\(?[a-z][.)]|\(?[A-Z]\)"
                          r"|(?:[ivx]{1,4}|[IVX]{1,4})[.)])\s+")
_MARK_RUN = re.compile(r"^(\s*)\{(s\d+)\}([^{}\s]{1,2})\{/\2\}(?=\s)")
_NUMBER_TOKEN = re.compile(r"^(?:\d{1,4}|[ivxlcdm]{1,7})$", re.IGNORECASE)


def _margin_key(text):
    """A running header's text with its numbers left out, so the header of
    every page reads the same."""
    return re.sub(r"\d+", "#", " ".join(text.lower().split()))


def _in_margin(bbox, page_rect):
    height = page_rect[3] - page_rect[1]
    return (bbox[3] <= page_rect[1] + _MARGIN_SHARE * height
            or bbox[1] >= page_rect[3] - _MARGIN_SHARE * height)


def repeated_margin_texts(document):
    """Texts of the top and bottom margins that come back on more than one
    page of the window: running headers and footers."""
    seen = {}
    for number in document.pages:
        page = document.doc[number - 1]
        rect = page.rect
        page_rect = (rect.x0, rect.y0, rect.x1, rect.y1)
        keys = set()
        for block in document.text[number].get("blocks", []):
            if block.get("type") == 0 and _in_margin(block["bbox"], page_rect):
                text = _block_text(block).strip()
                if text:
                    keys.add(_margin_key(text))
        for key in keys:
            seen[key] = seen.get(key, 0) + 1
    return {key for key, count in seen.items() if count >= 2}


def _classify_block(block, body_size, page_rect, figures, repeated=frozenset()):
    text = _block_text(block).strip()
    lines = block.get("lines", [])
    if not text:
        return "symbol"
    if any(not _line_is_horizontal(line) for line in lines):
        return "rotated_text"
    bbox = block["bbox"]
    height = page_rect[3] - page_rect[1]
    in_margin = _in_margin(bbox, page_rect)
    if in_margin and len(lines) <= 2 and _PAGE_NUMBER.match(text):
        return "page_number"
    if in_margin and len(lines) <= 2:
        # A running header or footer: the same text on other pages of the
        # window, or a short line in the margin that carries the page number
        # and is not set larger than the body.
        # A numbered heading in bold that happens to sit in the margin ("3
        # PREPARING A PAPER", "5.1 Title") is not one, unless it repeats.
        words = text.split()
        dominant = _dominant_span(block)
        small = dominant is None or dominant["size"] <= 1.05 * body_size
        heading = dominant is not None and _span_style(dominant)["bold"]
        numbered = bool(_NUMBER_TOKEN.match(words[0]) or _NUMBER_TOKEN.match(words[-1]))
        if _margin_key(text) in repeated or not heading and (
                (len(words) <= 12 and numbered)
                or (small and len(words) <= 6 and any(re.search(r"\d", w) for w in words))):
            return "running_header"
    # Lines that hold only an entry's number or page number (the text layer
    # may give them apart from their titles) count neither way.
    line_texts = [t for t in (_line_text(line).strip() for line in lines)
                  if t and not _CONTENTS_NUMBER.match(t)]
    if line_texts and sum(1 for t in line_texts if _CONTENTS_LINE.match(t)) >= max(1, len(line_texts) - 1) \
            and any(_CONTENTS_LINE.match(t) for t in line_texts):
        return "contents"
    chars = [c for c in text if not c.isspace()]
    math_font_chars = sum(len(span.get("text", "").strip()) for line in lines
                          for span in line.get("spans", []) if _span_is_math(span))
    math_chars = sum(1 for c in chars if _is_math_char(c))
    cjk_chars = sum(1 for c in chars if _is_cjk(c))
    # Mathematical letters (italic x, n, …) are symbols, not letters of words.
    long_words = re.findall(r"[^\W\d_]{4,}", re.sub("[\U0001D400-\U0001D7FF]", " ", text))
    # Mostly mathematical glyphs and hardly any words: a displayed formula.
    # (Dot leaders of an index are set in a math font too, between words.)
    if chars and ((math_font_chars >= 0.5 * len(chars) and len(long_words) < 3)
                  or (math_chars > 0 and not long_words and cjk_chars < 2)):
        return "formula"
    if sum(1 for c in chars if c.isalpha()) < 2:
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
        self.frames = {}
        for number in self.pages:
            page_text = self.doc[number - 1].get_text("dict", flags=flags)
            frame = _page_frame(page_text)
            if frame != kestrin_content.IDENTITY:
                _turn_page_text(page_text, frame)
            self.frames[number] = frame
            page_text["blocks"] = _split_mixed_blocks(page_text.get("blocks", []))
            self.text[number] = page_text

    def _attach(self):
        # What rendering reads of the open document: its objects, the metrics
        # of its fonts (kept across pages) and the number of each page object.
        self.reader = kestrin_content.ObjectReader(self.doc)
        self.font_metrics = {}
        self.page_numbers = {self.doc.page_xref(i): i for i in range(self.doc.page_count)}
        self._obstacles = {}

    def reopen(self):
        self.doc = fitz.open(self.path)
        self._attach()

    def frame(self, number):
        return getattr(self, "frames", {}).get(number, kestrin_content.IDENTITY)

    def obstacles(self, number):
        """Boxes of the page's images and drawings that a translation must
        not grow into; a drawing that covers most of the page is its
        background and does not count."""
        cached = self._obstacles.get(number)
        if cached is None:
            page = self.doc[number - 1]
            rect = page.rect
            area = max(rect.width * rect.height, 1.0)
            cached = []
            try:
                for image in page.get_image_info():
                    box = tuple(image["bbox"])
                    if _rect_area(box) < 0.6 * area:
                        cached.append(box)
                drawings = page.get_cdrawings() if hasattr(page, "get_cdrawings") else page.get_drawings()
            except Exception:  # an unreadable page draws nothing to avoid
                drawings = []
            for drawing in drawings[:4000]:
                box = tuple(drawing["rect"])
                if _rect_area(box) < 0.6 * area and box[2] > box[0] - 0.1:
                    cached.append(box)
            frame = self.frame(number)
            if frame != kestrin_content.IDENTITY:
                cached = [_turn_rect(box, frame) for box in cached]
            self._obstacles[number] = cached
        return cached


def _page_frame(page_text):
    """The matrix that turns a page's text into its own reading orientation:
    when most of the page's characters run up, down or right to left (a
    landscape table set on an upright page), the page is read in that
    orientation and its upright text counts as turned. Identity otherwise."""
    weights = {}
    for block in page_text.get("blocks", []):
        for line in block.get("lines", []):
            direction = tuple(round(v) for v in line.get("dir", (1.0, 0.0)))
            if direction in ((1, 0), (0, -1), (0, 1), (-1, 0)):
                count = sum(len(span.get("text", "").strip()) for span in line.get("spans", []))
                weights[direction] = weights.get(direction, 0) + count
    if not weights:
        return kestrin_content.IDENTITY
    c, s = max(weights.items(), key=lambda item: item[1])[0]
    if (c, s) == (1, 0) or weights[(c, s)] <= 1.2 * weights.get((1, 0), 0):
        return kestrin_content.IDENTITY
    return (float(c), float(-s), float(s), float(c), 0.0, 0.0)


def _unrotated_rect(page):
    """The page's box in the space its text is reported in (before /Rotate)."""
    rect = page.rect * page.derotation_matrix
    return (min(rect.x0, rect.x1), min(rect.y0, rect.y1), max(rect.x0, rect.x1), max(rect.y0, rect.y1))


def _turn_rect(rect, m):
    points = [kestrin_content.apply(m, x, y) for x, y in ((rect[0], rect[1]), (rect[2], rect[3]))]
    return (min(p[0] for p in points), min(p[1] for p in points),
            max(p[0] for p in points), max(p[1] for p in points))


def _turn_page_text(page_text, m):
    """Rewrites the boxes, origins and directions of a page's text into the
    frame `m` turns it into."""
    page_text["width"], page_text["height"] = _turn_rect(
        (0, 0, page_text.get("width", 0), page_text.get("height", 0)), m)[2:]
    for block in page_text.get("blocks", []):
        block["bbox"] = _turn_rect(block["bbox"], m)
        for line in block.get("lines", []):
            line["bbox"] = _turn_rect(line["bbox"], m)
            dx, dy = line.get("dir", (1.0, 0.0))
            line["dir"] = (dx * m[0] + dy * m[2], dx * m[1] + dy * m[3])
            for span in line.get("spans", []):
                span["bbox"] = _turn_rect(span["bbox"], m)
                if "origin" in span:
                    span["origin"] = kestrin_content.apply(m, *span["origin"])


_BULLET = re.compile(r"^\s*(?:[•◦▪▫‣∙●○■□]|[–—·" + _UNNAMED_MARK + r"]\s)")


def _mono_share(line):
    chars = 0
    mono = 0
    for span in line.get("spans", []):
        count = len(span.get("text", "").strip())
        chars += count
        if span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")):
            mono += count
    return mono / chars if chars else 0.0


def _line_size(line):
    """The size most of a line's characters are set in (0 for an empty line)."""
    weights = {}
    for span in line.get("spans", []):
        count = len(span.get("text", "").strip())
        if count and not _span_is_math(span):
            key = round(span.get("size", 0.0), 1)
            weights[key] = weights.get(key, 0) + count
    return max(weights.items(), key=lambda item: item[1])[0] if weights else 0.0


def _main_span(line, spans):
    """The first of `spans` set in the line's own size: a raised footnote
    mark or an exponent before it sits off the line's baseline."""
    size = _line_size(line)
    for span in spans:
        if float(span.get("size", 0.0)) >= 0.85 * size:
            return span
    return spans[0]


def _line_text(line):
    return "".join(span.get("text", "") for span in line.get("spans", []))


def _starts_paragraph(previous_line, line, left, right, size):
    """Whether `line` opens a new paragraph after `previous_line`: the one
    before it stops well short of the right edge and it starts indented by
    about a paragraph indent (not centred, not a hanging continuation)."""
    # Two pieces of one line (the text layer cuts a line at a sentence's
    # wider space) are not two paragraphs.
    if line["bbox"][1] < previous_line["bbox"][3] - 0.5 * size:
        return False
    short = previous_line["bbox"][2] < right - 2.0 * size
    indent = line["bbox"][0] - left
    return short and 0.8 * size <= indent <= 4.0 * size and line["bbox"][0] > previous_line["bbox"][0] + 0.5 * size


def _line_colours(line):
    return {span.get("color", 0) for span in line.get("spans", []) if span.get("text", "").strip()}


def _heading_line(previous_line, line, left, right):
    """Whether `previous_line`, the first line of a block, is a heading of
    its own: a short line in one colour that no span of the next line has
    (a slide's block title set on its coloured bar)."""
    colours = _line_colours(previous_line)
    if len(colours) != 1 or colours & _line_colours(line):
        return False
    return previous_line["bbox"][2] - previous_line["bbox"][0] < 0.7 * max(right - left, 1.0)


def _split_mixed_blocks(blocks):
    """Cuts text blocks where the text layer joined what a reader sees apart.

    The text layer often gives one block for a paragraph, the code lines set
    below it and a list after them. Translated as one unit, the code would be
    sent to the model as prose and the list reflowed into one paragraph. A
    block is cut before a line that starts a list item, before a line wholly in
    a fixed-pitch face that follows a finished sentence or a colon, and after
    such code lines where prose resumes. Prose that only mentions identifiers
    in a fixed-pitch face, and signatures broken over lines, stay whole. Two
    paragraphs the text layer gave as one block are cut where a line that
    ends well short of the block's right edge is followed by an indented one,
    so each keeps its own first-line indent and its own style, and a short
    first line in a colour of its own (a block title) is cut from the text
    under it.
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
        previous_size = _line_size(lines[0])
        previous_line = lines[0]
        horizontal = all(_line_is_horizontal(line) for line in lines)
        left = min(line["bbox"][0] for line in lines)
        right = max(line["bbox"][2] for line in lines)
        for line in lines[1:]:
            text = _line_text(line).strip()
            if not text:
                groups[-1].append(line)
                continue
            code_line = _mono_share(line) >= 0.95
            size = _line_size(line)
            if _BULLET.match(text):
                cut = True
            elif size and previous_size and max(size, previous_size) > 1.25 * min(size, previous_size):
                # A line set in another size starts another unit: a running
                # header above a title, a caption below a paragraph.
                cut = True
            elif in_code:
                cut = not code_line
            elif horizontal and size and _starts_paragraph(previous_line, line, left, right, size):
                cut = True
            elif len(groups[-1]) == 1 and _heading_line(previous_line, line, left, right):
                cut = True
            else:
                cut = code_line and previous.endswith((":", ".", ";", "!", "?"))
            if cut:
                groups.append([])
                in_code = code_line and not _BULLET.match(text)
            groups[-1].append(line)
            previous = text
            previous_size = size or previous_size
            previous_line = line
        if len(groups) == 1:
            out.append(block)
            continue
        for group in groups:
            piece = dict(block)
            piece["lines"] = group
            piece["bbox"] = (min(l["bbox"][0] for l in group), min(l["bbox"][1] for l in group),
                             max(l["bbox"][2] for l in group), max(l["bbox"][3] for l in group))
            out.append(piece)
    return _split_lone_numbers(_split_table_cells(out))


def _split_lone_numbers(blocks):
    """Cuts out of a block (not a table) the lines that are only a number:
    a contents entry's number or page that the text layer joined to the
    heading beside it stays apart, and stays as it is."""
    out = []
    for block in blocks:
        lines = block.get("lines", [])
        if block.get("type") != 0 or len(lines) < 2 or block.get("table_cell"):
            out.append(block)
            continue
        groups = []
        for line in lines:
            text = _line_text(line).strip()
            others = [l for l in lines if l is not line and _line_text(l).strip()]
            size = _line_size(line) or 10.0
            # Only a number beside another line on its baseline (an entry's
            # number before its title, a page number after it); a paragraph
            # whose last line is only "42" keeps it.
            middle = (line["bbox"][1] + line["bbox"][3]) / 2.0
            apart = any(abs((l["bbox"][1] + l["bbox"][3]) / 2.0 - middle) < 0.3 * size
                        and (l["bbox"][0] > line["bbox"][2] or l["bbox"][2] < line["bbox"][0])
                        for l in others)
            alone = bool(text) and len(text) <= 6 and bool(_CONTENTS_NUMBER.match(text)) and apart
            if not groups or alone or groups[-1][0]:
                groups.append((alone, [line]))
            else:
                groups[-1][1].append(line)
        if len(groups) == 1:
            out.append(block)
            continue
        for _, group in groups:
            piece = dict(block)
            piece["lines"] = group
            piece["bbox"] = (min(l["bbox"][0] for l in group), min(l["bbox"][1] for l in group),
                             max(l["bbox"][2] for l in group), max(l["bbox"][3] for l in group))
            out.append(piece)
    return out


def _line_segments(line):
    """A line's spans grouped where a gap wider than the size separates
    them: the cells of a table row."""
    spans = [span for span in line.get("spans", []) if span.get("text", "").strip()]
    segments = []
    for span in spans:
        size = max(float(span.get("size", 0.0)), 1.0)
        if segments and span["bbox"][0] - segments[-1][-1]["bbox"][2] <= 1.2 * size:
            segments[-1].append(span)
        else:
            segments.append([span])
    return segments


def _split_table_cells(blocks):
    """Cuts a block laid out as a table into one block per cell, so each
    cell is translated and set in its own column. Lines on one baseline form
    a row; a row's cells are its lines' groups of spans apart by more than the
    size. A block counts as a table when at least two rows hold two or more
    cells that start at the same places."""
    out = []
    for block in blocks:
        lines = [line for line in block.get("lines", []) if _line_text(line).strip()]
        if block.get("type") != 0 or len(lines) < 2 or not all(_line_is_horizontal(l) for l in lines):
            out.append(block)
            continue
        rows = []
        for line in sorted(lines, key=lambda l: ((l["bbox"][1] + l["bbox"][3]) / 2.0, l["bbox"][0])):
            middle = (line["bbox"][1] + line["bbox"][3]) / 2.0
            if rows and abs(rows[-1][0] - middle) <= 2.0:
                rows[-1][1].append(line)
            else:
                rows.append([middle, [line]])
        cells_of = [[(line, segment) for line in row for segment in _line_segments(line)]
                    for _, row in rows]
        multi = [cells for cells in cells_of if len(cells) >= 2]
        starts = [{round(segment[0]["bbox"][0]) for _, segment in cells} for cells in multi]
        aligned = len(multi) >= 2 and any(
            len({x for x in a for y in b if abs(x - y) <= 2}) >= 2
            for i, a in enumerate(starts) for b in starts[i + 1:])
        if len(cells_of) == 1 and len(multi) == 1:
            # One row alone (a table's header, apart from its body): cells
            # apart by more than six tenths of the size (the text layer already
            # put them on lines of their own).
            cells = sorted(multi[0], key=lambda cell: cell[1][0]["bbox"][0])
            aligned = all(b[1][0]["bbox"][0] - a[1][-1]["bbox"][2] > 0.6 * max(a[1][-1].get("size", 1.0), 1.0)
                          for a, b in zip(cells, cells[1:]))
        if not aligned or len(multi) < 0.5 * len(cells_of) or any(
                _CONTENTS_LINE.match(_line_text(line).strip()) for line in lines):
            out.append(block)
            continue
        for cells in cells_of:
            for line, segment in cells:
                cell_line = dict(line)
                cell_line["spans"] = segment
                cell_line["bbox"] = (segment[0]["bbox"][0], min(sp["bbox"][1] for sp in segment),
                                     segment[-1]["bbox"][2], max(sp["bbox"][3] for sp in segment))
                cell = dict(block)
                cell["lines"] = [cell_line]
                cell["bbox"] = cell_line["bbox"]
                cell["table_cell"] = True
                out.append(cell)
    return out


def prepare_pdf_document(path, pages, options):
    """Opens the source and reads the text layer of the window's pages."""
    return _SourceDocument(path, pages)


def build_layout_mask(document, page_index, page_text, options):
    """Classifies every text block of one page (0-based index)."""
    page = document.doc[page_index]
    frame = document.frame(page_index + 1)
    page_rect = _turn_rect(_unrotated_rect(page), frame)
    blocks = page_text.get("blocks", [])
    text_blocks = [b for b in blocks if b.get("type") == 0]
    figures = [_turn_rect(box, frame) for box in _figure_regions(page, _unrotated_rect(page))]
    body = _body_font_size(text_blocks)
    repeated = getattr(document, "repeated_margins", frozenset())
    names = [_classify_block(b, body, page_rect, figures, repeated) for b in text_blocks]
    # A displayed formula the text layer gave in pieces is one region: a
    # short piece that touches a formula piece and holds mathematical
    # characters is part of it.
    formulas = [b["bbox"] for b, name in zip(text_blocks, names) if name == "formula"]
    for index, (block, name) in enumerate(zip(text_blocks, names)):
        if name not in _TRANSLATED_KINDS or not formulas:
            continue
        text = _block_text(block)
        if len(block.get("lines", [])) > 2 or len(text) > 60 or not any(_is_math_char(c) for c in text):
            continue
        box = block["bbox"]
        near = (box[0] - 3, box[1] - 3, box[2] + 3, box[3] + 3)
        if any(_overlap_area(near, formula) > 0 for formula in formulas):
            names[index] = "formula"
    kinds = [_KIND_CODE[name] for name in names]
    return {
        "blocks": np.asarray([b["bbox"] for b in text_blocks], dtype=np.float32).reshape(-1, 4),
        "kinds": np.asarray(kinds, dtype=np.int8),
        "figures": np.asarray(figures, dtype=np.float32).reshape(-1, 4),
    }


def _glyph_target(span, line, baseline_of=None):
    """The box in which the middles of a span's glyphs lie: the band from
    the baseline up to six tenths of the size, over the span's width. It is
    narrower than the span's box, which reaches as far as the tallest glyph of
    the font, so a neighbouring line is never caught.

    A span that starts with a space the text layer made up carries that
    space's origin, which sits on the baseline of the glyph before it (a
    raised footnote mark, say); `baseline_of(span)` then finds the baseline of
    its first real glyph."""
    x0, y0, x1, y1 = span["bbox"]
    if not _line_is_horizontal(line):
        return (x0, y0, x1, y1)
    baseline = span.get("origin", (x0, y1))[1]
    if baseline_of is not None and span.get("text", "")[:1].isspace():
        baseline = baseline_of(span) or baseline
    size = float(span.get("size", 0.0)) or (y1 - y0)
    return (x0, baseline - 0.6 * size, x1, baseline)


# Prefixes that keep their hyphen when a line ends after them: "e-mail",
# "non-trivial", "self-contained"; a hyphen after any other word part at the
# end of a line is taken for one the typesetter added.
_KEPT_HYPHEN_PREFIXES = {"e", "x", "non", "self", "co", "re", "pre", "post", "anti", "multi",
                         "well", "cross", "built", "sub", "semi", "inter", "pseudo", "high", "low",
                         "long", "short", "so", "all", "half", "third", "user", "end"}
_URL_TAIL = re.compile(r"(?:[a-z][a-z0-9+.-]*://|www\.|mailto:)\S*$|\S+@\S*$", re.IGNORECASE)
_URL_CONTINUES = re.compile(r"^[\w./#?=&%~+:@-]+")


def _join_lines(previous, following, previous_mono, following_mono):
    """Joins the text of two lines of one block as a reader would read them:
    a hyphen the typesetter added at a line's end goes, a real one stays, an
    address broken across lines gets no space, CJK needs none."""
    last_word = previous.rsplit(None, 1)[-1] if previous.strip() else ""
    if (previous.endswith("-") and not previous.endswith("--") and len(last_word) > 1
            and last_word[-2].isalpha() and following[:1].isalpha()):
        stem = last_word[:-1].rsplit("-", 1)[-1].strip("\"'“‘(")
        next_word = following.split(None, 1)[0]
        address = ("@" in last_word or "://" in last_word or "@" in next_word
                   or previous_mono or following_mono)
        same_case = (stem[-1:].islower() and following[0].islower()) or (
            stem[-1:].isupper() and following[0].isupper() and len(stem) > 1)
        if address or stem.lower() in _KEPT_HYPHEN_PREFIXES or len(stem) <= 1 or not same_case:
            return previous + following
        return previous[:-1] + following
    if _URL_TAIL.search(last_word) and _URL_CONTINUES.match(following):
        next_word = following.split(None, 1)[0]
        # A URL may break after a dot, but so may a sentence that ends with
        # one: after a dot, only what reads as more of the address joins.
        if not last_word.endswith((",", ";", ")")) and (
                not last_word.endswith(".") or re.match(r"^[a-z0-9-]+(?:\.[a-z0-9-]+)*[/?#]", next_word)):
            return previous + following
    if _is_cjk(previous[-1]) or _is_cjk(following[0]):
        return previous + following
    return previous + " " + following


def _span_style(span):
    font = span.get("font", "").lower()
    flags = span.get("flags", 0)
    return {
        "bold": bool(flags & 16) or "bold" in font or "black" in font or bool(re.search(r"cmbx|cmb\d", font)),
        "italic": bool(flags & 2) or "italic" in font or "oblique" in font
                  or bool(re.search(r"(cmti|cmsl|-it\b|it$)", font)),
        "mono": _is_mono_span(span),
        "color": int(span.get("color", 0)),
    }


def _unit_text(block):
    """The block's text as the model gets it, and what rendering needs to
    put it back: inline formula spans become {vN} placeholders (whose pieces
    keep their size and baseline offset relative to the text), and runs set
    in another weight, slant, fixed-pitch face or colour than the block's own
    are wrapped in {sN}…{/sN}. The spans of each placeholder, its line and
    the line's baseline come back too, so rendering can find its glyphs."""
    dominant = _dominant_span(block) or {"size": 10.0, "font": "", "color": 0, "flags": 0}
    body = _span_style(dominant)
    size = max(float(dominant["size"]), 1.0)
    text = ""
    placeholders = {}
    pieces = {}
    formula_spans = {}
    styles = {}
    in_math = False
    previous_mono = False
    open_style = None  # a run stays open across line ends
    names = {}  # style key -> its marker name: one name per style in a unit
    for line in block.get("lines", []):
        spans = [span for span in line.get("spans", []) if span.get("text", "")]
        plain = [span for span in spans if span.get("text", "").strip() and not _span_is_math(span)]
        baseline = _main_span(line, plain).get("origin", (0.0, 0.0))[1] if plain else None
        line_size = _line_size(line)
        line_text = []
        for span in spans:
            value = span.get("text", "")
            # A short run set smaller right after a formula piece is its
            # exponent or index in a text face ("Ψ²", "π+2"): part of it.
            script = (in_math and line_text and value.strip() and not _span_is_math(span)
                      and len(value.strip()) <= 6 and " " not in value.strip()
                      and float(span.get("size", 0.0)) <= 0.85 * line_size)
            if (_span_is_math(span) or script) and value.strip():
                if open_style is not None:
                    line_text.append("{/%s}" % open_style)
                    open_style = None
                origin = span.get("origin", (0.0, baseline or 0.0))[1]
                piece = (value, float(span.get("size", size)) / size,
                         ((baseline - origin) / size) if baseline is not None else 0.0)
                if in_math and line_text:
                    name = "{v%d}" % (len(placeholders) - 1)
                    placeholders[name] += value
                    pieces[name].append(piece)
                    formula_spans[name]["spans"].append(span)
                    continue
                name = "{v%d}" % len(placeholders)
                placeholders[name] = value
                pieces[name] = [piece]
                formula_spans[name] = {"line": line, "spans": [span],
                                       "baseline": origin if baseline is None else baseline}
                line_text.append(name)
                in_math = True
                continue
            in_math = in_math and not value.strip()
            style = _span_style(span) if value.strip() else None
            if style is not None and style != body:
                key = (style["bold"], style["italic"], style["mono"], style["color"])
                name = names.get(key)
                if name is None:
                    name = "s%d" % len(names)
                    names[key] = name
                    styles[name] = style
                if open_style != name:
                    if open_style is not None:
                        line_text.append("{/%s}" % open_style)
                    open_style = name
                    stripped = value.lstrip()
                    line_text.append(value[:len(value) - len(stripped)] + "{%s}" % name + stripped)
                    continue
            elif style is not None and open_style is not None:
                line_text.append("{/%s}" % open_style)
                open_style = None
            line_text.append(value)
        joined = "".join(line_text).strip()
        if not _STYLE_MARK.sub("", joined).strip():
            continue
        shown = [span for span in spans if span.get("text", "").strip()]
        first_mono = bool(shown) and _is_mono_span(shown[0])
        text = _join_lines(text, joined, previous_mono, first_mono) if text else joined
        previous_mono = bool(shown) and _is_mono_span(shown[-1])
        in_math = False
    if open_style is not None:
        text += "{/%s}" % open_style
    # A run closed and opened again with the same style is one run.
    text = re.sub(r"\{/(s\d+)\}(\s*)\{\1\}", lambda m: m.group(2), text)
    used = set(re.findall(r"\{(s\d+)\}", text))
    styles = {name: style for name, style in styles.items() if name in used}
    return text, placeholders, pieces, styles, formula_spans


def _is_mono_span(span):
    return bool(span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")))


def _line_chars(document, number, line_bbox):
    """The characters of one line of a page with their boxes, in order, from
    the page's character-level text (read once per page, when first needed)."""
    cache = document.__dict__.setdefault("_chars", {})
    chars = cache.get(number)
    if chars is None:
        flags = fitz.TEXT_PRESERVE_WHITESPACE | fitz.TEXT_PRESERVE_LIGATURES | fitz.TEXT_MEDIABOX_CLIP
        raw = document.doc[number - 1].get_text("rawdict", flags=flags)
        chars = []
        for block in raw.get("blocks", []):
            for line in block.get("lines", []):
                for span in line.get("spans", []):
                    for char in span.get("chars", []):
                        chars.append((char["c"], tuple(char["bbox"]), tuple(char["origin"])))
        cache[number] = chars
    x0, y0, x1, y1 = line_bbox
    middle = (y0 + y1) / 2.0
    return [c for c in chars if x0 - 0.5 <= (c[1][0] + c[1][2]) / 2.0 <= x1 + 0.5
            and c[1][1] - 0.5 <= middle <= c[1][3] + 0.5]


def _span_baseline(document, number, span):
    """The baseline of the first glyph of a span that is not a space: of the
    characters within the span's columns, the first on the line whose middle
    is nearest the span's middle."""
    x0, y0, x1, y1 = span["bbox"]
    middle = (y0 + y1) / 2.0
    best = None
    for char, box, origin in _line_chars(document, number, span["bbox"]):
        if char.isspace() or not x0 - 0.5 <= box[0] <= x1:
            continue
        distance = abs((box[1] + box[3]) / 2.0 - middle)
        if best is None or distance < best[0] - 0.5:
            best = (distance, origin[1])
    return best[1] if best else None


def _clip_targets(targets, x_from=None, x_to=None):
    """Target boxes restricted to the columns between x_from and x_to."""
    out = []
    for x0, y0, x1, y1 in targets:
        if x_from is not None:
            x0 = max(x0, x_from)
        if x_to is not None:
            x1 = min(x1, x_to)
        if x1 > x0:
            out.append((x0, y0, x1, y1))
    return out


def _slot_lines(block, frame=kestrin_content.IDENTITY, baseline_of=None):
    """The lines of a unit: boxes in the page's reading frame, and the boxes
    whose glyphs rendering cuts in the page's own space."""
    back = kestrin_content.invert(frame)
    turned = frame != kestrin_content.IDENTITY
    lines = []
    for line in block.get("lines", []):
        shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
        if shown:
            targets = [_glyph_target(span, line, None if turned else baseline_of) for span in shown]
            lines.append({"bbox": tuple(line["bbox"]),
                          "spans": [tuple(span["bbox"]) for span in shown],
                          "targets": [_turn_rect(t, back) for t in targets] if turned else targets})
    return lines


def _line_alignment(lines, bbox, size):
    """How a unit's source lines sit in its box: "justify" (three lines or
    more reaching both edges but the last), "center", "right" or "left";
    None for one line or lines of one length, which only the page around
    them can tell."""
    extents = [(min(s[0] for s in line["spans"]), max(s[2] for s in line["spans"]))
               for line in lines if line["spans"]]
    if len(extents) < 2:
        return None
    tolerance = max(1.0, 0.4 * size)
    x0, x1 = bbox[0], bbox[2]
    lefts = [a for a, _ in extents]
    rights = [b for _, b in extents]
    varied = max(lefts) - min(lefts) > tolerance
    middle = (x0 + x1) / 2.0
    if len(extents) >= 3 and all(abs(b - x1) <= tolerance for b in rights[:-1]) \
            and all(abs(a - x0) <= tolerance for a in lefts[1:]):
        return "justify"
    if varied and all(abs((a + b) / 2.0 - middle) <= tolerance for a, b in extents):
        return "center"
    if varied and all(abs(b - x1) <= tolerance for b in rights):
        return "right"
    if not varied and max(rights) - min(rights) <= tolerance:
        # Lines of one length: flush left or centred, as the page tells.
        return None
    return "left"


def _page_alignment(slot, content_left, content_right):
    """The alignment of a unit whose lines cannot tell, from where it sits on
    the page: a
    line centred on the text column that starts well inside it is centred,
    one that ends at the column's right edge and starts past its middle is
    set flush right."""
    if slot.get("align") is not None:
        return slot["align"]
    if slot.get("markTargets"):
        return "left"  # a list item hangs from its mark
    x0, x1 = slot["bbox"][0], slot["bbox"][2]
    size = slot["size"]
    width = content_right - content_left
    if width <= 0 or x0 - content_left < 2.0 * size:
        return "left"
    if abs((x0 + x1) / 2.0 - (content_left + content_right) / 2.0) <= max(0.02 * width, 0.5 * size):
        return "center"
    if abs(x1 - content_right) <= 0.5 * size and x0 > content_left + 0.5 * width:
        return "right"
    return "left"


def _make_unit(unit_id, number, order, text, placeholders, kind, block, lines, bbox):
    dominant = _dominant_span(block) or {"size": 10.0, "font": "", "color": 0, "flags": 0}
    if len(lines) > 1:
        pitch = (lines[-1]["bbox"][1] - lines[0]["bbox"][1]) / (len(lines) - 1)
        line_factor = min(max(pitch / max(dominant["size"], 1.0), 1.05), 1.6)
    else:
        line_factor = 1.2
    font_name = dominant["font"].lower()
    first_baseline = None
    for line in block.get("lines", []):
        shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
        if shown and _line_is_horizontal(line) and line["bbox"][1] >= bbox[1] - 0.5:
            first_baseline = float(_main_span(line, shown).get("origin", (0.0, line["bbox"][3]))[1])
            break
    # A paragraph whose first line starts indented keeps its indent.
    indent = 0.0
    if len(lines) > 1 and lines[0]["spans"]:
        first_x = min(span[0] for span in lines[0]["spans"])
        if 0.5 * dominant["size"] <= first_x - bbox[0] <= 4.0 * dominant["size"]:
            indent = first_x - bbox[0]
    unit = wire.pdf_translation_unit(
        unit_id=unit_id,
        page_number=number,
        order_on_page=order,
        source_text=text,
        source_chars=len(text),
        kind=kind,
        requires_translation=kind in _TRANSLATED_KINDS,
    )
    # Where the unit sits, for the engine's own drawing; collectUnits leaves it out.
    unit["slot"] = {
        "bbox": tuple(bbox),
        "lines": lines,
        "size": float(dominant["size"]),
        "bold": bool(dominant["flags"] & 16) or "bold" in font_name or "black" in font_name,
        "italic": bool(dominant["flags"] & 2) or "italic" in font_name or "oblique" in font_name
                  or bool(re.search(r"(cmti|cmsl|-it\b|it$)", font_name)),
        "color": int(dominant["color"]),
        "firstBaseline": first_baseline,
        "indent": indent,
        "lineFactor": line_factor,
        "align": _line_alignment(lines, bbox, float(dominant["size"])),
        "placeholders": placeholders,
    }
    return unit


def _contents_units(document, number, block_index, block, order):
    """One unit per line of a table of contents: its title is translated,
    its leaders and page number stay where they are."""
    units = []
    for line_index, line in enumerate(block.get("lines", [])):
        text = _line_text(line).strip()
        match = _CONTENTS_LINE.match(text)
        if not match:
            if text and not _CONTENTS_NUMBER.match(text) and any(c.isalpha() for c in text):
                # A heading among the entries ("Remarks" above its sections).
                one = {"lines": [line], "bbox": line["bbox"]}
                lines = _slot_lines(one, document.frame(number))
                unit_text = _unit_text(one)
                if not unit_text[1]:
                    units.append(_make_unit("p%d-b%d-l%d" % (number, block_index, line_index), number,
                                            order + len(units), unit_text[0], {}, "contents", one,
                                            lines, tuple(line["bbox"])))
                    units[-1]["slot"].update(pieces={}, styles=unit_text[3])
            continue
        chars = [c for c in _line_chars(document, number, line["bbox"]) if not c[0].isspace()]
        title_chars = len(re.sub(r"\s", "", match.group("title")))
        if len(chars) <= title_chars:
            continue
        title_end = chars[title_chars - 1][1][2]
        one = {"lines": [line], "bbox": line["bbox"]}
        lines = _slot_lines(one, document.frame(number))
        for entry in lines:
            entry["targets"] = _clip_targets(entry["targets"], x_to=title_end + 0.1)
            entry["spans"] = _clip_targets(entry["spans"], x_to=title_end + 0.1)
        bbox = (line["bbox"][0], line["bbox"][1], chars[title_chars][1][0] - 1.0, line["bbox"][3])
        title = match.group("title").strip()
        # The title's own spans give the unit its face and colour: the
        # leaders (black where the title is a coloured link) outnumber it.
        title_spans = [span for span in line.get("spans", []) if span["bbox"][0] < title_end - 0.1]
        styled_by = {"lines": [dict(line, spans=title_spans or line.get("spans", []))],
                     "bbox": line["bbox"]}
        unit = _make_unit("p%d-b%d-l%d" % (number, block_index, line_index), number,
                          order + len(units), title, {}, "contents", styled_by, lines, bbox)
        # The leaders follow the title: it grows into them only when it does
        # not fit before them, and then the leaders under it go.
        unit["slot"]["fixedWidth"] = True
        page_chars = len(_contents_page(match))
        if len(chars) > title_chars + page_chars:
            leaders_from = chars[title_chars][1][0]
            number_from = chars[-page_chars][1][0] if page_chars else chars[-1][1][2] + 0.1
            full = _slot_lines(one, document.frame(number))
            unit["slot"]["extension"] = {
                "right": number_from - 0.5 * unit["slot"]["size"],
                "targets": [box for entry in full
                            for box in _clip_targets(entry["targets"], x_from=leaders_from - 0.1,
                                                     x_to=number_from - 0.1)],
            }
        units.append(unit)
    return units


def collect_page_units(document, page_index, page_text, layout, options):
    """The units of one page, in reading order, with their render slots."""
    number = page_index + 1
    text_blocks = [b for b in page_text.get("blocks", []) if b.get("type") == 0]
    units = []
    for block_index, block in enumerate(text_blocks):
        kind = KINDS[int(layout["kinds"][block_index])]
        upright = document.frame(number) == kestrin_content.IDENTITY
        if kind == "contents" and upright:
            found = _contents_units(document, number, block_index, block, len(units))
            if found:
                units.extend(found)
                continue
            kind = "paragraph"
        text, placeholders, pieces, styles, formula_spans = _unit_text(block)
        if not _STYLE_MARK.sub("", text).strip():
            continue
        baseline_of = lambda span: _span_baseline(document, number, span)  # noqa: E731
        lines = _slot_lines(block, document.frame(number), baseline_of)
        bbox = tuple(block["bbox"])
        # A bullet taken from another face (TeX's symbol font) comes as a
        # style run of its own; it is a mark all the same.
        bare = _MARK_RUN.sub(r"\1\3", text, count=1)
        if bare != text and _LIST_MARKER.match(bare):
            text = bare
        marker = _LIST_MARKER.match(text) if kind in _TRANSLATED_KINDS and upright else None
        mark = None
        if marker and lines and text[marker.end():].strip():
            # A list item keeps its bullet or number where it is; the
            # translation starts where the item's text started.
            first = block["lines"][0]
            chars = [c for c in _line_chars(document, number, first["bbox"]) if not c[0].isspace()]
            marker_chars = len(marker.group().strip().replace(" ", ""))
            if len(chars) > marker_chars:
                start = chars[marker_chars][1][0]
                # The mark's glyphs stay: the translation must keep clear.
                mark = _clip_targets(lines[0]["targets"], x_to=start - 0.1)
                lines[0]["targets"] = _clip_targets(lines[0]["targets"], x_from=start - 0.1)
                lines[0]["spans"] = _clip_targets(lines[0]["spans"], x_from=start - 0.1)
                bbox = (start, bbox[1], bbox[2], bbox[3])
                text = text[marker.end():]
        unit = _make_unit("p%d-b%d" % (number, block_index), number, len(units), text,
                          placeholders, kind, block, lines, bbox)
        if mark:
            unit["slot"]["markTargets"] = mark
        if block.get("table_cell"):
            unit["slot"]["fixedWidth"] = True
            unit["slot"]["tableCell"] = True
        unit["slot"]["pieces"] = pieces
        unit["slot"]["styles"] = styles
        if upright:
            # Where each inline formula's glyphs lie: rendering sets them again
            # with the page's own fonts inside the translated line.
            unit["slot"]["formulas"] = {
                name: {"targets": [_glyph_target(span, found["line"], baseline_of)
                                   for span in found["spans"]],
                       "baseline": float(found["baseline"])}
                for name, found in formula_spans.items() if name in placeholders}
        units.append(unit)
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
        prepared = wire.prepared_pdf_run(
            prepared_run_id=self.run_id,
            source_page_count=self.page_count,
            pages=list(self.pages),
            unit_count=len(self.units),
            source_chars=chars,
        )
        prepared["persistentLayoutCacheHit"] = self.cache_hit
        prepared["engineVersion"] = ENGINE_VERSION
        return prepared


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
    module.check_bundled_fonts(options)
    document = module.prepare_pdf_document(path, pages, options)
    try:
        selected = document.pages
        block_counts = {page: sum(1 for b in document.text[page].get("blocks", []) if b.get("type") == 0)
                        for page in selected}
        cache_dir = str(options.get("persistentLayoutCacheDir") or "").strip()
        layout = _load_persistent_layout(cache_dir, options, selected, block_counts) if cache_dir else None
        cache_hit = layout is not None
        if layout is None:
            document.repeated_margins = repeated_margin_texts(document)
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
    for role in list(FONT_FILES) + list(OPTIONAL_FONT_FILES):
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

# No line starts with a closing mark and none ends with an opening one.
_CLOSING = set("，。、；：？！）」』】》〉〕］｝”’…‥—～·%‰℃,.;:?!)]}»")
_OPENING = set("（「『【《〈〔［｛“‘([{«")
# The pieces of a paragraph before closing and opening marks are held to
# their neighbours: spaces at its start; a CJK character; a run of other
# characters up to a hyphen between two letters (after it) or to a space or
# a CJK character; each with the spaces after it.
_CJK_CLASS = "\u3000-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef\U00020000-\U0002fa1f"
_BREAK_PIECE = re.compile(
    r"^\s+|[%(cjk)s]\s*|[^\s%(cjk)s]+?(?:(?<=[^\W\d_%(cjk)s]-)(?=[^\W\d_])|(?![^\s%(cjk)s]))\s*"
    % {"cjk": _CJK_CLASS})


def _break_pieces(paragraph):
    """Pieces between which a line may break: each CJK character, each Latin
    word (split after a hyphen inside the word, never elsewhere, so numbers
    and words stay whole), each with the spaces after it; closing marks are
    held to the piece before them and opening marks to the piece after, with
    or without a space between ("“Provides” 、", "{ }"), so a break never
    puts a closing mark at a line's start or an opening mark at its end."""
    out = []
    carry = ""
    for piece in _BREAK_PIECE.findall(paragraph):
        if carry:
            piece, carry = carry + piece, ""
        first = piece[0]
        if first in _CLOSING and out and out[-1].strip():
            out[-1] += piece
        elif first in _OPENING and all(c in _OPENING for c in piece.rstrip()):
            carry = piece
        else:
            out.append(piece)
    if carry:
        if out and out[-1].strip():
            out[-1] += carry
        else:
            out.append(carry)
    return out


class FaceChain:
    """The faces a translation is set in: the first face that has a
    character draws it. A Latin-script target starts with the Latin face of
    the unit's style and falls back to the mathematical and symbol faces
    before the CJK face, so one symbol never switches a paragraph's face; a
    CJK target starts with the CJK face."""

    def __init__(self, roles):
        self.roles = [role for role in roles if _face(role) is not None]
        self.faces = [_face(role) for role in self.roles]
        self.primary = self.faces[0]
        self._which = {}
        self._widths = {}

    def index_of(self, char):
        found = self._which.get(char)
        if found is None:
            found = 0
            if not char.isspace():
                for index, face in enumerate(self.faces):
                    if face.glyph(char):
                        found = index
                        break
            self._which[char] = found
        return found

    def char_width(self, char):
        width = self._widths.get(char)
        if width is None:
            width = self.faces[self.index_of(char)].char_width(char)
            self._widths[char] = width
        return width

    def text_width(self, text, size):
        width = self.char_width
        return sum(width(c) for c in text) * size / 1000.0

    def runs(self, text):
        """(role, face, piece) runs of one line."""
        out = []
        for char in text:
            index = self.index_of(char)
            if out and out[-1][0] == index:
                out[-1][1].append(char)
            else:
                out.append((index, [char]))
        return [(self.roles[i], self.faces[i], "".join(chars)) for i, chars in out]

    def missing(self, text):
        """Characters no face of the chain has."""
        return [c for c in text if not c.isspace() and not self.faces[self.index_of(c)].glyph(c)]


_CHAINS = {}


def _chain_for(lang_out, bold, italic, mono=False):
    cjk_target = str(lang_out or "").lower().split("-")[0] in ("zh", "ja", "ko")
    if mono and _face("mono") is not None:
        roles = ("mono", "cjk-bold" if bold else "cjk-regular", "math", "symbols") if cjk_target \
            else ("mono", "latin", "math", "symbols", "cjk-regular")
    elif cjk_target:
        roles = ("cjk-bold" if bold else "cjk-regular", "latin", "math", "symbols")
    else:
        style = "latin-bolditalic" if bold and italic else "latin-bold" if bold else \
            "latin-italic" if italic else "latin"
        if _face(style) is None:
            style = "latin"
        roles = (style, "latin", "math", "symbols", "cjk-bold" if bold else "cjk-regular")
    chain = _CHAINS.get(roles)
    if chain is None:
        chain = FaceChain(roles)
        _CHAINS[roles] = chain
    return chain


class _Styled:
    """A translation ready to set: its characters, the style of each (its
    face chain, size ratio, baseline offset and colour) and the pieces no
    line may break inside (the characters of one formula placeholder).
    A formula set again from the page's own glyphs is one _SourcePiece: its
    first character carries the piece and its whole width, the others are
    marked True and take no room."""

    def __init__(self, text, styles, glue, sources=None):
        self.text = text
        self.styles = styles  # per character: (chain, ratio, rise, color or None)
        self.glue = glue      # per character: 0, or the placeholder it belongs to
        self.sources = sources if sources and any(sources) else None
        widths = []
        faces = []
        # Widths and faces are read from the chain's caches a run of one
        # style at a time (most translations are one run).
        start = 0
        count = len(text)
        while start < count:
            style = styles[start]
            stop = start + 1
            while stop < count and styles[stop] is style:
                stop += 1
            chain, ratio = style[0], style[1]
            segment = text[start:stop]
            run_widths = list(map(chain._widths.get, segment))
            if None in run_widths:
                run_widths = [chain.char_width(c) if w is None else w for c, w in zip(segment, run_widths)]
            widths.extend(run_widths if ratio == 1.0 else [w * ratio for w in run_widths])
            run_faces = list(map(chain._which.get, segment))
            if None in run_faces:
                run_faces = [chain.index_of(c) if f is None else f for c, f in zip(segment, run_faces)]
            faces.extend(run_faces)
            start = stop
        if self.sources:
            for index, source in enumerate(self.sources):
                if source is True:
                    widths[index] = 0.0
                elif source is not None:
                    widths[index] = source.width
        self._widths = widths
        self.faces = faces  # per character: the index of its face in its chain
        self._tokens = None

    def width(self, start, end):
        """Width at size 1 (thousandths of an em) of text[start:end]."""
        return sum(self._widths[start:end])

    def tokens(self):
        """Breakable pieces per paragraph as [start, end, width with the
        spaces after it, width without them, end without the spaces]."""
        if self._tokens is not None:
            return self._tokens
        out = []
        offset = 0
        text = self.text
        widths = self._widths
        # The characters of one formula piece are never broken apart.
        glue = self.glue if any(self.glue) else None
        for paragraph in text.split("\n"):
            merged = []
            at = offset
            for piece in _break_pieces(paragraph) if paragraph else ():
                end = at + len(piece)
                if glue is not None and merged and glue[at] and glue[at] == glue[at - 1]:
                    merged[-1][1] = end
                else:
                    merged.append([at, end])
                at = end
            for piece in merged:
                start, end = piece
                trimmed_end = start + len(text[start:end].rstrip())
                trimmed = sum(widths[start:trimmed_end])
                piece.extend((sum(widths[trimmed_end:end], trimmed), trimmed, trimmed_end))
            out.append(merged)
            offset += len(paragraph) + 1
        self._tokens = out
        return out


class _SourcePiece:
    """An inline formula set again from the glyphs the page drew it with:
    each glyph's font resource, code, offset from the piece's left end and
    from the line's baseline, size and horizontal scale, all in ems of the
    unit's source size; `width` in thousandths of that em."""

    __slots__ = ("glyphs", "width")

    def __init__(self, cut, baseline, source_size):
        left = min(g.x for g in cut)
        em = max(source_size, 1.0)
        self.width = (max(g.x + g.advance for g in cut) - left) / em * 1000.0
        self.glyphs = [(g.font, g.code, (g.x - left) / em, (g.y - baseline) / em, g.size / em, g.scale)
                       for g in cut]


def _styled(translated, slot, lang_out, cut=None):
    """The _Styled form of a translation: placeholders become their formula
    pieces (from `cut`, the page's own glyphs of each placeholder, where
    rendering found them), {sN}…{/sN} runs take their style; markers the
    translation lost or mangled are dropped and their text keeps the unit's
    style."""
    base_bold, base_italic = slot["bold"], slot.get("italic", False)
    styles_of = slot.get("styles", {})
    pieces_of = slot.get("pieces", {})
    formulas = slot.get("formulas", {})
    chars, styles, glue, sources = [], [], [], []
    stack = []
    glue_id = 0
    for token in re.split(r"(\{v\d+\}|\{/?s\d+\})", translated):
        if not token:
            continue
        if _PLACEHOLDER.fullmatch(token) and cut and cut.get(token) and token in formulas:
            glue_id += 1
            value = slot["placeholders"][token].strip() or "?"
            shared = (_chain_for(lang_out, base_bold, base_italic), 1.0, 0.0, None)
            chars.append(value)
            styles.extend([shared] * len(value))
            glue.extend([glue_id] * len(value))
            sources.append(_SourcePiece(cut[token], formulas[token]["baseline"], slot["size"]))
            sources.extend([True] * (len(value) - 1))
            continue
        if _PLACEHOLDER.fullmatch(token):
            glue_id += 1
            chain = _chain_for(lang_out, base_bold, base_italic)
            for value, ratio, rise in pieces_of.get(token) or [(slot["placeholders"][token], 1.0, 0.0)]:
                shared = (chain, min(max(ratio, 0.4), 1.6), max(min(rise, 1.0), -1.0), None)
                chars.append(value)
                styles.extend([shared] * len(value))
                glue.extend([glue_id] * len(value))
                sources.extend([None] * len(value))
            continue
        mark = re.fullmatch(r"\{(/?)(s\d+)\}", token)
        if mark:
            if not mark.group(1):
                if mark.group(2) in styles_of:
                    stack.append(mark.group(2))
            elif mark.group(2) in stack:
                while stack and stack.pop() != mark.group(2):
                    pass
            continue
        style = styles_of.get(stack[-1]) if stack else None
        if style is not None:
            chain = _chain_for(lang_out, style["bold"], style["italic"], style["mono"])
            color = style["color"]
        else:
            chain = _chain_for(lang_out, base_bold, base_italic)
            color = None
        shared = (chain, 1.0, 0.0, color)
        chars.append(token)
        styles.extend([shared] * len(token))
        glue.extend([0] * len(token))
        sources.extend([None] * len(token))
    return _Styled("".join(chars), styles, glue, sources)


def _may_cut_before(text, index):
    """Whether a piece too wide for a line may be cut between characters
    before text[index]: never before a space, a closing mark or a hyphen
    (they stay on the line of the character before them, even where that
    overfills it), nor where the line would end with an opening mark,
    spaces or not."""
    if text[index].isspace() or text[index] in _CLOSING or text[index] == "-":
        return False
    before = text[:index].rstrip()
    return bool(before) and before[-1] not in _OPENING


# A word or number of a script that spaces its words ("Version",
# "détaillées", "2.36.1", "l'unité"), with the punctuation around it: never
# cut between its characters. Addresses, paths and CJK runs may be.
_WHOLE_WORD = re.compile(r"^[(\[«“‘\"']*[^\W_]+(?:[-'’.,:][^\W_]+)*[)\]»”’\"'.,;:!?%]*$")


def _is_whole_word(piece):
    return bool(_WHOLE_WORD.match(piece)) and not any(_is_cjk(c) for c in piece)


def _wrap(styled, size, width, indent=0.0):
    """Greedy line breaking of a _Styled text at `size` into lines no wider
    than `width`, the first one `indent` points narrower (a paragraph's
    first-line indent), as (start, end) offsets; a piece wider than a line is
    cut between characters (never inside a word or a number of a script that
    spaces its words, nor inside a formula piece, see _may_cut_before for
    where else not): a word wider than the line overfills it, and _fit sets
    the text smaller or keeps the source."""
    lines = []
    limit = width * 1000.0 / size
    text = styled.text
    styled.overfull = False
    if "\n" not in text:
        # Most units are short: a text that fits on one line needs no breaking.
        total = getattr(styled, "_total", None)
        if total is None:
            first = len(text) - len(text.lstrip())
            last = len(text.rstrip())
            total = styled._total = (styled.width(first, last), first, last)
        if total[2] > total[1] and total[0] + indent * 1000.0 / size <= limit:
            return [(total[1], total[2])]
    for paragraph, pieces in enumerate(styled.tokens()):
        start = None
        end = None
        current = indent * 1000.0 / size if paragraph == 0 else 0.0
        for piece_start, piece_end, full, trimmed, trimmed_end in pieces:
            if start is not None and current + trimmed > limit and trimmed_end > piece_start:
                lines.append((start, end))
                start = None
                current = 0.0
            if start is None:
                # A line never starts with the spaces that ended the last one.
                if text[piece_start].isspace():
                    while piece_start < piece_end and text[piece_start].isspace():
                        piece_start += 1
                    if piece_start >= trimmed_end:
                        continue
                    full = styled.width(piece_start, piece_end)
                    trimmed = styled.width(piece_start, trimmed_end)
                # The line may already hold the paragraph's first-line indent.
                if current + trimmed > limit:
                    styled.overfull = True
                if (current + trimmed > limit and trimmed_end - piece_start > 1 and not styled.glue[piece_start]
                        and not _is_whole_word(text[piece_start:trimmed_end])):
                    cut_start = piece_start
                    run = current
                    for index in range(piece_start, trimmed_end):
                        char_width = styled.width(index, index + 1)
                        if index > cut_start and run + char_width > limit and _may_cut_before(text, index):
                            lines.append((cut_start, len(text[:index].rstrip())))
                            cut_start, run = index, 0.0
                        run += char_width
                    start, end, current = cut_start, trimmed_end, run
                    continue
                start = piece_start
            if trimmed_end > piece_start:
                end = trimmed_end
            current += full
        if start is not None and end is not None and end > start:
            lines.append((start, end))
    return lines


def _size_floor(source_size):
    """The smallest size a translation is set in: six tenths of the source's,
    and never below 4.5 points unless the source itself was smaller."""
    return min(max(0.6 * source_size, 4.5), source_size)


def _fit(styled, slot, room=None, shrink=True):
    """The largest size (at most the source's) at which the text fits, and
    its lines: lines are counted at the source's line spacing, the box may
    grow down to room["bottom"] and, for a one-line unit, right to
    room["right"]. (None, None) when not even the smallest size fits."""
    bottom = max(slot["bbox"][3], (room or {}).get("bottom", slot["bbox"][3]))
    width = max(_line_width_limit(slot, room) - slot["bbox"][0], 1.0) + 0.5
    source = max(slot["size"], 1.0)

    def attempt(size):
        lines = _wrap(styled, size, width, slot.get("indent", 0.0) * size / source)
        # The last line's baseline where rendering puts it, and the depth of
        # its descenders below it.
        last = _first_baseline(slot, size) + (len(lines) - 1) * size * slot["lineFactor"]
        if last + 0.15 * size > bottom + 0.3:
            return None
        # Only a piece cut between characters can be wider than the line.
        if styled.overfull and max(styled.width(a, b) for a, b in lines) * size / 1000.0 > width + 0.5:
            return None
        return lines

    lines = attempt(source)
    if lines is not None:
        return source, lines
    if not shrink:
        return None, None
    low = _size_floor(source)
    best = attempt(low)
    if best is None:
        return None, None
    # The largest size that fits, to within two percent of the source's.
    high = source
    while high - low > 0.02 * source:
        middle = (low + high) / 2.0
        found = attempt(middle)
        if found is None:
            high = middle
        else:
            low, best = middle, found
    return low, best


def _first_baseline(slot, size):
    """Where the first line of a unit set at `size` sits: where the source's
    first line sat, its distance from the top scaled with the size."""
    y0 = slot["bbox"][1]
    if slot.get("firstBaseline") is not None:
        return y0 + (slot["firstBaseline"] - y0) * size / max(slot["size"], 1.0)
    return y0 + 0.88 * size


def _line_width_limit(slot, room):
    """Where a unit's lines may end: its own right edge, or for a one-line
    unit that may grow, the room to its right."""
    x1 = slot["bbox"][2]
    if len(slot["lines"]) <= 1 and not slot.get("fixedWidth"):
        return max(x1, (room or {}).get("right", x1))
    return x1


def _room(slot, others, obstacles, page_rect, content_right):
    """How far a unit may grow without reaching other content: the top of
    the nearest text or drawing below it that shares its columns, and the left
    edge of the nearest one to its right on its lines."""
    x0, y0, x1, y1 = slot["bbox"]
    size = slot["size"]
    gap = 0.35 * size
    bottom = page_rect[3] - max(18.0, 0.04 * (page_rect[3] - page_rect[1]))
    right = max(content_right, x1)
    left_in, right_in, top_in, bottom_in = x0 + 0.5, x1 - 0.5, y0 + 0.5, y1 - 0.5
    boxes = others + obstacles
    # A frame around the unit: it may grow up to the frame's edges.
    frames = [box for box in boxes
              if box[0] <= left_in and box[2] >= right_in and box[1] <= top_in and box[3] >= bottom_in]
    for bx0, by0, bx1, by1 in frames:
        bottom = min(bottom, by1 - gap)
        right = min(right, bx1 - gap)
    # Boxes of neighbouring lines overlap a little (they reach from ascender
    # to descender): what starts below the unit's middle is below it, what
    # starts right of its middle is right of it.
    middle_y, middle_x = (y0 + y1) / 2.0, (x0 + x1) / 2.0
    below = [box[1] for box in boxes if box[1] >= middle_y and box[0] <= x1 + 0.5 and box[2] >= x0 - 0.5
             and not (frames and box in frames)]
    beside = [box[0] for box in boxes if box[0] >= middle_x and box[1] < bottom_in and box[3] > top_in
              and not (frames and box in frames)]
    if below:
        bottom = min(bottom, min(below) - gap)
    if beside:
        right = min(right, min(beside) - gap)
    return {"bottom": max(bottom, y1), "right": max(right, x1)}


def _display_matrix(page):
    """PDF user space of the page to the space its text is reported in (the
    page's own, before its /Rotate turns it for display)."""
    m = page.transformation_matrix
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


def _strip_source_glyphs(run, number, boxes, note=()):
    """The page's content without the glyphs inside `boxes`, the form
    copies that go with it, and the cut glyphs of the page's own content
    that lay in a box of `note` (kestrin_content.CutGlyph)."""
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
    rewriter = kestrin_content.Rewriter(reader, _display_matrix(page), target, font_metrics,
                                        kestrin_content.GlyphTarget(note) if note else None)
    content = page.read_contents()
    rewritten = rewriter.rewrite(content, _page_resources(reader, page.xref))
    return (content if rewritten is None else rewritten), rewriter.form_copies, rewriter.noted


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
    return wire.pdf_page_result(
        page_number=number,
        status=status,
        source_unit_count=source_units,
        translated_unit_count=0,
        source_chars=source_chars,
        translated_chars=0,
        fallback_unit_count=0,
        empty_translation_count=0,
        placeholder_mismatch_count=0,
    )


_HEX_CODES = {}


def _hex_codes(face):
    """A str.translate table from a character to the hex glyph id of `face`,
    filled as characters come."""
    table = _HEX_CODES.get(id(face))
    if table is None:
        table = _HEX_CODES[id(face)] = {}
    return table


class _TextWriter:
    """Collects the lines of translated text of one page as content stream
    operators and the glyphs each face needs."""

    def __init__(self, display_inverse):
        self.inverse = display_inverse
        self.ops = []
        self.chars = {}  # role -> the characters set in that face
        self.faces = {}  # role -> face

    def line(self, styled, start, end, x, baseline, size, base_color, stretch=0.0):
        """Sets text[start:end] from (x, baseline); a positive `stretch` widens
        each space by that much, a negative one spaces every character by
        its size (a justified line)."""
        number = kestrin_content._format_number
        matrix = kestrin_content.multiply((1.0, 0.0, 0.0, -1.0, x, baseline), self.inverse)
        parts = ["BT %s Tm" % " ".join(map(number, matrix))]
        if stretch < 0.0:
            parts.append("%s Tc" % number(-stretch))

        def at(index):
            return x + _set_width(styled, start, index, size, stretch) + (
                -stretch if stretch < 0.0 and index > start else 0.0)
        text = styled.text
        styles = styled.styles
        faces = styled.faces
        sources = styled.sources
        state = None
        moved = False  # a formula piece set with its own matrix came before
        index = start
        while index < end:
            source = sources[index] if sources else None
            if source is not None:
                stop = index + 1
                while stop < end and sources[stop] is True:
                    stop += 1
                if source is not True:
                    left = at(index)
                    self._source_piece(parts, source, left, baseline, size,
                                       base_color if styles[index][3] is None else styles[index][3])
                state = None
                moved = True
                index = stop
                continue
            if moved:
                parts.append("%s Tm" % " ".join(map(number, kestrin_content.multiply(
                    (1.0, 0.0, 0.0, -1.0, at(index), baseline), self.inverse))))
                moved = False
            style = styles[index]
            face_index = faces[index]
            stop = index + 1
            while stop < end and styles[stop] is style and faces[stop] == face_index and not (
                    sources and sources[stop] is not None):
                stop += 1
            chain, ratio, rise, color = style
            role, face = chain.roles[face_index], chain.faces[face_index]
            color = base_color if color is None else color
            key = (role, ratio, rise, color)
            if key != state:
                self.faces[role] = face
                rgb = ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0
                parts.append("/Ks%s %s Tf %s Ts %s %s %s rg" % (
                    role.replace("-", ""), number(size * ratio), number(rise * size),
                    number(rgb[0]), number(rgb[1]), number(rgb[2])))
                state = key
            segment = text[index:stop]
            seen = self.chars.setdefault(role, set())
            table = _hex_codes(face)
            new = set(segment) - seen
            if new:
                for char in new:
                    if ord(char) not in table:
                        table[ord(char)] = "%04x" % face.glyph(char)
                seen |= new
            if stretch > 0.0 and " " in segment:
                # Each space widened: the text moves on after it.
                push = number(-stretch * 1000.0 / (size * ratio))
                pieces = segment.split(" ")
                parts.append("[%s] TJ" % (" %s " % push).join(
                    "<%s>" % (piece + " ").translate(table) if i < len(pieces) - 1
                    else "<%s>" % piece.translate(table) for i, piece in enumerate(pieces)))
            else:
                parts.append("<%s> Tj" % segment.translate(table))
            index = stop
        if stretch < 0.0:
            # The character spacing is text state that outlives ET.
            parts.append("0 Tc")
        parts.append("ET")
        self.ops.append(" ".join(parts))

    @property
    def used(self):
        """role -> {glyph id: the first character set with it}."""
        out = {}
        for role, chars in self.chars.items():
            glyphs = {}
            face = self.faces[role]
            for char in sorted(chars):
                glyphs.setdefault(face.glyph(char), char)
            out[role] = glyphs
        return out

    def _source_piece(self, parts, piece, left, baseline, size, color):
        """Draws a formula's own glyphs, each at its offset scaled to `size`,
        with the page's font resource it was drawn with."""
        number = kestrin_content._format_number
        rgb = ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0
        parts.append("0 Ts %s %s %s rg" % (number(rgb[0]), number(rgb[1]), number(rgb[2])))
        font = None
        for name, code, dx, dy, glyph_size, scale in piece.glyphs:
            if (name, glyph_size) != font:
                parts.append("%s %s Tf" % (_pdf_value(kestrin_content.Name(name)), number(glyph_size * size)))
                font = (name, glyph_size)
            matrix = kestrin_content.multiply((scale, 0.0, 0.0, -1.0, left + dx * size, baseline + dy * size),
                                              self.inverse)
            parts.append("%s Tm <%s> Tj" % (" ".join(map(number, matrix)), code.hex()))

    def content(self):
        return ("\n".join(self.ops) + "\n").encode("ascii") if self.ops else b""


def _glyph_bands(slot, frame, full_width):
    """Where the middles of a unit's glyphs lie, line by line, in the page's
    reading frame: the bands of its spans, or with `full_width` one band per
    line over the unit's whole width (a translation fills its lines)."""
    turned = frame != kestrin_content.IDENTITY
    bands = []
    for line in slot["lines"]:
        targets = [_turn_rect(t, frame) for t in line["targets"]] if turned else line["targets"]
        if not targets:
            continue
        if full_width:
            bands.append((slot["bbox"][0], min(t[1] for t in targets), slot["bbox"][2],
                          max(t[3] for t in targets)))
        else:
            bands.extend(targets)
    return bands


def _covers_kept(bands, kept):
    """Whether any of `bands` covers more than a tenth of a kept glyph band
    (`kept` holds (band, a tenth of its area))."""
    for x0, y0, x1, y1 in bands:
        for box, tenth in kept:
            if box[1] >= y1 or box[3] <= y0 or box[0] >= x1 or box[2] <= x0:
                continue
            if (min(x1, box[2]) - max(x0, box[0])) * (min(y1, box[3]) - max(y0, box[1])) > tenth:
                return True
    return False


_CAPTION = re.compile(r"^(?:\{s\d+\})?(?:Figure|Fig\.|Table|Listing|Algorithm)\s*[\dIVX]", re.IGNORECASE)


def _size_class(unit):
    """What a unit is to a reader, for sharing sizes: body text, a table
    cell, a caption, a heading or a contents entry."""
    if unit["kind"] == "title":
        return "heading"
    if unit["kind"] == "contents":
        return "contents"
    if unit["slot"].get("tableCell"):
        return "cell"
    if _CAPTION.match(unit["sourceText"]):
        return "caption"
    return "body"


def _one_size_per_class(candidates):
    """Units of one class (body text, table cells, captions, headings,
    contents entries; never across classes) that shared a size in the
    source share one in the translation: the smallest any of them needed,
    unless that is far below what most of them could keep, in which case
    those that needed less than most keep their own smaller size."""
    groups = {}
    for entry in candidates:
        unit = entry[0]
        key = (_size_class(unit), round(unit["slot"]["size"], 1))
        groups.setdefault(key, []).append(entry)
    for entries in groups.values():
        if len(entries) < 2:
            continue
        sizes = sorted(entry[3] for entry in entries)
        common = sizes[0]
        median = sizes[len(sizes) // 2]
        if common < 0.85 * median:
            common = median
        for entry in entries:
            unit, styled, slot, size, lines, room, _ = entry
            if size > common:
                width = max(_line_width_limit(slot, room) - slot["bbox"][0], 1.0) + 0.5
                entry[3] = common
                entry[4] = _wrap(styled, common, width,
                                 slot.get("indent", 0.0) * common / max(slot["size"], 1.0))


def _set_lines(entry):
    """Where each line of a unit ready to set goes: (start, end, x, baseline,
    stretch), aligned as its source lines were (`slot["setAlign"]`); stretch
    is what a justified line adds to each space (or, in a line without
    spaces, to each character)."""
    _, styled, slot, size, lines = entry[:5]
    x0, x1 = slot["bbox"][0], slot["bbox"][2]
    align = slot.get("setAlign") or "left"
    baseline = _first_baseline(slot, size)
    indent = slot.get("indent", 0.0) * size / max(slot["size"], 1.0)
    text = styled.text
    out = []
    for index, (start, end) in enumerate(lines):
        left = x0 + (indent if index == 0 else 0.0)
        width = styled.width(start, end) * size / 1000.0
        stretch = 0.0
        if align == "center":
            # A centred line wider than its source grows both ways.
            left = max(min(x0, slot.get("setLeftLimit", x0)), (x0 + x1) / 2.0 - width / 2.0)
        elif align == "right":
            left = max(left, x1 - width)
        elif align == "justify" and index < len(lines) - 1 and end < len(text) and text[end] != "\n" \
                and not (end + 1 < len(text) and text[end:end + 1].isspace() and text[end + 1] == "\n"):
            spare = x1 - left - width
            # Chinese spreads over every character, Latin over its spaces.
            piece = text[start:end]
            spaces = 0 if sum(1 for c in piece if _is_cjk(c)) * 3 > len(piece) else piece.count(" ")
            if spaces and 0.0 < spare <= 0.6 * size * spaces:
                stretch = spare / spaces
            elif not spaces and end - start > 1 and 0.0 < spare <= 0.2 * size * (end - start - 1):
                stretch = -spare / (end - start - 1)  # negative: every character
        out.append((start, end, left, baseline, stretch))
        baseline += size * slot["lineFactor"]
    return out


def _set_bands(entry):
    """The glyph bands of a unit's lines as they will be set, in the page's
    reading frame: from the baseline up to six tenths of the size, over the
    line's width (as _glyph_target measures the source)."""
    styled, size = entry[1], entry[3]
    return [(x, baseline - 0.6 * size, x + _set_width(styled, start, end, size, stretch), baseline)
            for start, end, x, baseline, stretch in _set_lines(entry)]


def _set_width(styled, start, end, size, stretch):
    """The width of text[start:end] set at `size` with a justified line's
    stretch (see _set_lines)."""
    width = styled.width(start, end) * size / 1000.0
    if stretch > 0.0:
        width += stretch * styled.text[start:end].count(" ")
    elif stretch < 0.0:
        width += -stretch * max(end - start - 1, 0)
    return width


def _clear_of_each_other(candidates, kept, frame):
    """Makes the set lines of the page's units clear of one another and of
    the text that stays. Where the lines of two units would cover each other,
    each of them is fitted again inside its own box (smaller, as far as the
    floor), the one that grew past it first; a unit that does not fit its
    own box, or still covers something, keeps its source text, whose glyphs
    then stay and are checked against in turn. Answers the entries that keep
    their source (removed from `candidates`)."""
    kept_now = [(band, tenth, None) for band, tenth in kept]
    refitted = set()
    dropped = []

    def refit(entry):
        refitted.add(id(entry))
        slot = entry[2]
        size, lines = _fit(entry[1], slot, {"bottom": slot["bbox"][3], "right": slot["bbox"][2]})
        if size is None:
            return False
        entry[3], entry[4] = size, lines
        return True

    def drop(entry):
        candidates.remove(entry)
        dropped.append(entry)
        kept_now.extend((band, 0.1 * max(_rect_area(band), 1e-6), None)
                        for band in _glyph_bands(entry[0]["slot"], frame, full_width=False))

    while True:
        placed = []
        again = False
        for entry in candidates:
            bands = _set_bands(entry)
            owners = _covered_owners(bands, kept_now + placed)
            if owners:
                others = [o for o in owners if o is not None and id(o) not in refitted]
                for other in others:
                    if not refit(other):
                        drop(other)
                if others:
                    again = True
                    break
                if id(entry) not in refitted:
                    if refit(entry):
                        bands = _set_bands(entry)
                        owners = _covered_owners(bands, kept_now + placed)
                if owners:
                    drop(entry)
                    again = True
                    break
            placed.extend((band, 0.1 * max(_rect_area(band), 1e-6), entry) for band in bands)
        if not again:
            return dropped


def _covered_owners(bands, others):
    """The owners (None for text that stays) of the bands in `others`
    ((band, a tenth of its area, owner)) of which one of `bands` covers more
    than a tenth."""
    owners = []
    for x0, y0, x1, y1 in bands:
        for box, tenth, owner in others:
            if box[1] >= y1 or box[3] <= y0 or box[0] >= x1 or box[2] <= x0:
                continue
            if (min(x1, box[2]) - max(x0, box[0])) * (min(y1, box[3]) - max(y0, box[1])) > tenth \
                    and not any(owner is o for o in owners):
                owners.append(owner)
    return owners


def _has_words(text):
    """Whether a unit's text holds something for the model to translate: a
    letter outside its placeholders and style markers."""
    return any(c.isalpha() for c in _STYLE_MARK.sub("", _PLACEHOLDER.sub("", text)))


def _render_page(run, number, translations, output_dir):
    units = [u for u in run.units if u["pageNumber"] == number and u["requiresTranslation"]]
    result = _page_result(number, "translated", len(units), sum(u["sourceChars"] for u in units))
    if not units:
        result["status"] = "no_text"
        return result

    # Text that stays as it is must stay visible: a translation whose lines
    # would reach over such text keeps its source instead. Glyph bands, not
    # boxes, are compared: the box of a displayed formula reaches from its
    # limits' ascenders to its subscripts' descenders and overlaps the boxes
    # of the lines above and below it, which TeX set clear of its glyphs.
    page_units = [u for u in run.units if u["pageNumber"] == number]
    source = run.document.doc
    source_page = source[number - 1]
    frame = run.document.frame(number)
    # A unit with no words for the model (only formula placeholders, or only
    # numbers and signs) comes back as it went; setting it again would only
    # redraw its own glyphs in another face. It keeps its source and counts
    # as kept.
    wordless = [u for u in units if not _has_words(u["sourceText"])]
    result["fallbackUnitCount"] += len(wordless)
    units = [u for u in units if _has_words(u["sourceText"])]
    kept = [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in page_units
            if not u["requiresTranslation"] or not _has_words(u["sourceText"])
            for band in _glyph_bands(u["slot"], frame, full_width=False)]
    # List marks stay where they are, beside their item's translation.
    kept += [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in units
             for band in u["slot"].get("markTargets", ())]
    page_rect = _turn_rect(_unrotated_rect(source_page), frame)
    content_right = max((u["slot"]["bbox"][2] for u in page_units), default=page_rect[2])
    accepted = []  # (unit, translation, text ready to set)
    for unit in units:
        slot = unit["slot"]
        if kept and _covers_kept(_glyph_bands(slot, frame, full_width=True), kept):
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
        accepted.append((unit, translated, re.sub(r"[ \t]*\n[ \t]*", "\n", translated.strip())))

    # Inline formulas are set again from the page's own glyphs: the glyphs of
    # every unit that may be translated are cut first, noting those of its
    # formulas, and cut again below only if a unit then keeps its source.
    note, note_keys = [], []
    for unit, _, _ in accepted:
        for name, formula in unit["slot"].get("formulas", {}).items():
            for box in formula["targets"]:
                note.append(box)
                note_keys.append((unit["unitId"], name))
    cut_boxes = None
    cut = {}
    if note:
        cut_boxes = [box for unit, _, _ in accepted for line in unit["slot"]["lines"]
                     for box in line["targets"]]
        content, copies, noted = _strip_source_glyphs(run, number, cut_boxes, note)
        for glyph in noted:
            unit_id, name = note_keys[glyph.box]
            cut.setdefault(unit_id, {}).setdefault(name, []).append(glyph)

    candidates = []  # (unit, styled text, slot, size, lines, room, extra boxes to cut)
    unit_boxes = unit_index = None  # the boxes of the page's units, read when a unit needs room
    for unit, translated, text in accepted:
        slot = unit["slot"]
        styled = _styled(text, slot, run.lang_out, cut.get(unit["unitId"]))
        # Most units fit their own box at the source's size; the room around
        # one (which needs the page's drawings) is looked at only when not.
        room = {"bottom": slot["bbox"][3], "right": slot["bbox"][2]}
        size, lines = _fit(styled, slot, room, shrink=False)
        extra = []
        if size is None and slot.get("extension"):
            # A contents title that does not fit before its leaders takes
            # their place, at the source's size or as little below it as may be.
            extension = slot["extension"]
            wider = dict(slot, bbox=(slot["bbox"][0], slot["bbox"][1], extension["right"],
                                     slot["bbox"][3]))
            size, lines = _fit(styled, wider, {"bottom": slot["bbox"][3], "right": extension["right"]})
            if size is not None:
                # Only the leaders the title now covers go.
                reach = slot["bbox"][0] + max(styled.width(a, b) for a, b in lines) * size / 1000.0
                slot = wider
                extra = _clip_targets(extension["targets"], x_to=reach + 0.5 * size)
        if size is None:
            if unit_boxes is None:
                unit_boxes = [u["slot"]["bbox"] for u in page_units]
                unit_index = {id(u): index for index, u in enumerate(page_units)}
            at = unit_index[id(unit)]
            others = unit_boxes[:at] + unit_boxes[at + 1:]
            room = _room(slot, others, run.document.obstacles(number), page_rect, content_right)
            size, lines = _fit(styled, slot, room)
        if size is None:
            # No size down to the floor fits: the source text stays.
            result["fallbackUnitCount"] += 1
            continue
        candidates.append([unit, styled, slot, size, lines, room, extra])
        result["translatedUnitCount"] += 1
        result["translatedChars"] += len(translated)
    _one_size_per_class(candidates)
    content_left = min((u["slot"]["bbox"][0] for u in page_units), default=page_rect[0])
    for entry in candidates:
        # A contents title stays flush left before its leaders.
        entry[2]["setAlign"] = "left" if entry[0]["kind"] == "contents" else \
            _page_alignment(entry[2], content_left, content_right)
        entry[2]["setLeftLimit"] = content_left
    # Units that keep their source for any reason above keep its glyphs too.
    setting = {id(entry[0]) for entry in candidates}
    kept += [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in units if id(u) not in setting
             for band in _glyph_bands(u["slot"], frame, full_width=False)]
    for entry in _clear_of_each_other(candidates, kept, frame):
        result["translatedUnitCount"] -= 1
        result["translatedChars"] -= len(translations[entry[0]["unitId"]])
        result["fallbackUnitCount"] += 1

    boxes = [box for entry in candidates for line in entry[0]["slot"]["lines"]
             for box in line["targets"]]
    boxes += [box for entry in candidates for box in entry[6]]
    if boxes != cut_boxes:
        content, copies, _ = _strip_source_glyphs(run, number, boxes)
    writer = _TextWriter(kestrin_content.multiply(kestrin_content.invert(frame),
                                                  kestrin_content.invert(_display_matrix(source_page))))
    for entry in candidates:
        styled, slot, size = entry[1], entry[2], entry[3]
        for start, end, x, baseline, stretch in _set_lines(entry):
            writer.line(styled, start, end, x, baseline, size, slot["color"], stretch)

    out = fitz.open()
    try:
        out.insert_pdf(source, from_page=number - 1, to_page=number - 1, links=False, annots=False)
        page = out[0]
        _apply_form_copies(out, page, copies)
        for role, used in sorted(writer.used.items()):
            font_xref = kestrin_fonts.embed_face(out, writer.faces[role], used)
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
