"""The layout engine of the built pack on pages of real documents that no one
here made (fixtures/corpus, one or two pages of Debian documentation from
many producers), with real Chinese and French prose as the model's answer.

A page fails on what a reader would see: a source glyph left under or beside
a translation, a set line over another line or over text that stays, a Latin
word cut between two letters at a line's end, a Chinese line that starts with
a closing mark, text that stays looking other than it did, a page holding
prose that comes back translated while none of its text went to the model,
or a sentence sent to the model in two pieces. A document fails when more
than one word in a hundred of its prose (what the engine does not keep on
purpose: code, formulas, labels in figures, running heads, numbers) is still
in the source language on its rendered pages. The page
measures are the corpus benchmark's own (bench/pdf_engine_quality.py); the
one for split sentences is checked on its own too, as a new paragraph that
opens in lower case after a short line is no split sentence.

usage: corpus_pages_test.py ARCHIVE FIXTURES_DIR
"""

import os
import re
import statistics
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_pack  # noqa: E402

ARCHIVE, FIXTURES = sys.argv[1:3]
del sys.argv[1:3]

PACK = engine_pack.use(ARCHIVE)

import fitz  # noqa: E402  (after the engine's path is set)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
from pdf_engine_quality import (  # noqa: E402
    SetLines, engine_name, kept_units_changed, no_text_sent, page_faults, patch_engine,
    prose_left, sentences_split, watch_cut_words)
from pdf_engine_render import Prose  # noqa: E402
from pdf2zh import kestrin_engine as engine  # noqa: E402

