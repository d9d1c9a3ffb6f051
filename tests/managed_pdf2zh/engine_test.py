"""The layout engine of the built pack, called in-process.

- Kept units: on a table of real and generated pages, every unit that is not
  translated renders pixel-identical (with the project's page renderer)
  before and after its page is translated, outside the boxes of translated
  units; the artifacts pass qpdf's check and MuPDF reads them without a word.
- Glyph removal: on small pages written operator by operator, exactly the
  glyphs asked for are cut from the content stream and every other glyph keeps
  its place, whatever the show operator, spacing or form XObject.

usage: engine_test.py ARCHIVE PDFIUM_LIBRARY FIXTURES_DIR
"""

import ctypes
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

ARCHIVE, PDFIUM, FIXTURES = sys.argv[1:4]
del sys.argv[1:4]

_pack_root = tempfile.mkdtemp(prefix="kestrin-engine-test-")
with tarfile.open(ARCHIVE) as _tar:
    _tar.extractall(_pack_root)
PACK = os.path.join(_pack_root, "linux-x64")
sys.path.insert(0, PACK)
os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(PACK, "assets", "babeldoc")

import fitz  # noqa: E402  (after the engine's path is set)
from pdf2zh import kestrin_content as content  # noqa: E402
from pdf2zh import kestrin_engine as engine  # noqa: E402

MODEL = os.path.join(PACK, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")

# Real Chinese sentences of different lengths, handed out in turn.
CHINESE = [
    "本手册说明如何使用该库解析抽象语法标记定义，并在程序中读取和写入数据。",
    "语法分析器区分大小写。",
    "如果你遇到字符编码问题，显示出来都是乱码，通过添加参数或许有助于避免此类问题。",
    "软件包管理系统会检查依赖关系，并在安装之前提示用户确认所有将要进行的更改。",
]


class Renderer:
    """The project's page renderer (the PDFium-compatible library over MuPDF)."""

    def __init__(self, path):
        lib = ctypes.CDLL(path)
        vp = ctypes.c_void_p
        lib.FPDF_LoadDocument.restype = vp
        lib.FPDF_LoadDocument.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.FPDF_LoadPage.restype = vp
        lib.FPDF_LoadPage.argtypes = [vp, ctypes.c_int]
        lib.FPDF_GetPageWidthF.restype = ctypes.c_float
        lib.FPDF_GetPageWidthF.argtypes = [vp]
        lib.FPDF_GetPageHeightF.restype = ctypes.c_float
        lib.FPDF_GetPageHeightF.argtypes = [vp]
        lib.FPDFBitmap_CreateEx.restype = vp
        lib.FPDFBitmap_CreateEx.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, vp, ctypes.c_int]
        lib.FPDFBitmap_FillRect.argtypes = [vp, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_ulong]
        lib.FPDFBitmap_GetBuffer.restype = ctypes.POINTER(ctypes.c_ubyte)
        lib.FPDFBitmap_GetBuffer.argtypes = [vp]
        lib.FPDFBitmap_GetStride.argtypes = [vp]
        lib.FPDF_RenderPageBitmap.argtypes = [vp, vp, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_int, ctypes.c_int, ctypes.c_int]
        lib.FPDF_ClosePage.argtypes = [vp]
        lib.FPDF_CloseDocument.argtypes = [vp]
        lib.FPDFBitmap_Destroy.argtypes = [vp]
        lib.FPDF_InitLibrary()
        self.lib = lib

    def render(self, pdf, index, scale):
        """(width, height, stride, BGRA bytes) of one page at `scale` pixels a point."""
        lib = self.lib
        doc = lib.FPDF_LoadDocument(pdf.encode(), None)
        assert doc, "the renderer cannot open %s" % pdf
        page = lib.FPDF_LoadPage(doc, index)
        width = int(lib.FPDF_GetPageWidthF(page) * scale)
        height = int(lib.FPDF_GetPageHeightF(page) * scale)
        bitmap = lib.FPDFBitmap_CreateEx(width, height, 4, None, 0)
        lib.FPDFBitmap_FillRect(bitmap, 0, 0, width, height, 0xFFFFFFFF)
        lib.FPDF_RenderPageBitmap(bitmap, page, 0, 0, width, height, 0, 0)
        stride = lib.FPDFBitmap_GetStride(bitmap)
        data = ctypes.string_at(lib.FPDFBitmap_GetBuffer(bitmap), stride * height)
        lib.FPDFBitmap_Destroy(bitmap)
        lib.FPDF_ClosePage(page)
        lib.FPDF_CloseDocument(doc)
        return width, height, stride, data


def changed_pixels(before, after, box, scale, exclude):
    """Pixels inside `box` (page points) that differ and lie in no box of `exclude`."""
    width, height, stride, a = before
    _, _, _, b = after
    x0, y0 = max(int(box[0] * scale) + 1, 0), max(int(box[1] * scale) + 1, 0)
    x1, y1 = min(int(box[2] * scale) - 1, width), min(int(box[3] * scale) - 1, height)
    count = 0
    for y in range(y0, y1):
        row = y * stride
        if a[row + 4 * x0:row + 4 * x1] == b[row + 4 * x0:row + 4 * x1]:
            continue
        for x in range(x0, x1):
            i = row + 4 * x
            if a[i:i + 4] != b[i:i + 4]:
                px, py = x / scale, y / scale
                if not any(e[0] <= px <= e[2] and e[1] <= py <= e[3] for e in exclude):
                    count += 1
    return count


