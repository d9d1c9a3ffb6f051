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

The engine's modules, one per concern: kestrin_page reads the pages' text
layer (in the orientation kestrin_orientation finds) and cuts its blocks, kestrin_classes tells their kinds, kestrin_units
makes the units and their render slots, kestrin_model_text the text the model
gets, kestrin_typeset sets a translation into lines, kestrin_placement places
the set units of a page, kestrin_writer writes the translated page; this
module holds the prepared runs, the persistent layout cache and the names the
worker calls.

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
import sys
import time
import traceback
import uuid

import fitz
import numpy as np

# The engine's steps. The prepare calls them through this module's attributes
# so that a host may wrap them (the worker script times each one).
from pdf2zh import kestrin_protocol as wire
from pdf2zh.kestrin_page import prepare_pdf_document, _SourceDocument  # noqa: F401
from pdf2zh.kestrin_classes import build_layout_mask, repeated_margin_texts
from pdf2zh.kestrin_units import collect_page_units
from pdf2zh.kestrin_typeset import (  # noqa: F401
    check_bundled_fonts, _face, FONT_FILES, OPTIONAL_FONT_FILES)
from pdf2zh.kestrin_writer import _page_result, _render_page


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