MODEL = os.path.join(PACK, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")

# file, what its pages exercise (the producer first).
PAGES = [
    ("algorithmicx-pseudocode.pdf", "dvipdfm: Computer Modern Type 1, algorithmic pseudocode"),
    ("booktabs-tables.pdf", "pdfTeX: ruled tables, code"),
    ("debian-reference-table.pdf", "dblatex + xdvipdfmx: Liberation TrueType, a table, shell lines"),
    ("dot-manual-page.pdf", "groff + Ghostscript: a manual page in Times and Courier"),
    ("float-distiller.pdf", "dvips + Acrobat Distiller: Type 1 text, code"),
    ("fontspec-xetex-logo.pdf", "xdvipdfmx: OpenType text with XeTeX logos, their E mirrored"),
    ("lineno-margin-numbers.pdf", "dvips + Ghostscript: lines numbered in the margin, a list "
     "labelled (i) to (vi), links with borders"),
    ("luaotfload-libertine.pdf", "LuaTeX: Linux Libertine OpenType, code"),
    ("mpgraph-plot.pdf", "pdfTeX: MetaPost plots with axis labels"),
    ("optex-latin-modern-math.pdf", "LuaTeX (OpTeX): Latin Modern and Latin Modern Math OpenType"),
    ("seminar-slides.pdf", "Ghostscript: slides in frames, a table, inline formulas"),
    ("transparent-io-quartz.pdf", "macOS Quartz: plain TeX text"),
    ("unicode-math-opentype.pdf", "xdvipdfmx: TeX Gyre Pagella and Pagella Math OpenType"),
    ("xcolor-pstricks.pdf", "dvips + Ghostscript: a PSTricks figure, captions, code"),
    ("xfig-htmldoc.pdf", "htmldoc: an HTML page set as PDF, base-14 faces, images"),
    ("xfig-howto-contents.pdf", "Ghostscript: contents whose leaders stand apart from short titles"),
]

# Faults these pages show that the engine does not handle yet: (file, page,
# language, measure, what a reader sees). Each must still show, so the list
# stays true; an engine that mends one fails here until it leaves the list.
KNOWN_FAULTS = []


def render(path, lang, pages=None):
    prepared = engine.prepareRun(path, pages, "en", lang, {"modelPath": MODEL})
    run = engine._runs[prepared["preparedRunId"]]
    prose = Prose(lang)
    translations = {u["unitId"]: prose.translate(u["sourceText"]) for u in run.units
                    if u["requiresTranslation"]}
    results = engine.renderPages(prepared["preparedRunId"], translations,
                                 tempfile.mkdtemp(prefix="out-"))
    return run, results


def summary(found):
    return [(name, page, kind, "".join(str(c) for c, _ in items)[:60]) for name, page, kind, items in found]


def paragraph_unit(lines, size=12.0):
    """A paragraph unit as the engine makes one: (text, left, right) per line,
    one line every 14.4 points from 300 down."""
    boxes = [(left, 300.0 + 14.4 * index - 9.0, right, 300.0 + 14.4 * index + 3.0)
             for index, (_, left, right) in enumerate(lines)]
    return {"requiresTranslation": True, "kind": "paragraph",
            "sourceText": " ".join(text for text, _, _ in lines),
            "slot": {"size": size, "lines": [{"spans": [box], "targets": [box]} for box in boxes],
                     "bbox": (min(b[0] for b in boxes), boxes[0][1], max(b[2] for b in boxes),
                              boxes[-1][3])}}


class SplitSentenceMeasureTest(unittest.TestCase):
    def test_a_sentence_in_two_units_is_found_a_new_paragraph_is_not(self):
        above = [("The counting is easy, as long as you want the line numbers", 103.0, 491.0),
                 ("run through the text, but it carries a load for each counted", 103.0, 491.0)]
        cases = [
            ("a full line going on below", above,
             [("line of the page, which is why we tell you.", 103.0, 330.0)], 1),
            ("a short line, then an indented paragraph",
             above[:1] + [("overcomes the problem (New v4.00)", 103.0, 167.0)],
             [("lineno.sty works surprisingly well with other packages, for", 120.0, 491.0),
              ("example the wrapfig package.", 103.0, 260.0)], 0),
            ("a full line, then an indented paragraph", above,
             [("lineno.sty works surprisingly well with other packages, for", 120.0, 491.0),
              ("example the wrapfig package.", 103.0, 260.0)], 0),
        ]
        for what, first, second, count in cases:
            with self.subTest(what):
                units = [paragraph_unit(first), paragraph_unit(second)]
                # The second unit sits right below the first.
                shift = units[0]["slot"]["bbox"][3] + 2.0 - units[1]["slot"]["bbox"][1]
                for line in units[1]["slot"]["lines"]:
                    line["spans"] = [(b[0], b[1] + shift, b[2], b[3] + shift) for b in line["spans"]]
                box = units[1]["slot"]["bbox"]
                units[1]["slot"]["bbox"] = (box[0], box[1] + shift, box[2], box[3] + shift)
                self.assertEqual(len(sentences_split(units)), count, sentences_split(units))


class CorpusPagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})
        cls.cuts = watch_cut_words(engine)
        cls.lines = SetLines(engine)

    @classmethod
    def tearDownClass(cls):
        cls.lines.close()

    def test_pages_show_no_ghost_overprint_cut_word_split_sentence_or_page_without_text_sent(self):
        for name, what in PAGES:
            path = os.path.join(FIXTURES, name)
            source = fitz.open(path)
            for lang in ("zh", "fr"):
                with self.subTest(document=name, lang=lang, exercises=what):
                    del self.cuts[:]
                    self.lines.clear()
                    run, results = render(path, lang)
                    self.assertEqual([r["pageNumber"] for r in results], list(range(1, source.page_count + 1)))
                    found, unsent = [], []
                    prose_words, left_words = 0, []
                    for result in results:
                        number = result["pageNumber"]
                        self.assertNotEqual(result["status"], "failed", result.get("error"))
                        units = [u for u in run.units if u["pageNumber"] == number]
                        if no_text_sent(source[number - 1], units, result):
                            unsent.append(number)
                        faults = {"split": sentences_split(units)}
                        if result.get("artifactPath"):
                            artifact = fitz.open(result["artifactPath"])
                            faults.update(page_faults(source[number - 1], artifact[0], units))
                            words = prose_left(source[number - 1], artifact[0], units)
                            prose_words += words["source"].get("prose", 0)
                            left_words += words["examples"]
                            faults["keptChanged"] = [
                                (text, None) for _, text in
                                kept_units_changed(source[number - 1], artifact[0], units)]
                        for kind in ("ghosts", "overprints", "split", "keptChanged"):
                            known = any(k[:4] == (name, number, lang, kind) for k in KNOWN_FAULTS)
                            if known:
                                self.assertTrue(faults.get(kind), "%s page %d (%s) no longer shows %s: "
                                                "take it off KNOWN_FAULTS" % (name, number, lang, kind))
                            elif faults.get(kind):
                                found.append((name, number, kind, faults[kind]))
                    # Something was set, or the page would prove nothing.
                    self.assertGreater(sum(r["translatedUnitCount"] for r in results), 0)
                    self.assertEqual(summary(found), [])
                    self.assertEqual(list(self.cuts), [])
                    self.assertEqual(self.lines.closing_starts, [])
                    self.assertLessEqual(len(left_words), 0.01 * prose_words, left_words)
                    self.assertEqual(unsent, [])