def quiet_readers(test, pdf):
    check = subprocess.run(["qpdf", "--check", pdf], capture_output=True, text=True)
    test.assertEqual(check.returncode, 0, check.stdout + check.stderr)
    draw = subprocess.run(["mutool", "draw", "-o", "/dev/null", pdf], capture_output=True, text=True)
    said = [line for line in (draw.stdout + draw.stderr).splitlines()
            if line.strip() and not line.startswith("page ") and "ICC support" not in line]
    test.assertEqual(said, [], "mutool on %s" % pdf)


class KeptUnitsTest(unittest.TestCase):
    SCALE = 2.0

    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})
        cls.renderer = Renderer(PDFIUM)
        cls.work = tempfile.mkdtemp(prefix="kestrin-kept-")
        cls.generated = os.path.join(cls.work, "kept.pdf")
        subprocess.run([sys.executable, os.path.join(FIXTURES, "make_pdf.py"), "kept", "2",
                        cls.generated], check=True)

    def translate_page(self, pdf, page, out_dir):
        prepared = engine.prepareRun(pdf, [page], "en", "zh", {"modelPath": MODEL})
        run = engine._runs[prepared["preparedRunId"]]
        translations = {}
        for index, unit in enumerate(u for u in run.units if u["requiresTranslation"]):
            text = CHINESE[index % len(CHINESE)]
            translations[unit["unitId"]] = text + "".join(unit["slot"]["placeholders"])
        result = engine.renderPages(prepared["preparedRunId"], translations, out_dir, pages=[page])[0]
        return run, result

    def test_kept_units_render_pixel_identical(self):
        cases = [
            ("code block under a paragraph, bullet list, page number",
             os.path.join(FIXTURES, "libtasn1.pdf"), 5),
            ("contents with leaders and page numbers", os.path.join(FIXTURES, "libtasn1.pdf"), 3),
            ("displayed formulas set by TeX", os.path.join(FIXTURES, "tex-formulas.pdf"), 1),
            ("slide with shading and transparency", os.path.join(FIXTURES, "slides.pdf"), 2),
            ("header, rotated block, image with a soft mask, links", self.generated, 1),
        ]
        for name, pdf, page in cases:
            with self.subTest(name):
                out_dir = os.path.join(self.work, "%s-%d" % (os.path.basename(pdf), page))
                run, result = self.translate_page(pdf, page, out_dir)
                self.assertEqual(result["status"], "translated", result.get("error"))
                self.assertGreater(result["translatedUnitCount"], 0)
                units = [u for u in run.units if u["pageNumber"] == page]
                kept = [u for u in units if not u["requiresTranslation"]]
                self.assertTrue(kept, "the case must hold units that stay")
                translated = [u["slot"]["bbox"] for u in units if u["requiresTranslation"]]
                before = self.renderer.render(pdf, page - 1, self.SCALE)
                after = self.renderer.render(result["artifactPath"], 0, self.SCALE)
                damaged = [(u["kind"], u["sourceText"][:40]) for u in kept
                           if changed_pixels(before, after, u["slot"]["bbox"], self.SCALE, translated)]
                self.assertEqual(damaged, [])
                quiet_readers(self, result["artifactPath"])

    def test_links_and_soft_mask_survive_into_the_artifact(self):
        run, result = self.translate_page(self.generated, 1, os.path.join(self.work, "links"))
        artifact = fitz.open(result["artifactPath"])
        links = [artifact.xref_object(x) for x, kind, _ in artifact[0].annot_xrefs()
                 if kind == fitz.PDF_ANNOT_LINK]
        self.assertEqual(len(links), 2)
        self.assertTrue(any("https://example.org/" in link for link in links), links)
        # The link to page 2 keeps that page's number for the assembly.
        self.assertTrue(any("/KestrinDest [ 1 " in link for link in links), links)
        image = artifact[0].get_images(full=True)[0]
        self.assertNotEqual(image[1], 0, "the image keeps its soft mask")
        self.assertTrue(artifact.xref_is_stream(image[1]))


def _page_with_content(stream, forms=None):
    """A page drawing `stream` with Helvetica as /F1 (and Times as /F2);
    `forms` maps names to (content, matrix) of form XObjects."""
    doc = fitz.open()
    page = doc.new_page(width=400, height=300)
    # Text outside the page gives the page its font resources /helv and /tiro.
    page.insert_text((0, -100), "x", fontname="helv", fontsize=1)
    page.insert_text((0, -100), "x", fontname="tiro", fontsize=1)
    for name, (data, matrix) in (forms or {}).items():
        xref = doc.get_new_xref()
        doc.update_object(xref, "<< /Type /XObject /Subtype /Form /BBox [0 0 400 300] "
                                "/Matrix [%s] /Resources << /Font << /F1 %s >> >> >>"
                          % (" ".join(str(v) for v in matrix),
                             doc.xref_get_key(page.xref, "Resources/Font/helv")[1]))
        doc.update_stream(xref, data)
        engine._put(doc, page.xref, "Resources/XObject/%s" % name, "%d 0 R" % xref)
    for xref in page.get_contents():
        doc.update_stream(xref, b"")
    contents = page.get_contents()[0]
    doc.update_stream(contents, stream.replace(b"/F1 ", b"/helv ").replace(b"/F2 ", b"/tiro "))
    return doc


