"""The yardstick of the layout engine's render: a plain PyMuPDF script.

It does not import the engine. Given the job the engine rendered (the boxes,
sizes and translated text of every unit, from pdf_engine_render.py), it does
the same work the simplest way PyMuPDF offers: the face is loaded once and
subset once for the whole document with HarfBuzz (fontTools where HarfBuzz's
subsetter is missing), and each page is copied into a single-page PDF, its
translated spans are redacted, and the text is set into each box with a
TextWriter, shrinking the size until the lines fit. Timed on one core, one
page per file, like the engine. Prints one JSON line.

usage: pdf_plain_render.py FONTS_DIR JOB_JSON OUT_DIR
"""

import ctypes
import ctypes.util
import io
import json
import os
import re
import sys
import time

import fitz

# PyMuPDF 1.21's SWIG runtime loses a reference to its type table for every
# annotation it wraps (see the platform notes); a large margin keeps it alive.
_runtime = sys.modules.get("swig_runtime_data4")
if _runtime is not None and getattr(_runtime, "type_pointer_capsule", None) is not None:
    ctypes.c_ssize_t.from_address(id(_runtime.type_pointer_capsule)).value += 1 << 40

_CJK = re.compile(r"[\u3000-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]|\S+\s*|\s+")


def subset(font_path, text):
    """A subset of the face holding the characters of `text`."""
    with open(font_path, "rb") as handle:
        data = handle.read()
    try:
        hb = ctypes.CDLL(ctypes.util.find_library("harfbuzz") or "libharfbuzz.so.0")
        sub = ctypes.CDLL(ctypes.util.find_library("harfbuzz-subset") or "libharfbuzz-subset.so.0")
    except OSError:
        hb = None
    if hb is None:
        from fontTools import subset as ft_subset
        from fontTools.ttLib import TTFont
        font = TTFont(io.BytesIO(data))
        options = ft_subset.Options()
        subsetter = ft_subset.Subsetter(options)
        subsetter.populate(text=text)
        subsetter.subset(font)
        out = io.BytesIO()
        font.save(out)
        return out.getvalue()
    vp = ctypes.c_void_p
    hb.hb_blob_create.restype = vp
    hb.hb_blob_create.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int, vp, vp]
    hb.hb_face_create.restype = vp
    hb.hb_face_create.argtypes = [vp, ctypes.c_uint]
    hb.hb_set_add.argtypes = [vp, ctypes.c_uint]
    hb.hb_face_reference_blob.restype = vp
    hb.hb_face_reference_blob.argtypes = [vp]
    hb.hb_blob_get_data.restype = ctypes.POINTER(ctypes.c_char)
    hb.hb_blob_get_data.argtypes = [vp, ctypes.POINTER(ctypes.c_uint)]
    sub.hb_subset_input_create_or_fail.restype = vp
    sub.hb_subset_input_unicode_set.restype = vp
    sub.hb_subset_input_unicode_set.argtypes = [vp]
    sub.hb_subset_or_fail.restype = vp
    sub.hb_subset_or_fail.argtypes = [vp, vp]
    face = hb.hb_face_create(hb.hb_blob_create(data, len(data), 1, None, None), 0)
    request = sub.hb_subset_input_create_or_fail()
    codes = sub.hb_subset_input_unicode_set(request)
    for char in set(text):
        hb.hb_set_add(codes, ord(char))
    result = sub.hb_subset_or_fail(face, request)
    length = ctypes.c_uint()
    pointer = hb.hb_blob_get_data(hb.hb_face_reference_blob(result), ctypes.byref(length))
    return ctypes.string_at(pointer, length.value)


def wrap(text, font, size, width):
    lines, current = [], ""
    for token in _CJK.findall(text):
        if current and font.text_length((current + token).rstrip(), fontsize=size) > width:
            lines.append(current.rstrip())
            current = token.lstrip()
        else:
            current += token
    if current.strip():
        lines.append(current.rstrip())
    return lines


def render_all(source, units, face_file, job, out_dir):
    """One pass over the document; answers (seconds, pages)."""
    started = time.process_time()
    # Once per document: the face and its subset.
    font_data = subset(face_file, "".join(u["text"] for u in job["units"]))
    font = fitz.Font(fontbuffer=font_data)
    pages = 0
    for number in range(1, source.page_count + 1):
        page_units = units.get(number)
        if not page_units:
            continue
        pages += 1
        out = fitz.open()
        out.insert_pdf(source, from_page=number - 1, to_page=number - 1, links=False, annots=False)
        page = out[0]
        for unit in page_units:
            for span in unit["spans"]:
                page.add_redact_annot(fitz.Rect(span))
        page.apply_redactions(images=fitz.PDF_REDACT_IMAGE_NONE)
        writer = fitz.TextWriter(page.rect)
        for unit in page_units:
            box = fitz.Rect(unit["bbox"])
            size = unit["size"]
            while size > 3:
                lines = wrap(unit["text"], font, size, box.width + 0.5)
                if (len(lines) - 1) * size * unit["lineFactor"] + size * 1.2 <= box.height * 1.02 + 0.5:
                    break
                size *= 0.94
            y = box.y0 + size * font.ascender
            for line in lines:
                writer.append((box.x0, y), line, font=font, fontsize=size)
                y += size * unit["lineFactor"]
        writer.write_text(page)
        out.save(os.path.join(out_dir, "page-%04d.pdf" % number), garbage=1, deflate=True)
        out.close()
    seconds = time.process_time() - started
    return seconds, pages


def main():
    fonts_dir, job_path, out_dir = sys.argv[1:4]
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    with open(job_path, encoding="utf-8") as handle:
        job = json.load(handle)
    cjk = job["lang"].split("-")[0] in ("zh", "ja", "ko")
    face_file = os.path.join(fonts_dir, "SourceHanSansCN-Regular.ttf" if cjk else "GoNotoKurrent-Regular.ttf")
    source = fitz.open(job["pdf"])
    units = {}
    for unit in job["units"]:
        units.setdefault(unit["page"], []).append(unit)
    os.makedirs(out_dir, exist_ok=True)

    # The best of a few passes, as for the engine.
    seconds = None
    for _ in range(max(1, int(os.environ.get("KESTRIN_BENCH_PASSES", "3")))):
        elapsed, pages = render_all(source, units, face_file, job, out_dir)
        seconds = elapsed if seconds is None else min(seconds, elapsed)
    print(json.dumps({"pages": pages, "renderSeconds": seconds,
                      "pagesPerSecond": pages / seconds if seconds else 0.0}))


if __name__ == "__main__":
    main()