class MeasuresSeeFaultsTest(unittest.TestCase):
    """The measures above fail a page that shows the fault."""

    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})

    def test_source_glyphs_left_in_place_are_seen(self):
        path = os.path.join(FIXTURES, "dot-manual-page.pdf")
        strip = engine_name(engine, "_strip_source_glyphs")

        def strip_half(run, number, boxes, note=None, rules=()):
            # Every other line of the translated units keeps its glyphs.
            return strip(run, number, boxes[::2], note, rules)

        _, undo = patch_engine("_strip_source_glyphs", strip_half)
        try:
            run, results = render(path, "zh")
        finally:
            undo()
        source = fitz.open(path)
        artifact = fitz.open(results[0]["artifactPath"])
        faults = page_faults(source[0], artifact[0], [u for u in run.units if u["pageNumber"] == 1])
        self.assertGreater(len(faults["ghosts"]) + len(faults["overprints"]), 0)

    def test_a_line_ending_inside_a_word_is_seen(self):
        set_lines = engine_name(engine, "_set_lines")

        def cut_inside_words(entry):
            # Each line that ends after a word of four letters ends two letters earlier.
            text = entry[1].text
            out = []
            for start, end, *rest in set_lines(entry):
                if end - start > 4 and text[end - 4:end].isalpha() and text[end - 4:end].isascii():
                    end -= 2
                out.append((start, end, *rest))
            return out

        writer = engine_name(engine, "_TextWriter")
        line = writer.line
        cuts = watch_cut_words(engine)
        _, undo = patch_engine("_set_lines", cut_inside_words)
        try:
            render(os.path.join(FIXTURES, "dot-manual-page.pdf"), "fr")
        finally:
            undo()
            writer.line = line
        self.assertTrue(cuts)

    def test_a_translation_set_far_below_its_source_size_is_seen(self):
        path = os.path.join(FIXTURES, "dot-manual-page.pdf")
        watched = SetLines(engine)
        try:
            render(path, "fr")
            ratios = list(watched.ratios)
            watched.clear()
            one_size = engine_name(engine, "_one_size_per_class")

            def shrink_all(candidates):
                one_size(candidates)
                for entry in candidates:
                    entry[3] *= 0.6
            _, undo = patch_engine("_one_size_per_class", shrink_all)
            try:
                render(path, "fr")
            finally:
                undo()
            shrunk = list(watched.ratios)
        finally:
            watched.close()
        self.assertTrue(ratios and shrunk)
        self.assertGreater(statistics.median(ratios), 0.9)
        self.assertLess(statistics.median(shrunk), 0.75)

    def test_a_chinese_line_starting_with_a_closing_mark_is_seen(self):
        path = os.path.join(FIXTURES, "dot-manual-page.pdf")
        typeset = sys.modules["pdf2zh.kestrin_typeset"]
        closing = typeset._CLOSING
        found = []
        watched = SetLines(engine)
        try:
            for marks in (closing, set()):
                # A translation where every third character is a comma; a
                # typesetter that knows no closing marks breaks before them.
                typeset._CLOSING = marks
                prepared = engine.prepareRun(path, None, "en", "zh", {"modelPath": MODEL})
                translations = {u["unitId"]: "译文，" * max(2, len(u["sourceText"]) // 6)
                                for u in engine._runs[prepared["preparedRunId"]].units
                                if u["requiresTranslation"] and not u["slot"]["placeholders"]}
                engine.renderPages(prepared["preparedRunId"], translations,
                                   tempfile.mkdtemp(prefix="out-"))
                found.append(list(watched.closing_starts))
                watched.clear()
        finally:
            typeset._CLOSING = closing
            watched.close()
        self.assertEqual(found[0], [])
        self.assertTrue(found[1])

    def test_text_that_stays_and_loses_its_glyphs_is_seen(self):
        path = os.path.join(FIXTURES, "booktabs-tables.pdf")
        strip = engine_name(engine, "_strip_source_glyphs")

        def strip_kept_too(run, number, boxes, note=(), rules=()):
            # The glyphs of code, formulas and running heads go as well.
            kept = [box for u in run.units if u["pageNumber"] == number
                    and not u["requiresTranslation"] for line in u["slot"]["lines"]
                    for box in line["targets"]]
            return strip(run, number, list(boxes) + kept, note, rules)

        source = fitz.open(path)
        run, results = render(path, "zh")
        units = [u for u in run.units if u["pageNumber"] == 1]
        self.assertTrue(any(not u["requiresTranslation"] for u in units))
        artifact = fitz.open(results[0]["artifactPath"])
        self.assertEqual(kept_units_changed(source[0], artifact[0], units), [])
        _, undo = patch_engine("_strip_source_glyphs", strip_kept_too)
        try:
            run, results = render(path, "zh")
        finally:
            undo()
        artifact = fitz.open(results[0]["artifactPath"])
        units = [u for u in run.units if u["pageNumber"] == 1]
        self.assertTrue(kept_units_changed(source[0], artifact[0], units))

    def test_a_prose_page_with_nothing_sent_is_seen(self):
        path = os.path.join(FIXTURES, "dot-manual-page.pdf")
        run, results = render(path, "fr")
        units = [dict(u, requiresTranslation=False) for u in run.units if u["pageNumber"] == 1]
        source = fitz.open(path)
        self.assertTrue(no_text_sent(source[0], units, dict(results[0], status="no_text")))
        self.assertFalse(no_text_sent(source[0], [u for u in run.units if u["pageNumber"] == 1],
                                      results[0]))


class LinksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})

    def test_links_over_text_set_again_draw_no_border(self):
        # The page's links draw a border around their text; once the text is
        # set again elsewhere, a border left at the source position frames
        # nothing. Each link keeps its destination all the same.
        path = os.path.join(FIXTURES, "lineno-margin-numbers.pdf")
        run, results = render(path, "fr")
        artifact = fitz.open(results[0]["artifactPath"])
        source = fitz.open(path)
        links = [(artifact.xref_get_key(x, "Border")[1], artifact.xref_get_key(x, "KestrinDest")[1])
                 for x, kind, _ in artifact[0].annot_xrefs() if kind == fitz.PDF_ANNOT_LINK]
        self.assertEqual(sorted(d for _, d in links),
                         sorted(source.xref_get_key(x, "Dest")[1]
                                for x, kind, _ in source[0].annot_xrefs() if kind == fitz.PDF_ANNOT_LINK))
        page = artifact[0]
        boxes = [fitz.Rect([float(v) for v in page.parent.xref_get_key(x, "Rect")[1].strip("[]").split()])
                 * page.transformation_matrix
                 for x, kind, _ in page.annot_xrefs() if kind == fitz.PDF_ANNOT_LINK]
        self.assertTrue(any(fitz.Rect(u["slot"]["bbox"]).intersects(box) for box in boxes
                            for u in run.units if u["requiresTranslation"]))
        self.assertEqual([border for border, _ in links if border.replace(" ", "") != "[000]"], [])



class ContentsNumbersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        engine.prewarm({"modelPath": MODEL})

    def test_entry_numbers_stay_out_of_the_titles_and_in_place(self):
        # Numbers of two digits or more ("4.10", "12", "12.1") come in one
        # piece with their titles.
        path = os.path.join(FIXTURES, "xfig-howto-contents.pdf")
        for lang in ("zh", "fr"):
            with self.subTest(lang=lang):
                run, results = render(path, lang)
                sent = [u["sourceText"] for u in run.units if u["requiresTranslation"]]
                self.assertEqual([t for t in sent if re.match(r"\s*\d+(?:\.\d+)*\s", t)], [])
                self.assertIn("Spline to/from Straight Line Segment / Box to/from Arc-Box", sent)
                source, artifact = fitz.open(path), fitz.open(results[0]["artifactPath"])
                numbers = [(w[4], round(w[0]), round(w[3])) for w in source[0].get_text("words")
                           if re.fullmatch(r"\d+\.\d+|1\d", w[4])]
                after = {(w[4], round(w[0]), round(w[3])) for w in artifact[0].get_text("words")}
                self.assertIn(("4.10", 98, 319), numbers)
                self.assertEqual([n for n in numbers if n not in after], [])


if __name__ == "__main__":
    unittest.main()