def _chars(page):
    out = []
    for block in page.get_text("rawdict")["blocks"]:
        for line in block.get("lines", []):
            for span in line["spans"]:
                for char in span["chars"]:
                    out.append((char["c"], round(char["origin"][0], 2), round(char["origin"][1], 2),
                                tuple(char["bbox"])))
    return out


class GlyphRemovalTest(unittest.TestCase):
    def strip(self, doc, remove):
        """Cuts the glyphs whose characters are in `remove` (by position in
        reading order) and answers the page's characters afterwards."""
        page = doc[0]
        chars = _chars(page)
        boxes = []
        for index in remove:
            c, x, y, bbox = chars[index]
            size = bbox[3] - bbox[1]
            boxes.append((bbox[0], y - 0.6 * size / 1.2, bbox[2], y))
        reader = content.ObjectReader(doc)
        cache = {}

        def metrics(resources, fonts, name):
            key = content._ref_xref(fonts.get(name))
            if key not in cache:
                cache[key] = content.load_font_metrics(reader, fonts.get(name))
            return cache[key]

        rewriter = content.Rewriter(reader, engine._display_matrix(page),
                                    content.GlyphTarget(boxes), metrics)
        data = rewriter.rewrite(page.read_contents(), engine._page_resources(reader, page.xref))
        self.assertIsNotNone(data)
        copies = rewriter.form_copies
        out = fitz.open()
        out.insert_pdf(doc)
        out_page = out[0]
        engine._apply_form_copies(out, out_page, copies)
        xref = out.get_new_xref()
        out.update_object(xref, "<< >>")
        out.update_stream(xref, data)
        out.xref_set_key(out_page.xref, "Contents", "%d 0 R" % xref)
        out = fitz.open("pdf", out.tobytes(garbage=1))
        return chars, _chars(out[0])

    def test_only_the_chosen_glyphs_go_and_the_others_keep_their_places(self):
        cases = [
            ("Tj", b"BT /F1 12 Tf 72 200 Td (Hello World) Tj ET", "World"),
            ("TJ with kerning", b"BT /F1 12 Tf 72 200 Td [(Hel) -200 (lo) 50 (Wor) 30 (ld!)] TJ ET",
             "lo"),
            ("quote operators", b"BT /F1 12 Tf 14 TL 72 200 Td (First line) Tj (Second line) ' "
                                b"2 1 (Third line) \" ET", "Second"),
            ("scaling and spacing", b"BT /F2 10 Tf 150 Tz 1 Tc 4 Tw 40 150 Td (keep drop keep) Tj ET",
             "drop"),
            ("text matrix and rise", b"BT /F1 9 Tf 0.9 0.2 -0.2 0.9 60 60 Tm 3 Ts (one two three) Tj ET",
             "two"),
            ("inline image before text", b"q 10 0 0 10 20 20 cm BI /W 2 /H 1 /CS /G /BPC 8 ID "
                                         b"(x) EI q Q Q BT /F1 12 Tf 72 200 Td (after image) Tj ET",
             "image"),
        ]
        for name, stream, word in cases:
            with self.subTest(name):
                doc = _page_with_content(stream)
                before = [c for c in _chars(doc[0])]
                text = "".join(c[0] for c in before)
                start = text.index(word)
                remove = set(range(start, start + len(word)))
                chars, after = self.strip(doc, remove)
                expected = [c[:3] for i, c in enumerate(chars) if i not in remove]
                self.assertEqual([c[:3] for c in after if c[0] != " "],
                                 [c for c in expected if c[0] != " "])

    def test_a_form_drawn_twice_loses_its_glyphs_only_where_asked(self):
        form = b"BT /F1 12 Tf 10 10 Td (In a form) Tj ET"
        doc = _page_with_content(b"q 1 0 0 1 40 40 cm /Fm0 Do Q q 1 0 0 1 40 200 cm /Fm0 Do Q",
                                 {"Fm0": (form, (1, 0, 0, 1, 0, 0))})
        chars = _chars(doc[0])
        # The upper instance (smaller y on the page) is cut.
        upper = [i for i, c in enumerate(chars) if c[2] == min(x[2] for x in chars)]
        before, after = self.strip(doc, set(upper))
        self.assertEqual([c[:3] for c in after],
                         [c[:3] for i, c in enumerate(before) if i not in set(upper)])
        self.assertEqual("".join(c[0] for c in after), "In a form")


if __name__ == "__main__":
    unittest.main(verbosity=2)
