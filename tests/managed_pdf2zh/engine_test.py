"""The layout engine of the built pack, called in-process.

- Kept units: on a table of real and generated pages, every unit that is not
  translated renders pixel-identical (with the project's page renderer)
  before and after its page is translated, outside the boxes of translated
  units; the artifacts pass qpdf's check and MuPDF reads them without a word.
- Glyph removal: on small pages written operator by operator, exactly the
  glyphs asked for are cut from the content stream and every other glyph keeps
  its place, whatever the show operator, spacing or form XObject; a rule
  under words that go (one segment or one rectangle) goes with them, and no
  other drawing.

usage: engine_test.py ARCHIVE PDFIUM_LIBRARY FIXTURES_DIR
"""

import ctypes
import os
import re
import subprocess
import sys
import tempfile
import unittest

import engine_pack

ARCHIVE, PDFIUM, FIXTURES = sys.argv[1:4]
del sys.argv[1:4]

# Everything the tests unpack and render goes below one folder, removed at exit.
PACK = engine_pack.use(ARCHIVE)

import fitz  # noqa: E402  (after the engine's path is set)

# Pages are judged by the measures the corpus benchmark prints.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from pdf_engine_quality import page_clash_lists  # noqa: E402
from pdf2zh import kestrin_content as content  # noqa: E402
from pdf2zh import kestrin_engine as engine  # noqa: E402
from pdf2zh import kestrin_classes as classes  # noqa: E402
from pdf2zh import kestrin_model_text as model_text  # noqa: E402
from pdf2zh import kestrin_page as reading  # noqa: E402
from pdf2zh import kestrin_placement as placement  # noqa: E402
from pdf2zh import kestrin_typeset as typeset  # noqa: E402
from pdf2zh import kestrin_writer as writer  # noqa: E402

_STYLE_MARKS = re.compile(r"\{/?s\d+\}")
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
        writer._put(doc, page.xref, "Resources/XObject/%s" % name, "%d 0 R" % xref)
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

        rewriter = content.Rewriter(reader, writer._display_matrix(page),
                                    content.GlyphTarget(boxes), metrics)
        data = rewriter.rewrite(page.read_contents(), writer._page_resources(reader, page.xref))
        self.assertIsNotNone(data)
        copies = rewriter.form_copies
        out = fitz.open()
        out.insert_pdf(doc)
        out_page = out[0]
        writer._apply_form_copies(out, out_page, copies)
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

    def test_rules_under_words_that_go_go_with_them_and_no_other_drawing(self):
        # TeX draws an underscore as a short stroked rule on the baseline.
        def rule(x, y, width=3.3):
            return b"q 1 0 0 1 %d %d cm []0 d 0 J 0.47 w 0 0 m %.1f 0 l S Q " % (x, y, width)
        stream = (b"BT /F1 12 Tf 72 200 Td (get help text) Tj ET " + rule(90, 199) + rule(118, 199)
                  + b"q 0.5 w 150 199 m 152 199 l 154 199 l S Q "  # two segments: no rule
                  + b"160 198.8 4 0.4 re f "  # a filled rule in the box
                  + rule(90, 100)  # a rule elsewhere on the page
                  + b"q 0 0 1 RG 60 80 m 100 90 l 140 80 l S Q")  # a drawing
        doc = _page_with_content(stream)
        page = doc[0]
        before = [tuple(round(v, 1) for v in d["rect"]) for d in page.get_drawings()]
        # The box of the line "get help text" on the page (y grows downwards).
        box = (70.0, 90.0, 170.0, 104.0)
        reader = content.ObjectReader(doc)
        rewriter = content.Rewriter(
            reader, writer._display_matrix(page), content.GlyphTarget([]),
            lambda resources, fonts, name: content.load_font_metrics(reader, fonts.get(name)),
            rules=[box])
        data = rewriter.rewrite(page.read_contents(), writer._page_resources(reader, page.xref))
        self.assertIsNotNone(data)
        self.assertEqual(rewriter.rules_removed, 3)
        out = fitz.open()
        out.insert_pdf(doc)
        out.update_stream(out[0].get_contents()[0], data)
        after = [tuple(round(v, 1) for v in d["rect"]) for d in out[0].get_drawings()]
        inside = [r for r in before if box[0] <= r[0] and r[2] <= box[2] and box[1] <= r[1]
                  and r[3] <= box[3]]
        self.assertEqual(len(inside), 4, before)
        two_segments = (150.0, 101.0, 154.0, 101.0)
        self.assertEqual(after, [r for r in before if r not in inside or r == two_segments])
        # The text stays where it was.
        self.assertEqual(_chars(out[0]), _chars(page))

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

    def test_type3_glyphs_are_cut_like_any_other(self):
        # pdfTeX's Type 3 bitmap fonts scale their glyphs by a font matrix
        # far from a thousandth; the glyph's body still sits on its line.
        doc = fitz.open(os.path.join(FIXTURES, "type3-bullets.pdf"))
        chars = _chars(doc[0])
        bullets = [i for i, c in enumerate(chars) if c[0] == "\x88"]
        self.assertEqual(len(bullets), 2)
        before, after = self.strip(doc, {bullets[0]})
        self.assertEqual([c[:3] for c in after if c[0] != " "],
                         [c[:3] for i, c in enumerate(before) if i != bullets[0] and c[0] != " "])


def _render(doc_or_path, lang, translate, pages=None, work=None):
    """Prepares a PDF (a path or a document to save first), translates each
    unit that needs it with translate(unit) and renders; answers the run and
    the page results."""
    if not isinstance(doc_or_path, str):
        path = os.path.join(work or tempfile.mkdtemp(prefix="kestrin-set-"), "source.pdf")
        doc_or_path.save(path)
        doc_or_path = path
    prepared = engine.prepareRun(doc_or_path, pages, "en", lang, {"modelPath": MODEL})
    run = engine._runs[prepared["preparedRunId"]]
    translations = {u["unitId"]: translate(u) for u in run.units if u["requiresTranslation"]}
    out_dir = tempfile.mkdtemp(prefix="kestrin-out-")
    results = engine.renderPages(prepared["preparedRunId"], translations, out_dir)
    return run, results


def _spans(pdf_path):
    out = []
    doc = fitz.open(pdf_path)
    page = doc[0]
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", []):
            for span in line["spans"]:
                if span["text"].strip():
                    out.append({"text": span["text"], "size": span["size"], "font": span["font"],
                                "bbox": span["bbox"], "origin": span["origin"], "dir": line["dir"],
                                "color": span["color"]})
    return out


class TypesettingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})

    def test_sizes_keep_the_source_size_and_grow_into_free_space_only(self):
        doc = fitz.open()
        page = doc.new_page(width=400, height=400)
        page.insert_text((40, 60), "Short label", fontsize=12, fontname="helv")
        page.insert_text((40, 200), "A line with free space below it.", fontsize=10, fontname="helv")
        page.insert_text((40, 300), "A line with a rule just below it.", fontsize=10, fontname="helv")
        page.draw_line((40, 305), (360, 305))
        page.insert_text((40, 330), "Text under the rule stays put.", fontsize=10, fontname="helv")
        longer = "这一行的译文比原文长得多，需要两行才能放下，下面有足够的空白可以使用。"

        def translate(unit):
            if unit["sourceText"].startswith("Short"):
                return "短标签"
            if "free space" in unit["sourceText"]:
                return longer
            if "rule just" in unit["sourceText"]:
                return "这一行的译文比原文长一点点而已。"
            return "规则下面的文字保持不动。"

        run, results = _render(doc, "zh", translate)
        spans = _spans(results[0]["artifactPath"])
        label = [s for s in spans if "短标签" in s["text"]][0]
        self.assertAlmostEqual(label["size"], 12, delta=0.2)  # fits: keeps the source size
        grown = [s for s in spans if s["text"] and s["text"][0] in longer[:3] and s["bbox"][1] < 250]
        self.assertTrue(grown)
        self.assertAlmostEqual(grown[0]["size"], 10, delta=0.2)  # two lines below, no shrinking
        above_rule = [s for s in spans if 285 < s["origin"][1] < 320]
        self.assertTrue(above_rule)
        # Never over the rule: the last baseline with its descenders above it.
        self.assertTrue(all(s["origin"][1] + 0.15 * s["size"] <= 305 for s in above_rule),
                        [(s["origin"], s["size"]) for s in above_rule])
        self.assertLess(max(s["size"] for s in above_rule), 10)  # it shrinks instead
        self.assertGreaterEqual(min(s["size"] for s in above_rule), 0.6 * 10 - 0.01)

    def test_lines_beside_displayed_formulas_are_translated_clear_of_them(self):
        # TeX sets the lines above and below a displayed formula clear of its
        # glyphs, though the boxes of the two overlap (limits, subscripts).
        pdf = os.path.join(FIXTURES, "tex-formulas.pdf")
        prose = "".join(CHINESE) * 8
        run, results = _render(pdf, "zh", lambda u: prose[:max(2, int(0.45 * len(u["sourceText"])))]
                               + "".join(u["slot"]["placeholders"]))
        self.assertEqual(results[0]["fallbackUnitCount"], 0)
        units = {u["sourceText"][:30]: u for u in run.units}
        for start in ("Notice how it is formatted", "and follow it with another"):
            self.assertTrue(any(k.startswith(start) and u["requiresTranslation"] for k, u in units.items()),
                            start)
        artifact = fitz.open(results[0]["artifactPath"])
        raw = artifact[0].get_text("rawdict")
        ours, theirs = [], []
        for block in raw["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    added = span["font"].split("+")[-1].startswith(("Noto", "SourceHan", "GoNoto"))
                    for char in span["chars"]:
                        if char["c"].strip():
                            x0, _, x1, _ = char["bbox"]
                            base = char["origin"][1]
                            band = (x0, base - 0.6 * span["size"], x1, base)
                            (ours if added else theirs).append(band)
        self.assertTrue(ours and theirs)
        clashes = [(a, b) for a in ours for b in theirs if reading._overlap_area(a, b) > 0.5]
        self.assertEqual(clashes, [])

    def test_paragraphs_of_one_text_block_are_set_apart_with_their_indent(self):
        # TeX's text layer gives "A numbered display equation ..." and the
        # indented "Again, in either environment ..." as one block.
        pdf = os.path.join(FIXTURES, "tex-formulas.pdf")
        run, results = _render(pdf, "zh", lambda u: "译文" * max(1, len(u["sourceText"]) // 10)
                               + "".join(u["slot"]["placeholders"]))
        units = [u for u in run.units if u["requiresTranslation"]]
        first = [u for u in units if u["sourceText"].startswith("A numbered display equation")]
        second = [u for u in units if u["sourceText"].startswith("Again, in either environment")]
        self.assertEqual((len(first), len(second)), (1, 1), [u["sourceText"][:30] for u in units])
        self.assertNotIn("Again", first[0]["sourceText"])
        slot = second[0]["slot"]
        self.assertGreater(slot["indent"], 0.5 * slot["size"])
        spans = [s for s in _spans(results[0]["artifactPath"]) if "译" in s["text"] or "文" in s["text"]]
        # Its first translated line starts at the indent, the next at the margin.
        top = [s for s in spans if abs(s["origin"][1] - slot["firstBaseline"]) < 0.5]
        self.assertTrue(top)
        self.assertAlmostEqual(min(s["bbox"][0] for s in top), slot["bbox"][0] + slot["indent"], delta=0.6)
        below = [s for s in spans if slot["firstBaseline"] + 1 < s["origin"][1] < slot["bbox"][3]
                 and slot["bbox"][0] - 1 <= s["bbox"][0] < slot["bbox"][2]]
        self.assertTrue(below)
        self.assertAlmostEqual(min(s["bbox"][0] for s in below), slot["bbox"][0], delta=0.6)

    def test_a_block_title_on_its_bar_is_a_unit_of_its_own(self):
        # A slide's "Theorem" title, white on its bar, and the statement under
        # it come as one text block.
        prepared = engine.prepareRun(os.path.join(FIXTURES, "slides.pdf"), [3], "en", "zh",
                                     {"modelPath": MODEL})
        texts = [u["sourceText"] for u in engine._runs[prepared["preparedRunId"]].units
                 if u["requiresTranslation"]]
        self.assertIn("Theorem", texts)
        statement = [t for t in texts if "optimal pp-partition" in t]
        self.assertEqual(len(statement), 1, texts)
        self.assertNotIn("Theorem", statement[0])
        # Lines of one colour inside a paragraph stay with it.
        self.assertIn("The submatrix enforces that the columns lie in different perfect phylogenies.", texts)

    def test_a_bold_heading_or_a_centred_title_is_cut_from_the_text_under_it(self):
        # Plain TeX's centred title, version and author, and a bold section
        # heading, come in one text block with the paragraph under them.
        prepared = engine.prepareRun(os.path.join(FIXTURES, "corpus", "transparent-io-quartz.pdf"),
                                     [1], "en", "zh", {"modelPath": MODEL})
        texts = [u["sourceText"] for u in engine._runs[prepared["preparedRunId"]].units
                 if u["requiresTranslation"]]
        self.assertIn("TrIO: Transparent ﬁle I/O Version of 2022-04-30", texts)
        self.assertIn("Udo Wermuth", texts)
        self.assertTrue(any(t.startswith("The macros are written for the") for t in texts), texts)
        self.assertIn("Files in the package", texts)
        self.assertIn("The package contains the following ﬁles:", texts)
        # Lines of a paragraph that merely start or end in bold stay with it.
        self.assertFalse(any(t.startswith(("plain.tex", "original")) for t in texts), texts)
        # A bold term on the first line of its description stays with it.
        prepared = engine.prepareRun(os.path.join(FIXTURES, "corpus", "algorithmicx-pseudocode.pdf"),
                                     [2], "en", "zh", {"modelPath": MODEL})
        texts = [u["sourceText"] for u in engine._runs[prepared["preparedRunId"]].units
                 if u["requiresTranslation"]]
        self.assertNotIn("compatible/noncompatible", texts)
        self.assertTrue(any(t.startswith("{s0}compatible/noncompatible") and "Obsolote" in t
                            for t in texts), texts)

    def test_a_logos_mirrored_letter_keeps_its_paragraph_whole(self):
        # The reversed E of each XeTeX logo comes as a text block of its own,
        # run right to left and set lower than its line.
        prepared = engine.prepareRun(os.path.join(FIXTURES, "corpus", "fontspec-xetex-logo.pdf"),
                                     [1], "en", "zh", {"modelPath": MODEL})
        texts = [u["sourceText"] for u in engine._runs[prepared["preparedRunId"]].units]
        self.assertNotIn("E", texts)
        history = [t for t in texts if t.startswith("This package began life")]
        self.assertEqual(len(history), 1, texts)
        self.assertIn("Jonathan Kew’s XETEX, the first widely-used Unicode extension to TEX. Over time, "
                      "XETEX was extended", history[0])
        self.assertTrue(history[0].endswith("Windows and Linux."), history[0])

    def test_symbols_take_a_symbol_face_and_never_switch_a_latin_paragraph_to_cjk(self):
        doc = fitz.open()
        page = doc.new_page(width=400, height=200)
        page.insert_text((40, 60), "The order relation is a lattice here.", fontsize=11)
        run, results = _render(doc, "fr", lambda u: "La relation \u2AB0 est un treillis \u22A4 ici.")
        spans = _spans(results[0]["artifactPath"])
        fonts = {s["font"].split("+")[-1] for s in spans}
        self.assertTrue(any("Math" in f for f in fonts), fonts)
        self.assertFalse(any("CJK" in f for f in fonts), fonts)
        text = "".join(s["text"] for s in spans)
        self.assertIn("\u2AB0", text)
        self.assertIn("treillis", text)

    def test_inline_formula_pieces_keep_their_size_and_baseline_offset(self):
        slot = {"bold": False, "italic": False, "styles": {},
                "placeholders": {"{v0}": "10-3"},
                "pieces": {"{v0}": [("10", 1.0, 0.0), ("-3", 0.7, 0.35)]}}
        styled = typeset._styled("精度为 {v0} 左右", slot, "zh")
        index = styled.text.index("-3")
        self.assertEqual(styled.styles[index][1:3], (0.7, 0.35))
        self.assertEqual(styled.styles[styled.text.index("10")][1:3], (1.0, 0.0))
        # The pieces of one placeholder are never split over two lines.
        lines = typeset._wrap(styled, 10.0, 45.0)
        for start, end in lines:
            self.assertFalse(start < index + 1 < end and not (start <= styled.text.index("10") < end))

    def test_inline_formulas_are_set_with_the_pages_own_glyphs(self):
        pdf = os.path.join(FIXTURES, "tex-formulas.pdf")
        french = ("Une formule dans le texte courant s'appelle une formule en ligne ; on peut "
                  "tout employer, de {v0} à {v1}. Voyez comme cette équation : lim{v2} 0, "
                  "posée ici en style de ligne, diffère un peu en style affiché.")

        def translate(unit):
            if unit["sourceText"].startswith("A formula that appears"):
                return french
            return "Texte." + "".join(unit["slot"]["placeholders"])

        run, results = _render(pdf, "fr", translate)
        unit = [u for u in run.units if u["sourceText"].startswith("A formula that appears")][0]
        # The limit's index in the symbol font and the x after it are one piece.
        self.assertEqual({k: v.strip() for k, v in unit["slot"]["placeholders"].items()},
                         {"{v0}": "\U0001D6FC", "{v1}": "\U0001D714",
                          "{v2}": "\U0001D45B\u2192\u221e \U0001D465 ="})

        def math_chars(doc, index, box):
            out = {}
            for block in doc[index].get_text("rawdict")["blocks"]:
                for line in block.get("lines", []):
                    for span in line["spans"]:
                        for char in span["chars"]:
                            inside = box[0] - 1 <= char["origin"][0] <= box[2] + 1 and \
                                box[1] - 1 <= char["origin"][1] <= box[3] + 12
                            if char["c"] in "𝛼𝜔𝑛𝑥" and inside:
                                out[char["c"]] = (span["font"].split("+")[-1], span["size"], char["bbox"])
            return out

        box = unit["slot"]["bbox"]
        before = math_chars(fitz.open(pdf), 0, box)
        artifact = fitz.open(results[0]["artifactPath"])
        after = math_chars(artifact, 0, box)
        self.assertEqual(sorted(after), sorted(before))
        alpha, omega, n, x = ("𝛼", "𝜔", "𝑛", "𝑥")
        # The same fonts, sizes in the same proportion, the subscript as far below.
        for char in after:
            self.assertEqual(after[char][0], before[char][0], char)
        self.assertAlmostEqual(after[n][1] / after[x][1], before[n][1] / before[x][1], delta=0.01)
        drop_before = (before[n][2][3] - before[x][2][3]) / before[x][1]
        drop_after = (after[n][2][3] - after[x][2][3]) / after[x][1]
        self.assertGreater(drop_before, 0.05)
        self.assertAlmostEqual(drop_after, drop_before, delta=0.03)
        # In the sentence where the translation puts them, in its order.
        self.assertLess(after[alpha][2][0] if after[alpha][2][1] == after[omega][2][1] else 0,
                        after[omega][2][0] if after[alpha][2][1] == after[omega][2][1] else 1)
        text = " ".join(artifact[0].get_text().split())
        self.assertIn("formule en ligne", text)
        self.assertLess(text.index("formule en ligne"), text.index(alpha))
        quiet_readers(self, results[0]["artifactPath"])

    def test_style_runs_and_lost_markers(self):
        chain = typeset._chain_for("fr", True, False)
        self.assertIn("Bold", chain.primary.ps_name)
        slot = {"bold": False, "italic": False, "placeholders": {}, "pieces": {},
                "styles": {"s0": {"bold": True, "italic": False, "mono": False, "color": 0xFF0000}}}
        styled = typeset._styled("un {s0}mot fort{/s0} ici", slot, "fr")
        self.assertEqual(styled.text, "un mot fort ici")
        strong = styled.styles[styled.text.index("fort")]
        self.assertEqual(strong[3], 0xFF0000)
        self.assertIn("Bold", strong[0].primary.ps_name)
        self.assertNotIn("Bold", styled.styles[0][0].primary.ps_name)
        # A marker the translation mangled is dropped, its text kept.
        self.assertEqual(typeset._styled("un {s0}mot fort ici", slot, "fr").text, "un mot fort ici")
        self.assertEqual(typeset._styled("un mot{/s7} ici", slot, "fr").text, "un mot ici")

    def test_chinese_lines_follow_the_line_breaking_rules(self):
        slot = {"bold": False, "italic": False, "styles": {}, "placeholders": {}, "pieces": {}}
        # (text, words that stay whole); the second to fourth are translations
        # of a real manual where a space stands before a closing mark or after
        # an opening one, the last opens with a piece wider than any line, cut
        # between its characters on the indented first line and after it.
        cases = [
            (("软件包管理系统会检查依赖关系，并在安装之前提示用户确认（所有）更改。"
              "版本 2.36.1 与 well-known 的 example-package，都保持完整。") * 2,
             ("2.36.1", "example-", "known")),
            ("请注意，同时将 “Provides” 、“Conflicts” 和 “Replaces” 定义到一个虚拟的软件包是一个明智的配置。"
             * 2, ("“Provides”",)),
            ("系统管理员应该小心使用低级的软件包工具（例如 “dpkg -i …” 和 “debi…”），或缺失所需的功能。" * 2,
             ("“dpkg",)),
            ("最好避免使用一些特殊字符: { } ( ) [ ] ' ` \" \\ />< | ; ! #&^ * % @ $. 如果你想有一个区分度良好的命名。",
             ()),
            ("https://example.org/f(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)/（某个）/resource/that/never/fits，"
             "然后继续。", ()),
        ]
        for text, whole in cases:
            styled = typeset._styled(text, slot, "zh")
            for width in range(30, 200, 7):
                for indent in (0.0, 20.0):
                    lines = typeset._wrap(styled, 10.0, float(width), indent)
                    got = [styled.text[a:b] for a, b in lines]
                    where = (text[:12], width, indent, got)
                    # Nothing lost or doubled.
                    self.assertEqual("".join(got).replace(" ", ""), text.replace(" ", ""), where)
                    for index, line in enumerate(got):
                        self.assertEqual(line, line.strip(), where)
                        if index > 0:
                            self.assertNotIn(line[0], typeset._CLOSING, where)
                        if index < len(got) - 1:
                            self.assertNotIn(line[-1], typeset._OPENING, where)
                    # A cut piece keeps to the width, the indent included.
                    if len(got) > 1 and not any(c in typeset._CLOSING for c in got[0][-2:]):
                        self.assertLessEqual(styled.width(*lines[0]) / 100.0 + indent, width + 0.5, where)
                    for word in whole:
                        self.assertTrue(width < 60 or any(word in line for line in got), (word, where))

        # The same on a page: every line the engine sets, read back.
        doc = fitz.open()
        page = doc.new_page(width=300, height=400)
        page.insert_textbox((40, 40, 190, 300), "This paragraph is set in a narrow column. " * 8, fontsize=10)
        run, results = _render(doc, "zh", lambda u: cases[1][0] + cases[2][0])
        artifact = fitz.open(results[0]["artifactPath"])
        lines = ["".join(s["text"] for s in line["spans"]).strip()
                 for block in artifact[0].get_text("dict")["blocks"] for line in block.get("lines", [])]
        lines = [line for line in lines if line]
        self.assertGreater(len(lines), 5, lines)
        self.assertFalse([line for line in lines[1:] if line[0] in typeset._CLOSING], lines)
        self.assertFalse([line for line in lines[:-1] if line[-1] in typeset._OPENING], lines)

    def test_line_joins_keep_what_the_text_means(self):
        cases = [("manip-", "ulation.", "manipulation."), ("OP-", "TIONAL", "OPTIONAL"),
                 ("an e-", "mail address", "an e-mail address"),
                 ("write to jane-", "doe@example.org", "write to jane-doe@example.org"),
                 ("see https://www.example.", "org/docs/ now", "see https://www.example.org/docs/ now"),
                 ("ends with a dot.", "Next sentence", "ends with a dot. Next sentence"),
                 ("begin with --", "and end", "begin with -- and end"), ("中文", "结束", "中文结束")]
        for previous, following, expected in cases:
            self.assertEqual(model_text._join_lines(previous, following, False, False), expected)

    def test_structure_headers_lists_contents_and_tables(self):
        doc = fitz.open()
        for number in (1, 2):
            page = doc.new_page(width=400, height=500)
            page.insert_text((40, 30), "Layout Engines, a handbook", fontsize=8)
            page.insert_text((195, 480), str(number), fontsize=8)
            page.insert_text((40, 100), "\u2022 First item of the list stays a list item.", fontsize=10)
            page.insert_text((40, 130), "Introduction . . . . . . . . . . . 12", fontsize=10)
            page.insert_text((40, 160), "K. T. Smith wrote the handbook.", fontsize=10)
            if number == 1:
                # A numbered heading set in bold that falls in the bottom margin.
                page.insert_text((40, 462), "3 PREPARING A PAPER", fontsize=10, fontname="hebo")
            for row, cells in enumerate((("Name", "Value"), ("Alpha", "Lower"), ("Beta", "Higher"))):
                page.insert_text((40, 200 + 14 * row), cells[0], fontsize=10)
                page.insert_text((160, 200 + 14 * row), cells[1], fontsize=10)
        run, results = _render(doc, "zh", lambda u: "译文" + u["sourceText"][:2])
        page_units = [u for u in run.units if u["pageNumber"] == 1]
        kinds = {u["sourceText"]: (u["kind"], u["requiresTranslation"]) for u in page_units}
        self.assertFalse(kinds["Layout Engines, a handbook"][1], kinds)
        self.assertFalse(kinds["1"][1], kinds)
        self.assertIn("First item of the list stays a list item.", kinds)  # the bullet stays out
        self.assertEqual(kinds["Introduction"], ("contents", True))
        self.assertEqual(kinds["K. T. Smith wrote the handbook."], ("paragraph", True))  # an initial, no mark
        self.assertTrue(kinds["3 PREPARING A PAPER"][1], kinds)
        for cell in ("Alpha", "Lower", "Beta", "Higher"):
            self.assertEqual(kinds[cell], ("paragraph", True), cell)
        artifact = fitz.open(results[0]["artifactPath"])
        text = artifact[0].get_text()
        self.assertTrue("\u2022" in text or "\u00b7" in text, text)  # the bullet, as the font maps it
        for kept in ("12", "Layout Engines, a handbook"):
            self.assertIn(kept, text)
        self.assertIn(". . . .", text)

    def test_a_page_whose_content_is_turned_is_translated_in_its_orientation(self):
        doc = fitz.open()
        page = doc.new_page(width=400, height=600)
        for row in range(6):
            page.insert_text((60 + 20 * row, 500), "A line of a landscape page, number %d." % row,
                             fontsize=10, rotate=90)
        page.insert_text((40, 580), "7", fontsize=8)
        run, results = _render(doc, "zh", lambda u: "横排页面上的一行译文")
        self.assertGreaterEqual(results[0]["translatedUnitCount"], 1)
        spans = _spans(results[0]["artifactPath"])
        turned = [s for s in spans if "译文" in s["text"]]
        self.assertTrue(turned)
        self.assertTrue(all(abs(s["dir"][0]) < 1e-3 and abs(abs(s["dir"][1]) - 1) < 1e-3 for s in turned),
                        [s["dir"] for s in turned])
        self.assertNotIn("landscape", "".join(s["text"] for s in spans))


class WhatIsTranslatedTest(unittest.TestCase):
    """Which spans and units go to the model, on pages of kinds the engine
    had not seen."""

    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})

    def test_a_formula_is_told_by_its_glyphs_not_by_its_familys_name(self):
        italic = 2
        cases = [
            # (font, text, flags, is mathematics)
            ("ABCDEF+STIXTwoText-Regular", "The course covers numerical methods", 0, False),
            ("STIXGeneral-Regular", "from the solution of linear systems", 0, False),
            ("LMRoman10-Regular", "Each lecture has a worked example.", 0, False),
            ("TeXGyreTermes-Regular", "with one worked example", 0, False),
            ("Cambria", "the bound given in the notes", 0, False),
            ("STIXTwoText-Italic", "for instance", italic, False),
            ("STIXTwoText-Italic", "x", italic, True),
            ("STIXTwoText-Regular", "\u2264", 0, True),
            ("STIXTwoMath-Regular", "\u2211", 0, True),
            ("LatinModernMath-Regular", "\U0001D465", 0, True),
            ("CambriaMath", "\U0001D45B", 0, True),
            ("CMMI10", "x", italic, True),
            ("CMSY10", "\u2022", 0, False),  # a list bullet
            ("Helvetica", "\u2200\U0001D465", 0, True),
            ("Helvetica", "a", italic, False),
        ]
        for font, text, flags, expected in cases:
            with self.subTest(font=font, text=text):
                span = {"font": font, "text": text, "flags": flags, "size": 10.0}
                self.assertEqual(reading._span_is_math(span), expected)

    def test_prose_in_the_text_face_of_a_maths_family_is_translated(self):
        run, results = _render(os.path.join(FIXTURES, "math-family-text.pdf"), "zh",
                               lambda u: CHINESE[0] + "".join(u["slot"]["placeholders"]))
        prose = [u for u in run.units if "numerical methods" in u["sourceText"]]
        self.assertEqual(len(prose), 1, [u["sourceText"] for u in run.units])
        self.assertEqual(prose[0]["kind"], "paragraph")
        self.assertTrue(prose[0]["requiresTranslation"])
        # The isolated italic variable stays a formula piece.
        self.assertIn("Each value of{v0} is checked", prose[0]["sourceText"])
        self.assertEqual([v.strip() for v in prose[0]["slot"]["placeholders"].values()], ["x"])
        artifact = fitz.open(results[0]["artifactPath"])
        text = artifact[0].get_text()
        self.assertIn(CHINESE[0][:10], text)
        self.assertNotIn("numerical", text)


    def test_a_unit_with_only_placeholders_keeps_its_source_and_counts_as_kept(self):
        # A cell that holds a product set in a mathematical face and a
        # number in the text face after it: the model gets nothing but a
        # placeholder and digits, and hands them back as they went.
        doc = fitz.open()
        page = doc.new_page(width=400, height=200)
        page.insert_text((40, 50), "The table below gives one product per cell.", fontsize=11)
        page.insert_font(fontname="dm", fontfile="/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf")
        page.insert_text((40, 120), "ab", fontname="dm", fontsize=11)
        page.insert_text((52, 115), "123", fontsize=7)
        run, results = _render(doc, "zh", lambda u: (
            "表格里每一格给出一个乘积。" if "table" in u["sourceText"] else u["sourceText"]))
        wordless = [u for u in run.units if u["sourceText"].startswith("{v0}")]
        self.assertEqual(len(wordless), 1, [u["sourceText"] for u in run.units])
        result = results[0]
        self.assertEqual((result["translatedUnitCount"], result["fallbackUnitCount"]), (1, 1))
        artifact = fitz.open(result["artifactPath"])
        fonts = {s["font"].split("+")[-1] for s in _spans(result["artifactPath"]) if s["text"].strip() == "ab"}
        self.assertEqual(len(fonts), 1)
        self.assertIn("DejaVu", fonts.pop())
        self.assertIn("表格", artifact[0].get_text())

    def test_list_bullets_from_a_symbol_face_or_a_type3_font_stay_marks(self):
        cases = [
            # (what, PDF, page, the item's text, the bullet as the text layer reads it)
            ("bullet from TeX's symbol font", "libtasn1.pdf", 4, "On-line ASN.1", "\u2022"),
            ("Type 3 bitmap bullet", "type3-bullets.pdf", 1, "The pens of group A:", "\x88"),
        ]
        for what, name, page, item, bullet in cases:
            with self.subTest(what):
                pdf = os.path.join(FIXTURES, name)
                run, results = _render(pdf, "zh", lambda u: CHINESE[1] + "".join(u["slot"]["placeholders"]),
                                       pages=[page])
                units = [u for u in run.units if u["sourceText"].startswith(item)]
                self.assertEqual(len(units), 1, [u["sourceText"][:30] for u in run.units])
                unit = units[0]
                self.assertTrue(unit["requiresTranslation"])

                def bullets(path, index):
                    doc = fitz.open(path)
                    return [c for c in _chars(doc[index]) if c[0] == bullet
                            and unit["slot"]["lines"][0]["bbox"][1] - 1 < c[2] < unit["slot"]["bbox"][3] + 1]

                # The bullet stays where it was; the translation starts where
                # the item's text started, right of it.
                kept = bullets(results[0]["artifactPath"], 0)
                self.assertEqual([c[:3] for c in kept], [c[:3] for c in bullets(pdf, page - 1)][:1] or ["missing"])
                spans = [s for s in _spans(results[0]["artifactPath"]) if CHINESE[1][:3] in s["text"]
                         and abs(s["origin"][1] - unit["slot"]["firstBaseline"]) < 1]
                self.assertTrue(spans)
                self.assertGreater(spans[0]["bbox"][0], kept[0][3][2])


    def test_latin_words_are_never_cut_between_letters(self):
        slot = {"bold": False, "italic": False, "styles": {}, "placeholders": {}, "pieces": {}}
        for text in ("Versionnement", "les données détaillées", "version 2.36.1 publiée"):
            styled = typeset._styled(text, slot, "fr")
            for width in (15.0, 30.0, 45.0):
                got = [styled.text[a:b] for a, b in typeset._wrap(styled, 10.0, width)]
                self.assertEqual(" ".join(got).split(), text.split(), (text, width, got))
        # On a page: table cells too narrow for their translation at the
        # source's size. A word that fits smaller is set smaller and whole; one
        # that fits not even at the smallest size leaves the source as it was.
        doc = fitz.open()
        page = doc.new_page(width=400, height=200)
        for row, cells in enumerate((("Name", "Release"), ("Version", "2.1"), ("Build", "7"))):
            page.insert_text((40, 60 + 14 * row), cells[0], fontsize=10)
            page.insert_text((160, 60 + 14 * row), cells[1], fontsize=10)
        french = {"Name": "Nom", "Release": "Publication", "Version": "Versions",
                  "Build": "Constructionnement"}
        run, results = _render(doc, "fr", lambda u: french.get(u["sourceText"], u["sourceText"]))
        spans = _spans(results[0]["artifactPath"])
        words = [s["text"].strip() for s in spans]
        self.assertIn("Versions", words)
        self.assertLess([s for s in spans if s["text"].strip() == "Versions"][0]["size"], 10)
        self.assertIn("Build", words)
        self.assertFalse([w for w in words if w and w in "Constructionnement" and w != "Constructionnement"
                          and len(w) > 1], words)
        self.assertEqual(results[0]["fallbackUnitCount"], 1)

    def test_contents_entries_keep_their_page_number_and_link_colour(self):
        cases = [
            # (what, PDF, page, entry title, its page number, the title's colour)
            ("two leader dots only", "r-intro-contents.pdf", 2,
             "Simple manipulations; numbers and vectors", "8", 0),
            ("a blue link with black leaders", "gnuplot-contents.pdf", 1, "Binary", "103", 0x0000FF),
        ]
        for what, name, page, title, number, colour in cases:
            with self.subTest(what):
                run, results = _render(os.path.join(FIXTURES, name), "zh",
                                       lambda u: "目录条目" if u["kind"] == "contents" else CHINESE[1],
                                       pages=[page])
                units = [u for u in run.units if u["sourceText"].startswith(title)]
                self.assertEqual([(u["kind"], u["sourceText"]) for u in units], [("contents", title)])
                slot = units[0]["slot"]
                self.assertEqual(slot["color"], colour)
                spans = _spans(results[0]["artifactPath"])
                line = [s for s in spans if abs(s["origin"][1] - slot["firstBaseline"]) < 1]
                self.assertTrue(any(s["text"].strip().endswith(" " + number) or s["text"].strip() == number
                                    for s in line), line)
                self.assertEqual({s["color"] for s in line if "目录" in s["text"]}, {colour})

    def test_leaders_apart_from_a_short_title_still_make_a_contents_line(self):
        # The text layer gives "Grouping" and its leaders, set apart by a
        # wide space, as two lines on one baseline.
        prepared = engine.prepareRun(os.path.join(FIXTURES, "corpus", "xfig-howto-contents.pdf"),
                                     [1], "en", "fr", {"modelPath": MODEL})
        units = engine._runs[prepared["preparedRunId"]].units
        entries = {u["sourceText"]: u for u in units if u["kind"] == "contents"}
        for title in ("Grouping", "Scaling", "Align", "Rotations", "Delete"):
            with self.subTest(title):
                self.assertIn(title, sorted(entries))
                self.assertIn("extension", entries[title]["slot"])
        self.assertFalse([u["sourceText"] for u in units if ". . ." in u["sourceText"]])

    def test_set_lines_never_cover_one_another_or_text_that_stays(self):
        french = "Une phrase française un peu plus longue que la source. "
        cases = [
            ("a paragraph the text layer gives as two pieces of one line", "r-data-sentences.pdf", 2),
            ("contents whose numbers the text layer joins to the headings", "txfonts-contents.pdf", 1),
        ]
        for what, name, page in cases:
            with self.subTest(what):
                run, results = _render(
                    os.path.join(FIXTURES, name), "fr",
                    lambda u: french * max(1, int(len(u["sourceText"]) * 1.5 / len(french)))
                    + "".join(u["slot"]["placeholders"]), pages=[page])
                artifact = fitz.open(results[0]["artifactPath"])
                ours, overprints, under = page_clash_lists(artifact[0])
                self.assertTrue(ours)
                self.assertEqual((overprints[:3], under[:3]), ([], []))
            texts = [u["sourceText"] for u in run.units]
            if name == "r-data-sentences.pdf":
                # The two pieces of the line are one paragraph.
                self.assertTrue(any(t.startswith("In a few cases") and "One application" in t for t in texts))
            else:
                # Numbers beside the headings stay as they are.
                self.assertIn("Remarks", texts)

    def test_a_unit_that_would_cover_another_is_refitted_or_keeps_its_source(self):
        def slot_of(box, lines):
            rows = [(box[1] + 12 * i) for i in range(lines)]
            return {"bbox": box, "size": 10.0, "lineFactor": 1.2, "firstBaseline": box[1] + 8,
                    "indent": 0.0, "placeholders": {}, "bold": False, "italic": False, "styles": {},
                    "pieces": {},
                    "lines": [{"bbox": (box[0], y, box[2], y + 10), "spans": [],
                               "targets": [(box[0], y + 2, box[2], y + 8)]} for y in rows]}

        def entry(name, box, lines, text, size=10.0, grown=None):
            slot = slot_of(box, lines)
            styled = typeset._styled(text, slot, "fr")
            wrapped = typeset._wrap(styled, size, (grown or box[2]) - box[0])
            return [{"unitId": name, "slot": slot}, styled, slot, size, wrapped, None, []]

        identity = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
        # The first grew two lines down over the second; inside its own box it
        # fits smaller.
        one_line = "Une phrase qui tient sur une seule ligne si elle est plus petite."
        first = entry("first", (40, 40, 260, 50), 1, one_line, grown=240)
        second = entry("second", (40, 52, 260, 62), 1, "Une autre ligne.")
        self.assertEqual(len(first[4]), 2)
        candidates = [first, second]
        self.assertEqual(placement._clear_of_each_other(candidates, [], identity), [])
        self.assertEqual(len(first[4]), 1)
        self.assertLess(first[3], 10.0)
        # A unit whose lines reach a kept glyph and that fits not even
        # smaller in its own box keeps its source; the unit above that grew
        # down over it fits in its own box.
        kept = [((40, 66, 60, 72), 0.1 * 20 * 6)]
        above = entry("above", (40, 40, 260, 50), 1, one_line, grown=240)
        over_kept = entry("over-kept", (40, 52, 260, 62), 1, "Mots " * 40)
        candidates = [above, over_kept]
        dropped = placement._clear_of_each_other(candidates, kept, identity)
        self.assertEqual([e[0]["unitId"] for e in dropped], ["over-kept"])
        self.assertEqual([e[0]["unitId"] for e in candidates], ["above"])
        self.assertEqual(len(above[4]), 1)

    def test_sizes_are_shared_within_a_class_never_across_classes(self):
        doc = fitz.open()
        page = doc.new_page(width=400, height=300)
        page.insert_text((40, 40), "A paragraph of body text stays at its size.", fontsize=10)
        page.insert_text((40, 60), "Table 1: Cells beside body text", fontsize=10)
        rows = (("Alpha", "Lower"), ("Gamma", "Upper"), ("Delta", "Inner"), ("Sigma", "Outer"))
        for row, cells in enumerate(rows):
            page.insert_text((40, 90 + 14 * row), cells[0], fontsize=10)
            page.insert_text((160, 90 + 14 * row), cells[1], fontsize=10)
        page.insert_text((40, 160), "Another paragraph of body text below the table.", fontsize=10)
        # Each a little wider in the bundled face than its source.
        french = {"Alpha": "Alpha", "Gamma": "Gamma", "Delta": "Delta", "Sigma": "Sigma", "Lower": "Basse",
                  "Upper": "Haute", "Inner": "Dedans", "Outer": "Dehors"}

        def translate(unit):
            if unit["sourceText"] in french:
                return french[unit["sourceText"]]
            if unit["sourceText"].startswith("Table 1"):
                return "Tableau 1 : des cellules à côté du texte courant"
            return "Un paragraphe garde sa taille."

        run, results = _render(doc, "fr", translate)
        spans = _spans(results[0]["artifactPath"])
        size_of = {s["text"].strip(): round(s["size"], 1) for s in spans}
        # Cells a little too narrow for their translation share a smaller
        # size; body text of the same source size keeps its own.
        self.assertLess(max(size_of[v] for v in french.values()), 10)
        body = [s for s in spans if s["text"].startswith("Un paragraphe")]
        self.assertEqual([round(s["size"], 1) for s in body], [10.0, 10.0])

    def test_lines_keep_their_alignment(self):
        doc = fitz.open()
        page = doc.new_page(width=400, height=400)
        body = ("The paragraphs of this page are set justified, so that every line but the last "
                "reaches both edges of the column, as a typesetter sets a book. ") * 2
        page.insert_textbox((40, 30, 360, 60), "A Centred Title", fontsize=14, align=fitz.TEXT_ALIGN_CENTER)
        page.insert_textbox((40, 70, 360, 130), body, fontsize=10, align=fitz.TEXT_ALIGN_JUSTIFY)
        page.insert_textbox((40, 150, 360, 200), "A short label on the right", fontsize=10,
                            align=fitz.TEXT_ALIGN_RIGHT)
        page.insert_textbox((40, 210, 360, 260), "A centred block of two lines\nthat a reader sees centred",
                            fontsize=10, align=fitz.TEXT_ALIGN_CENTER)
        # A list item whose line happens to sit in the middle of the column.
        item = "\u2022 A list item in the middle of the column"
        page.insert_text((200 - fitz.get_text_length(item, fontsize=10) / 2, 310), item, fontsize=10)
        french = {"A Centred": "Un titre centré", "The paragraphs": ("Les paragraphes de cette page sont "
                  "justifiés : chaque ligne sauf la dernière atteint les deux bords de la colonne, comme "
                  "dans un livre. ") * 2 + "Fin.", "A short": "Une étiquette à droite",
                  "A centred block": "Un bloc centré de deux lignes\nqu'un lecteur voit centrées",
                  "A list item": "Un élément de liste au milieu de la colonne, plus long que sa source"}
        run, results = _render(doc, "fr", lambda u: [v for k, v in french.items()
                                                     if u["sourceText"].startswith(k)][0])
        self.assertEqual(results[0]["translatedUnitCount"], 5)
        artifact = fitz.open(results[0]["artifactPath"])
        lines = []
        for block in artifact[0].get_text("dict")["blocks"]:
            for line in block.get("lines", []):
                text = "".join(s["text"] for s in line["spans"]).strip()
                if text:
                    lines.append((text, line["bbox"]))

        def line(start):
            return [box for text, box in lines if text.startswith(start)][0]

        centre = 200.0
        for start in ("Un titre centré", "Un bloc centré", "qu'un lecteur"):
            box = line(start)
            self.assertAlmostEqual((box[0] + box[2]) / 2.0, centre, delta=2.0, msg=start)
        self.assertAlmostEqual(line("Une étiquette")[2], 360.0, delta=2.0)
        justified = [box for text, box in lines if 70 < box[1] < 140]
        self.assertGreater(len(justified), 2)
        for box in justified[:-1]:
            self.assertAlmostEqual(box[0], 40.0, delta=2.0)
            self.assertAlmostEqual(box[2], max(b[2] for b in justified), delta=1.0)
        self.assertLess(justified[-1][2], max(b[2] for b in justified) - 10, lines)
        # A justified Chinese line spreads over its characters, not over the
        # one or two spaces around a Latin word in it.
        slot = {"bbox": (0.0, 0.0, 200.0, 60.0), "size": 10.0, "lineFactor": 1.2, "firstBaseline": 8.0,
                "indent": 0.0, "setAlign": "justify", "bold": False, "italic": False, "styles": {},
                "placeholders": {}, "pieces": {}}
        styled = typeset._styled(CHINESE[3] + " Debian " + CHINESE[2], slot, "zh")
        stretches = [line[4] for line in placement._set_lines([None, styled, slot, 10.0,
                                                              typeset._wrap(styled, 10.0, 200.0)])]
        self.assertTrue(min(stretches) < 0 and max(stretches) == 0, stretches)
        # The item hangs from its bullet, which stays clear of it.
        item = [u for u in run.units if u["sourceText"].startswith("A list item")][0]
        self.assertAlmostEqual(line("Un élément")[0], item["slot"]["bbox"][0], delta=1.0)
        bullet = [c for c in _chars(artifact[0]) if c[0] in "\u2022\u00b7"]  # as the font maps it
        self.assertEqual(len(bullet), 1)
        self.assertLess(bullet[0][3][2], line("Un élément")[0])

    def test_a_footnote_is_set_on_its_text_baseline_not_on_its_raised_mark(self):
        pdf = os.path.join(FIXTURES, "txfonts-contents.pdf")
        run, results = _render(pdf, "zh", lambda u: "".join(u["slot"]["placeholders"]) + CHINESE[1])
        note = [u for u in run.units if "Special thanks" in u["sourceText"]]
        self.assertEqual(len(note), 1)
        source = fitz.open(pdf)
        baseline = [c[2] for c in _chars(source[0]) if c[0] == "S" and c[2] > 600][0]
        self.assertAlmostEqual(note[0]["slot"]["firstBaseline"], baseline, delta=0.3)
        spans = [s for s in _spans(results[0]["artifactPath"]) if CHINESE[1][:3] in s["text"]
                 and s["origin"][1] > 600]
        self.assertEqual(len(spans), 1)
        self.assertAlmostEqual(spans[0]["origin"][1], baseline, delta=0.3)

    def test_a_table_row_with_exponents_is_cut_into_its_cells(self):
        # Exponents and primes the text layer gives as lines of their own,
        # raised off their rows, in a table of unit names and values.
        pdf = os.path.join(FIXTURES, "si-units-table.pdf")
        run, results = _render(pdf, "zh", lambda u: "单位名称" + "".join(u["slot"]["placeholders"]))
        units = {}
        for unit in run.units:  # the first of the page's two tables
            units.setdefault(unit["sourceText"], unit)
        header = [units[name]["slot"]["bbox"] for name in ("Name", "Symbol", "Value in SI units")]
        columns = [box[0] for box in header]
        for name in ("hour", "minute (plane angle)", "second (plane angle)", "litre"):
            with self.subTest(name):
                self.assertTrue(name in units, sorted(units))
                self.assertTrue(units[name]["requiresTranslation"])
                self.assertTrue(units[name]["slot"].get("tableCell"))
                self.assertAlmostEqual(units[name]["slot"]["bbox"][0], columns[0], delta=1)
        bottom = units["bel{s0}f e{/s0}"]["slot"]["bbox"][3]
        in_table = [u for u in run.units if header[0][1] - 1 <= u["slot"]["bbox"][1] <= bottom]
        for unit in in_table:
            x0, _, x1, _ = unit["slot"]["bbox"]
            self.assertFalse(any(x0 < column - 2 and x1 > column + 2 for column in columns[1:]),
                             (unit["sourceText"], unit["slot"]["bbox"]))
        # A value with a raised prime and degree sign is one cell of the last
        # column, and stays as it is.
        values = [u for u in in_table if "648 000" in u["sourceText"]]
        self.assertEqual(len(values), 1, [u["sourceText"] for u in in_table])
        self.assertFalse(values[0]["requiresTranslation"])
        self.assertAlmostEqual(values[0]["slot"]["bbox"][0], columns[2], delta=1)
        artifact = fitz.open(results[0]["artifactPath"])
        text = artifact[0].get_text()
        self.assertNotIn("plane angle", text)
        self.assertIn("648 000", text)

    def test_typeset_pseudocode_stays_code_and_only_its_comments_are_translated(self):
        cases = [
            # (what, PDF, statements that stay, comments translated, prose around it)
            ("numbered lines", "algorithmicx-euclid.pdf",
             ["end while", "end procedure", "return", "procedure"],
             ["We have the answer if r is 0"], ["Created with the following source:"]),
            ("no line numbers", "algorithm2e-unnumbered.pdf",
             ["initialization;", "read current section;", "current section becomes this one;",
              "end end"],
             [], ["which gives", "The caption works as in a"]),
        ]
        for what, name, statements, comments, prose in cases:
            with self.subTest(what):
                run, results = _render(os.path.join(FIXTURES, name), "zh",
                                       lambda u: CHINESE[1] + "".join(u["slot"]["placeholders"]))
                texts = [(_STYLE_MARKS.sub("", u["sourceText"]), u) for u in run.units]
                for statement in statements:
                    found = [u for t, u in texts if statement in t]
                    self.assertTrue(found, statement)
                    self.assertEqual({(u["kind"], u["requiresTranslation"]) for u in found},
                                     {("code", False)}, statement)
                for text in comments + prose:
                    found = [u for t, u in texts if t.strip().endswith(text) or t.startswith(text)]
                    self.assertEqual([u["requiresTranslation"] for u in found], [True], text)
                artifact = fitz.open(results[0]["artifactPath"])
                words = " ".join(artifact[0].get_text().split())
                for statement in statements:
                    self.assertIn(statement, words)
                if name.startswith("algorithmicx"):
                    # Line numbers stay on their own lines, with their statements.
                    self.assertIn("9: end procedure", words)
                    self.assertIn("8: return b", words)

    def test_prose_pages_hold_no_pseudocode(self):
        # Numbered contents entries, footnotes, headings that start with a
        # word a program might use, lists and tables.
        for name in ("txfonts-contents.pdf", "r-data-sentences.pdf", "r-intro-contents.pdf",
                     "libtasn1.pdf", "shared-mime-info.pdf", "tex-formulas.pdf", "si-units-table.pdf"):
            document = reading.prepare_pdf_document(os.path.join(FIXTURES, name), None, {})
            for number in document.pages:
                with self.subTest(name=name, page=number):
                    rect = document.doc[number - 1].rect
                    blocks = [b for b in document.text[number]["blocks"] if b.get("type") == 0]
                    found = classes.pseudocode_blocks(blocks, (rect.x0, rect.y0, rect.x1, rect.y1))
                    self.assertEqual([reading._block_text(blocks[i])[:60] for i in sorted(found)], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
