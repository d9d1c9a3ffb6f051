"""The layout engine's steps one by one, on text and blocks made here.

- Wrapping: lines keep to their width and the first-line indent, are filled
  greedily, lose and double nothing, and break Latin text only at spaces and
  at a compound's own hyphen (a word behind a sigil, "$PATH", included).
- Fitting: a translation keeps the source's size where it fits, grows into
  the room below (or to the right of a one-line unit) before it shrinks,
  shrinks no further than the floor and answers nothing below it; the size
  found is the largest that fits.
- Unit boxes: a paragraph's box and line spacing come from its glyphs'
  baselines, whatever a tall delimiter's box or a line the text layer gives
  in pieces does; a first line that starts further in after a label at its
  head keeps that indent.
- Alignment: a one-line unit centred on the column is centred, unless other
  text stands beside it on its line (a description after its term).
- Own rules: the thin rules on a unit's baselines (an underscore TeX draws)
  are its own, not a fraction bar, a table rule or the next line's.
- Classification: blocks shaped as PyMuPDF reports them (page numbers, running
  headers, contents lines, formulas, code, figure labels, titles, prose), the
  rows and cells of a table whose exponents the text layer sets apart (or
  whose second column opens with a dash), and
  typeset pseudocode told from numbered prose.

The end-to-end render tests on real pages are in engine_test.py.

usage: engine_unit_test.py ARCHIVE
"""

import sys
import unittest

import engine_pack

ARCHIVE = sys.argv[1]
del sys.argv[1:2]
engine_pack.use(ARCHIVE)

from pdf2zh import kestrin_classes as classes  # noqa: E402  (after the engine's path is set)
from pdf2zh import kestrin_page as reading  # noqa: E402
from pdf2zh import kestrin_placement as placement  # noqa: E402
from pdf2zh import kestrin_typeset as typeset  # noqa: E402
from pdf2zh import kestrin_units as units  # noqa: E402

PAGE = (0.0, 0.0, 612.0, 792.0)
PLAIN = {"bold": False, "italic": False, "styles": {}, "placeholders": {}, "pieces": {}}


def span(text, x, baseline, size=10.0, font="CMR10", flags=0, width=None):
    """A span as the text layer reports it; its glyphs half an em wide."""
    width = 0.5 * size * len(text) if width is None else width
    return {"text": text, "size": size, "font": font, "flags": flags, "color": 0,
            "bbox": (x, baseline - 0.75 * size, x + width, baseline + 0.25 * size),
            "origin": (x, baseline)}


def line(*spans, direction=(1.0, 0.0)):
    return {"spans": list(spans), "dir": direction, "wmode": 0,
            "bbox": (min(s["bbox"][0] for s in spans), min(s["bbox"][1] for s in spans),
                     max(s["bbox"][2] for s in spans), max(s["bbox"][3] for s in spans))}


def block(*lines):
    return {"type": 0, "lines": list(lines),
            "bbox": (min(l["bbox"][0] for l in lines), min(l["bbox"][1] for l in lines),
                     max(l["bbox"][2] for l in lines), max(l["bbox"][3] for l in lines))}


def prose(x, baseline, *texts, size=10.0, font="CMR10", pitch=12.0):
    return block(*[line(span(text, x, baseline + pitch * i, size, font)) for i, text in enumerate(texts)])


class WrappingTest(unittest.TestCase):
    TEXT = ("The package manager checks the dependencies of a well-known package and asks the "
            "user to confirm every change before anything is installed.")

    def wrapped(self, text, width, indent=0.0, size=10.0):
        styled = typeset._styled(text, PLAIN, "fr")
        lines = typeset._wrap(styled, size, width, indent)
        return styled, lines, [styled.text[a:b] for a, b in lines]

    def test_lines_keep_to_their_width_and_are_filled_greedily(self):
        for width in (60.0, 95.0, 150.0, 240.0, 400.0):
            for indent in (0.0, 15.0):
                with self.subTest(width=width, indent=indent):
                    styled, lines, got = self.wrapped(self.TEXT, width, indent)
                    self.assertEqual("".join(got).replace(" ", ""), self.TEXT.replace(" ", ""))
                    for index, (a, b) in enumerate(lines):
                        room = width - (indent if index == 0 else 0.0)
                        if styled.width(a, b) / 100.0 > room + 0.01:
                            # Only a word wider than the line overfills it.
                            self.assertEqual(got[index].split(), [got[index]], (width, got))
                            continue
                        self.assertEqual(got[index], got[index].strip())
                        if index + 1 < len(lines):
                            # The next line's first word would not have fitted.
                            following = got[index + 1].split(" ")[0].split("-")[0]
                            wider = styled.width(a, lines[index + 1][0] + len(following)) / 100.0
                            self.assertGreater(wider, room, (got[index], following))

    def test_latin_text_breaks_only_at_spaces_and_a_compounds_own_hyphen(self):
        words = set(self.TEXT.replace("well-known", "well- known").split())
        for width in range(40, 200, 9):
            with self.subTest(width=width):
                _, _, got = self.wrapped(self.TEXT, float(width))
                for text in got:
                    self.assertTrue(set(text.split()) <= words | {"well-known"}, (width, got))

    def test_a_word_behind_a_sigil_is_never_cut_but_a_path_may_be(self):
        for text, whole in (("$PATH", True), ("#include", True), ("\\section", True),
                            ("/usr/share/doc/texlive-doc", False)):
            with self.subTest(text):
                # Narrower than the piece: a word overfills its line, a path is cut.
                _, _, got = self.wrapped(text, 0.6 * 5.0 * len(text))
                self.assertEqual(got == [text], whole, got)

    def test_a_paragraph_break_starts_a_line_and_the_first_line_keeps_its_indent(self):
        styled, lines, got = self.wrapped("First paragraph.\nSecond one.", 400.0, indent=30.0)
        self.assertEqual(got, ["First paragraph.", "Second one."])
        _, _, indented = self.wrapped("aaaa bbbb cccc", 60.0, indent=30.0)
        _, _, flush = self.wrapped("aaaa bbbb cccc", 60.0)
        self.assertEqual(indented, ["aaaa", "bbbb cccc"])
        self.assertEqual(flush, ["aaaa bbbb", "cccc"])


class FittingTest(unittest.TestCase):
    def slot(self, lines=2, width=200.0, **extra):
        top = 100.0
        slot = dict(PLAIN, bbox=(50.0, top, 50.0 + width, top + 12.0 * lines), size=10.0,
                    lineFactor=1.2, firstBaseline=top + 8.8, indent=0.0,
                    lines=[{"bbox": (50.0, top + 12.0 * i, 50.0 + width, top + 12.0 * (i + 1))}
                           for i in range(lines)])
        slot.update(extra)
        return slot

    def width_of(self, text, size=10.0):
        styled = typeset._styled(text, PLAIN, "fr")
        return styled.width(0, len(styled.text)) * size / 1000.0

    def lines_at(self, text, slot, size, room=None):
        styled = typeset._styled(text, slot, "fr")
        width = typeset._line_width_limit(slot, room) - slot["bbox"][0] + 0.5
        return typeset._wrap(styled, size, width)

    def test_sizes_by_room(self):
        short = "Une phrase courte."
        long = "Une phrase française un peu plus longue que la source, " * 3
        much = "Une phrase française un peu plus longue que la source, " * 12
        cases = [
            # (what, text, slot, room, shrink, size expected: "source", "smaller" or None)
            ("fits at the source's size", short, self.slot(), None, True, "source"),
            ("grows into the room below", long, self.slot(), {"bottom": 200.0}, True, "source"),
            ("shrinks without room", long, self.slot(), None, True, "smaller"),
            ("too long even at the floor", much, self.slot(), None, True, None),
            ("may not shrink", long, self.slot(), None, False, None),
            ("one line grows to the right", short, self.slot(lines=1, width=0.8 * self.width_of(short)),
             {"right": 400.0}, True, "source"),
            ("a table cell does not", short,
             self.slot(lines=1, width=0.8 * self.width_of(short), fixedWidth=True), {"right": 400.0},
             True, "smaller"),
        ]
        for what, text, slot, room, shrink, expected in cases:
            with self.subTest(what):
                styled = typeset._styled(text, slot, "fr")
                size, lines = typeset._fit(styled, slot, room, shrink)
                if expected is None:
                    self.assertEqual((size, lines), (None, None))
                    continue
                if expected == "source":
                    self.assertEqual(size, 10.0)
                else:
                    self.assertGreaterEqual(size, typeset._size_floor(10.0))
                    self.assertLess(size, 10.0)
                self.assertEqual(lines, self.lines_at(text, slot, size, room))
                # The last line's descenders stay above the bottom it may reach.
                bottom = max(slot["bbox"][3], (room or {}).get("bottom", 0.0))
                last = typeset._first_baseline(slot, size) + (len(lines) - 1) * size * 1.2
                self.assertLessEqual(last + 0.15 * size, bottom + 0.3)

    def test_the_size_found_is_the_largest_that_fits(self):
        slot = self.slot(lines=3)
        for repeat in (2, 3, 4, 5):
            text = "Une phrase française un peu plus longue que la source, " * repeat
            with self.subTest(repeat=repeat):
                size, lines = typeset._fit(typeset._styled(text, slot, "fr"), slot)
                self.assertIsNotNone(size)
                if size == 10.0:
                    continue
                larger = size + 0.03 * 10.0
                more = self.lines_at(text, slot, larger)
                last = typeset._first_baseline(slot, larger) + (len(more) - 1) * larger * 1.2
                self.assertGreater(last + 0.15 * larger, slot["bbox"][3] + 0.3, (size, len(more)))

    def test_the_floor_is_six_tenths_of_the_source_and_never_below_4_5_points(self):
        for source, floor in ((10.0, 6.0), (20.0, 12.0), (6.0, 4.5), (4.0, 4.0)):
            self.assertAlmostEqual(typeset._size_floor(source), floor)


def margin_numbered():
    """A justified paragraph and a list item "(ii)" as the text layer gives
    a page whose lines are numbered in the margin: a block for each, each
    line followed by its number, set small left of the text."""
    paragraphs = [["This package provides line numbers on paragraphs. After TeX has",
                   "broken a paragraph into lines there will be line numbers attached",
                   "to them, with the possibility to make references to them."],
                  ["(ii) The number of labels in one paragraph is no longer limited",
                   "to eighteen."]]
    blocks, number = [], 0
    for texts in paragraphs:
        lines = []
        for index, text in enumerate(texts):
            baseline = 300.0 + 14.5 * number
            number += 1
            width = 388.0 if index < len(texts) - 1 else 250.0
            lines.append(line(span(text, 103, baseline, size=12.0, font="CMR12", width=width)))
            lines.append(line(span(str(number), 87, baseline, size=6.0, font="CMSS8", width=6.0)))
        blocks.append(block(*lines))
    return blocks


class UnitBoxTest(unittest.TestCase):
    def test_box_and_line_spacing_follow_the_baselines(self):
        def delimiter(x, baseline):
            # An angle bracket from a mathematics face: the text layer gives
            # it the face's whole height, seven times the size.
            shaped = span("\u27e8", x, baseline, font="LatinModernMath-Regular")
            shaped["bbox"] = (x, baseline - 40.0, x + 4.0, baseline + 30.0)
            return shaped

        texts = ("The command sets the font size of text and maths fonts",
                 "and the baselineskip. If one of these two parameters",
                 "is empty, the corresponding feature stays unchanged.")
        plain = prose(72, 300, *texts, pitch=13.5)
        tall = prose(72, 300, *texts, pitch=13.5)
        tall["lines"][0]["spans"].append(delimiter(400, 300))
        tall["lines"][0] = line(*tall["lines"][0]["spans"])
        tall = block(*tall["lines"])
        # The text layer gives the middle line in two pieces, out of order.
        pieces = prose(72, 300, *texts, pitch=13.5)
        middle = pieces["lines"][1]["spans"][0]
        pieces["lines"][1:2] = []
        pieces["lines"].append(line(span(middle["text"][:20], 72, 313.5)))
        pieces["lines"].insert(1, line(span(middle["text"][21:], 180, 313.5)))
        cases = [("plain prose", plain), ("a tall delimiter in a line", tall),
                 ("a line in two pieces", pieces)]
        for what, shaped in cases:
            with self.subTest(what):
                # From the first line's ascenders to the last line's descenders.
                box = units._text_box(shaped)
                self.assertTrue(300 - 10.0 <= box[1] <= 300 - 7.5, box)
                self.assertAlmostEqual(box[3], 327 + 2.5)
                unit = units._make_unit("u", 1, 0, " ".join(texts), {}, "paragraph", shaped,
                                        units._slot_lines(shaped), box)
                self.assertAlmostEqual(unit["slot"]["lineFactor"], 1.35)
                self.assertAlmostEqual(unit["slot"]["firstBaseline"], 300.0)
        # A text face with tall ascenders and descenders (Pagella's reach 1.63
        # times the size) keeps its box, and with it the room it had.
        generous = prose(72, 300, *texts, pitch=13.5)
        for shaped_line in generous["lines"]:
            for shaped in shaped_line["spans"]:
                x, baseline = shaped["origin"]
                shaped["bbox"] = (shaped["bbox"][0], baseline - 12.3, shaped["bbox"][2], baseline + 4.0)
        generous = block(*[line(*l["spans"]) for l in generous["lines"]])
        self.assertEqual(units._text_box(generous), tuple(generous["bbox"]))
        # A sample of a mathematics face's name set in that face, the longest
        # span of its line, does not stretch the box either.
        sample = span(" Fira Math", 108, 376.1, font="FiraMath-Regular")
        sample["bbox"] = (108, 333.0, 150, 403.0)
        named = block(line(span("F", 99, 376.1), sample, span(" (1052)", 150, 376.1)))
        self.assertGreaterEqual(units._text_box(named)[1], 376.1 - 10.0)
        self.assertLessEqual(units._text_box(named)[3], 376.1 + 3.5)


class FirstLineIndentTest(unittest.TestCase):
    def test_the_first_line_keeps_where_it_starts(self):
        # A caption whose label ("TABLE 1") is a unit of its own: its text's
        # full first line starts 4.2 ems in, the next one at the box's edge.
        rest = "shapes for the symbol sets of the document"
        cases = [
            ("flush first line", 72.0, 72.0 + 0.5 * 10.0 * len(rest), 0.0),
            ("paragraph indent", 87.0, 72.0 + 0.5 * 10.0 * len(rest), 15.0),
            ("after a label, full line", 114.0, 72.0 + 0.5 * 10.0 * len(rest), 42.0),
            ("far in, short line", 114.0, 160.0, 0.0),
        ]
        for what, first_x, first_right, indent in cases:
            with self.subTest(what):
                first = span("The default", first_x, 300, width=first_right - first_x)
                shaped = block(line(first), line(span(rest, 72, 312)))
                box = units._text_box(shaped)
                unit = units._make_unit("u", 1, 0, "The default " + rest, {}, "paragraph",
                                        shaped, units._slot_lines(shaped), box)
                self.assertAlmostEqual(unit["slot"]["indent"], indent)


class PageAlignmentTest(unittest.TestCase):
    def test_a_line_with_text_beside_it_is_not_centred(self):
        # One line of a description, centred by chance on the column
        # (72 to 540), with its term in the margin before it.
        slot = {"align": None, "bbox": (140.0, 400.0, 472.0, 414.0), "size": 10.5}
        term = (96.0, 401.0, 118.0, 415.0)
        above = (140.0, 380.0, 300.0, 394.0)
        cases = [("alone on its line", [above], "center"),
                 ("its term before it", [above, term], "left"),
                 ("a note after it", [above, (480.0, 402.0, 530.0, 412.0)], "left")]
        for what, others, expected in cases:
            with self.subTest(what):
                self.assertEqual(placement._page_alignment(slot, 72.0, 540.0, others), expected)


def integral(x):
    """The spans of "∮ from a to b of f(x)dx" as TeX sets it, the brackets in
    the text face."""
    return [span("\u222e", x, 300, font="wasy10"),
            span("b", x + 6, 295, size=7.0, font="CMMI7", flags=2),
            span("a", x + 6, 305, size=7.0, font="CMMI7", flags=2),
            span("f", x + 12, 300, font="CMMI10", flags=2), span("(", x + 17, 300),
            span("x", x + 21, 300, font="CMMI10", flags=2), span(")", x + 26, 300),
            span("dx", x + 30, 300, font="CMMI10", flags=2)]


class OwnRulesTest(unittest.TestCase):
    def test_only_thin_rules_on_the_units_own_baselines_are_its_own(self):
        # "See also: [get_help_text], page 25." on a baseline at 329, with an
        # inline formula (a fraction) at 260 to 280.
        slot = {"size": 10.9, "lines": [{"targets": [(118.8, 322.5, 250.0, 329.0),
                                                     (285.0, 322.5, 325.7, 329.0)]}],
                "formulas": {"{v0}": {"targets": [(260.0, 318.0, 280.0, 334.0)]}}}
        cases = [("an underscore on the baseline", (183.0, 328.7, 186.3, 328.7), True),
                 ("an underline just below it", (150.0, 330.5, 200.0, 331.0), True),
                 ("a fraction bar of its formula", (262.0, 326.0, 278.0, 326.4), False),
                 ("a rule at the middle of the letters", (200.0, 325.0, 210.0, 325.4), False),
                 ("a table rule wider than the line", (100.0, 330.0, 400.0, 330.4), False),
                 ("a frame's side", (183.0, 300.0, 184.0, 340.0), False),
                 ("a rule on the next line", (183.0, 343.0, 186.3, 343.0), False)]
        for what, box, own in cases:
            with self.subTest(what):
                self.assertEqual(placement._own_rules(slot, [box]), [box] if own else [])


class ClassificationTest(unittest.TestCase):
    def kind(self, block, figures=(), repeated=frozenset()):
        return classes._classify_block(block, 10.0, PAGE, list(figures), repeated)

    def test_kinds_of_blocks(self):
        paragraph = ("The package manager checks the dependencies of every package",
                     "and asks the user to confirm each change before it is made.")
        cases = [
            ("a page number in the bottom margin", prose(300, 760, "12"), "page_number"),
            ("a running header that comes back", prose(72, 40, "Chapter 3: Evaluation"),
             "running_header"),
            ("a numbered heading in bold in the margin",
             block(line(span("3 PREPARING A PAPER", 72, 740, font="CMBX10", flags=16))), "paragraph"),
            ("a contents line", prose(72, 300, "Introduction . . . . . . . . . . 12"), "contents"),
            ("a displayed formula", block(line(span("x", 200, 300, font="CMMI10", flags=2),
                                               span("\u2264", 206, 300, font="CMSY10"),
                                               span("2", 214, 300))), "formula"),
            ("code in a fixed-pitch face", prose(72, 300, "library(splines)", "summary(fitted.model)",
                                                 font="CMTT10"), "code"),
            # A row of a table of symbols: the command in the fixed-pitch
            # face, then the formula it sets, then the next command.
            ("commands beside the formulas they set",
             block(line(*integral(202), span("$\\varoint a^b f(x)dx$", 284, 300, font="CMTT10"),
                        *integral(420))), "code"),
            ("glyph samples in text faces beside their commands",
             block(line(span("\u00fe", 122, 300, font="wasy10"), span("k", 130, 300, font="F52"),
                        span("\\Dh", 179, 300, font="CMTT10"), span("\ufffdD", 229, 300),
                        span("\ufffdD", 240, 300, font="CMBX10"),
                        span("\ufffdD", 251, 300, font="CMSL10"),
                        span("\\inve", 265, 300, font="CMTT10"))), "code"),
            ("prose around a command in the fixed-pitch face",
             block(line(span("Type", 72, 300), span("make", 100, 300, font="CMTT10"),
                        span("to build it", 130, 300))), "paragraph"),
            ("a label inside a figure", prose(120, 320, "Throughput"), "figure_text"),
            ("a title", prose(72, 200, "Installing the System", size=14.4), "title"),
            ("prose", prose(72, 300, *paragraph), "paragraph"),
            ("prose in the text face of a maths family", prose(72, 300, *paragraph, font="STIXGeneral"),
             "paragraph"),
            ("a lone mark", prose(72, 300, "\u2022"), "symbol"),
            ("a dimension", prose(72, 300, "3 cm"), "symbol"),
            ("units of measure", prose(72, 300, "kg m/s2"), "symbol"),
            ("a dimension in a sentence", prose(72, 300, "The sheet is 3 cm wide."), "paragraph"),
            ("text at a right angle", block(line(span("Sideways", 50, 300), direction=(0.0, -1.0))),
             "rotated_text"),
        ]
        figure = (100.0, 280.0, 300.0, 400.0)
        for what, shaped, expected in cases:
            with self.subTest(what):
                repeated = {classes._margin_key("Chapter 3: Evaluation")}
                self.assertEqual(self.kind(shaped, [figure] if "figure" in what else (), repeated),
                                 expected)

    def test_a_note_on_a_panel_it_fills_is_prose_a_label_in_a_figure_is_not(self):
        note = block(line(span("This document is not suitable for pdfLaTeX! Please use dvips.", 141, 292,
                               width=329.0)))
        panel = (138.0, 281.0, 473.0, 296.0)  # a framed, coloured background drawn as an image
        self.assertEqual(self.kind(note, [panel]), "paragraph")
        label = prose(150, 292, "Throughput of the queue")
        self.assertEqual(self.kind(label, [(100.0, 200.0, 473.0, 400.0)]), "figure_text")

    def test_table_rows_are_read_by_baselines_whatever_an_exponent_does(self):
        # Three columns; the value of the second row carries an exponent the
        # text layer gives as a line of its own, raised off the row.
        rows = []
        for index, (name, symbol, value) in enumerate((("minute", "min", "1 min = 60 s"),
                                                       ("litre", "l", "1 l = 1 dm"),
                                                       ("tonne", "t", "1 t = 10"))):
            baseline = 200.0 + 12.0 * index
            rows.append(line(span(name, 100, baseline)))
            rows.append(line(span(symbol, 200, baseline)))
            rows.append(line(span(value, 260, baseline)))
            if index:
                rows.append(line(span("3", 260 + 5.0 * len(value), baseline - 3.6, size=7.0)))
        cells = reading._split_table_cells([block(*rows)])
        texts = [reading._line_text(cell["lines"][0]) for cell in cells]
        self.assertEqual(texts, ["minute", "min", "1 min = 60 s", "litre", "l", "1 l = 1 dm3",
                                 "tonne", "t", "1 t = 103"])
        self.assertTrue(all(cell.get("table_cell") for cell in cells))
        # The exponent is not a cut of its own in the text layer's block.
        joined = reading._split_mixed_blocks([block(*rows)])
        self.assertEqual(len(joined), 9, [reading._block_text(b) for b in joined])

    def test_a_word_set_apart_in_a_justified_line_is_no_lone_number(self):
        def row(*pieces):
            return block(*[line(span(text, x, 511.5, size=8.4, width=width)) for text, x, width in pieces])
        cases = [
            ("an article between two pieces of a line",
             row(("that is", 380.0, 28.7), ("a", 416.7, 3.7), ("mathspec command, but", 428.1, 96.3)),
             ["that is", "a", "mathspec command, but"], 1),
            ("a cell between cells of a table row",
             row(("\u2702", 120.0, 10.0), ("81", 137.8, 13.3), ("Q", 173.3, 9.3),
                 ("LeftScissors", 200.7, 65.3)),
             None, 4),
            ("an entry's number before its title",
             row(("A", 72.0, 6.0), ("Appendix of tables", 90.0, 80.0)), None, 2),
        ]
        for what, shaped, lines, count in cases:
            with self.subTest(what):
                pieces = reading._split_lone_numbers([shaped])
                self.assertEqual(len(pieces), count, [reading._block_text(p) for p in pieces])
                if lines:
                    self.assertEqual([reading._line_text(l) for l in pieces[0]["lines"]], lines)

    def test_a_list_in_two_columns_is_read_row_by_row(self):
        # "N. file" in the first column, "– what it is" in the second: the
        # text layer gives each column's piece of a row as a line of its own.
        rows = [("1.", "TrIOmacros.org", "main file to instrument a source file"),
                ("2.", "TrIOsupport.org", "common macros to the other files"),
                ("3.", "TrIOprivate.org", "copies of control sequences and test routines")]
        lines = []
        for index, (number, name, what) in enumerate(rows):
            baseline = 574.0 + 12.0 * index
            lines.append(line(span(number, 79, baseline, width=7.0),
                              span(" " + name, 87, baseline, font="CMTT10", width=80.0)))
            lines.append(line(span("\u2013 " + what, 187, baseline)))
        cells = reading._split_mixed_blocks([block(*lines)])
        self.assertEqual([reading._block_text(c).strip() for c in cells],
                         [t for number, name, what in rows
                          for t in ("%s %s" % (number, name), "\u2013 " + what)])


    def test_a_file_list_with_dashed_descriptions_is_read_row_by_row(self):
        # Each row: a number and a file name, then a description that opens
        # with a dash, which the text layer gives as a line of its own.
        rows = (("1. macros.org", "\u2013 main file to instrument a source file"),
                ("2. support.org", "\u2013 common macros to the main file"),
                ("3. private.org", "\u2013 copies of control sequences"))
        lines = []
        for index, (name, description) in enumerate(rows):
            baseline = 570.0 + 12.0 * index
            number, file_name = name.split(" ")
            lines += [line(span(number, 79, baseline),
                           span(" " + file_name, 87, baseline, font="CMTT10")),
                      line(span(description, 187, baseline))]
        cells = reading._split_mixed_blocks([block(*lines)])
        self.assertEqual([reading._line_text(cell["lines"][0]) for cell in cells],
                         [text for row in rows for text in row])
        self.assertTrue(all(cell.get("table_cell") for cell in cells))
        # Only the description ends its row, and may grow to the right.
        self.assertEqual([cell["row_end"] for cell in cells], [False, True] * 3)

    def test_a_listing_line_after_its_margin_number_is_cut_from_the_prose_below(self):
        # The last numbered line of a listing, the text layer's block going on
        # into the prose under it.
        lines = [line(span("5", 149, 285.2, size=7.0, font="LMRoman7-Regular")),
                 line(span("{\\setcounter{float@type}{4}}", 165, 285.2, size=9.0,
                           font="LMTypewriter9-Regular")),
                 line(span("To warm up, we will look at some of the simpler commands first.", 145,
                           300.0))]
        texts = [reading._block_text(b).strip()
                 for b in reading._split_mixed_blocks([block(*lines)])]
        self.assertIn("To warm up, we will look at some of the simpler commands first.", texts)

    def test_a_displayed_formula_under_its_introduction_is_cut_from_it(self):
        def angle_line(baseline):
            # "∢(a, b) = 30°", centred under the line that introduces it.
            return line(span("\u2222", 264, baseline, font="wasy10"), span("(", 274, baseline),
                        span("a,", 278, baseline, font="CMMI10", flags=2),
                        span("b", 290, baseline, font="CMMI10", flags=2),
                        span(") = 30", 296, baseline), span("\u25e6", 326, baseline - 4, size=7.0,
                                                            font="CMSY7"))

        cases = [
            ("after a colon", [line(span("display math:", 72, 218)), angle_line(236)],
             ["display math:", "\u2222(a,b) = 30\u25e6"]),
            ("a line with a word in it",
             [line(span("The angle is measured as follows.", 72, 218)),
              line(span("\u2222", 72, 230, font="wasy10"), span("(", 80, 230),
                   span("a,", 84, 230, font="CMMI10", flags=2),
                   span(") = 30 in every case", 96, 230))], None),
            ("after a sentence that goes on", [line(span("the angle", 72, 218)), angle_line(236)],
             None),
        ]
        for what, lines, expected in cases:
            with self.subTest(what):
                pieces = reading._split_mixed_blocks([block(*lines)])
                texts = [reading._block_text(b).replace(" ", "").strip() for b in pieces]
                if expected is None:
                    self.assertEqual(len(pieces), 1, texts)
                else:
                    self.assertEqual(texts, [t.replace(" ", "") for t in expected])

    def test_code_displayed_inside_a_sentence_is_cut_from_it(self):
        opening = [line(span("would put a dot at graph coordinates and place the text above it.", 90, 232,
                             width=432.0)),
                   line(span("Alternatively,", 90, 244, width=37.0))]
        cases = [
            ("centred on its own line",
             opening + [line(span('glabel.ulft("Knot3", 3)', 246, 257, font="LMMono10-Regular",
                                  width=120.0))], 2),
            ("an identifier at the left edge going on",
             opening + [line(span("glabel.ulft", 90, 257, font="LMMono10-Regular", width=60.0))], 1),
            # A row of a table of units: the command in the middle column
            # beside the name before it, on the same baseline.
            ("a command beside its name in a table row",
             [line(span("candela", 90, 244, width=35.0)),
              line(span("\\candela", 280, 244, font="LMMono10-Regular", width=40.0)),
              line(span("cd", 500, 244, width=10.0))], 3),
        ]
        for what, lines, count in cases:
            with self.subTest(what):
                pieces = reading._split_mixed_blocks([block(*lines)])
                self.assertEqual(len(pieces), count, [reading._block_text(b) for b in pieces])
                if "table" in what:
                    # Read as the cells of one row, not cut as code.
                    self.assertTrue(all(piece.get("table_cell") for piece in pieces))

    def test_a_mirrored_letter_stays_in_its_line_and_paragraph(self):
        # The text layer gives the reversed E of a logo (set lowered and kerned
        # into its neighbours, run right to left) as a block of its own and
        # ends the paragraph's block at it.
        def mirrored(x, baseline, size=10.0):
            return block(line(span("E", x, baseline + 0.2 * size, size), direction=(-1.0, 0.0)))

        first = "The engine reads the source files and"
        ending = "This set of macros requires the X"
        end = 72 + 5.0 * len(ending)  # where the X ends; the E is kerned into it

        def before():
            return block(line(span(first, 72, 288)), line(span(ending, 72, 300)))

        after = block(line(span("TEX engine to set the pages of it.", end + 3.5, 300)),
                      line(span("Every page is set again when one of them changes.", 72, 312)))
        cases = [
            ("a logo inside a line", [before(), mirrored(end - 1.0, 300), after],
             [first, "This set of macros requires the XETEX engine to set the pages of it.",
              "Every page is set again when one of them changes."]),
            ("a logo at the end of a paragraph's last line", [before(), mirrored(end - 1.0, 300)],
             [first, "This set of macros requires the XE"]),
            ("a mirrored label apart from the text", [before(), mirrored(end + 60.0, 300), after],
             None),
            ("a mirrored letter on another row", [before(), mirrored(end - 1.0, 330), after], None),
            ("a line of text run right to left",
             [before(), block(line(span("EXAMPLE", end - 1.0, 300), direction=(-1.0, 0.0))), after],
             None),
        ]
        for what, blocks, expected in cases:
            with self.subTest(what):
                joined = reading._split_mixed_blocks(reading._join_mirrored_letters(blocks))
                texts = [[reading._line_text(l) for l in b["lines"]] for b in joined]
                if expected is None:
                    self.assertEqual(len(joined), len(blocks), texts)
                else:
                    self.assertEqual(texts, [expected])
                    self.assertTrue(all(reading._line_is_horizontal(l) for l in joined[0]["lines"]))

    def test_pseudocode_is_told_from_numbered_prose(self):
        def numbered(statements, number_at="left", numbers_apart=True, bold=True):
            lines = []
            for index, text in enumerate(statements):
                baseline = 300.0 + 12.0 * index
                keyword, _, rest = text.partition(" ")
                words = [span(keyword, 120, baseline, font="CMBX10" if bold else "CMR10",
                              flags=16 if bold else 0)]
                if rest:
                    words.append(span(" " + rest, 120 + 5.0 * len(keyword), baseline))
                number = span("%d:" % (index + 1), 100 if number_at == "left" else 500, baseline,
                              size=8.0)
                if numbers_apart:
                    lines += [line(number), line(*words)]
                else:
                    lines.append(line(number, *words))
            return [block(*lines)]

        algorithm = ["procedure Euclid(a, b)", "while r is not 0 do", "return b", "end procedure"]
        cases = [
            ("statements beside line numbers", numbered(algorithm), True),
            ("the same with the numbers joined to their lines", numbered(algorithm, numbers_apart=False),
             True),
            ("footnotes: numbers joined to lines of prose",
             numbered(["Most aspects will work with paths containing spaces.",
                       "which use lib rather than lib64 for their libraries.",
                       "known to some as the new platform."], numbers_apart=False, bold=False), False),
            ("a table's column of numbers, set as large as its rows",
             [block(*[line(span(str(i), 100, 300 + 12.0 * i)) for i in range(4)],
                    *[line(span(name, 150, 300 + 12.0 * i))
                      for i, name in enumerate(("symbols", "pairlists", "closures", "promises"))])],
             False),
            ("contents with page numbers on the right", numbered(algorithm, number_at="right"), False),
            ("contents entries numbered on the left, their pages on the right",
             [block(*[line(span(str(i + 1), 72, 300 + 12.0 * i)) for i in range(4)],
                    *[line(span(title, 90, 300 + 12.0 * i, font="CMBX10", flags=16))
                      for i, title in enumerate(("Introduction", "Changes", "Installation", "Remarks"))],
                    *[line(span(str(2 * i + 2), 530, 300 + 12.0 * i)) for i in range(4)])], False),
            ("statements in bold without numbers",
             [prose(120, 300, "while not at the end do", "read the section;", "end", font="CMBX10")],
             True),
            ("numbered headings in bold", [prose(72, 300 + 40 * i, "%d Introduction" % (i + 1),
                                                 font="CMBX10") for i in range(3)], False),
            ("prose", [prose(72, 300, "The while loop runs until the end of the input, then",
                             "the result is returned to the caller of the procedure.")], False),
            ("prose whose lines are numbered in the margin", margin_numbered(), False),
        ]
        for what, blocks, expected in cases:
            with self.subTest(what):
                found = classes.pseudocode_blocks(blocks, PAGE)
                self.assertEqual(bool(found), expected, [reading._block_text(b)[:40] for b in blocks])


    def test_numbers_in_the_margin_leave_paragraphs_and_items_whole(self):
        # Read as a table, each line and its number would be two cells and
        # every line a unit of its own.
        blocks = reading._split_mixed_blocks(margin_numbered())
        texts = [[reading._line_text(l) for l in b["lines"]] for b in blocks]
        self.assertFalse(any(b.get("table_cell") for b in blocks), texts)
        self.assertEqual([t for t in texts if not t[0].isdigit()],
                         [[reading._line_text(l) for l in b["lines"][0::2]] for b in margin_numbered()])
        self.assertEqual(sorted(t[0] for t in texts if len(t) == 1 and t[0].isdigit()),
                         ["1", "2", "3", "4", "5"])

    def test_list_marks(self):
        from pdf2zh import kestrin_units as units
        cases = [
            ("a bullet", "\u2022 Install the package", "\u2022 "),
            ("a number", "3. Remove the old files", "3. "),
            ("a roman number in brackets", "(ii) The number of labels", "(ii) "),
            ("a letter in brackets", "(a) The first case", "(a) "),
            ("digits the text layer cannot name", "\ufffd. This set of macros", "\ufffd. "),
            ("two such digits", "\ufffd\ufffd) This set of macros", "\ufffd\ufffd) "),
            ("a full stop alone", ". This set of macros", None),
            ("an initial", "K. T. Smith wrote it", None),
            ("a number in prose", "3 packages were removed", None),
        ]
        for what, text, mark in cases:
            with self.subTest(what):
                found = units._LIST_MARKER.match(text)
                self.assertEqual(found.group() if found else None, mark)
        # Items numbered with unnamed digits are cut apart like any list.
        items = prose(57, 300, "\ufffd. This set of macros requires the engine.",
                      "\ufffd. This set of macros is totally experimental.",
                      "\ufffd. This set of macros is written with plain TeX, and so it",
                      "should be compatible with all formats.")
        texts = [[reading._line_text(l) for l in b["lines"]] for b in reading._split_mixed_blocks([items])]
        self.assertEqual([len(t) for t in texts], [1, 1, 2], texts)

    def test_a_sentence_the_text_layer_cut_in_two_blocks_is_joined(self):
        first = "One thing this example illustrates is how the style is good for printing slides, for"

        def pair(second, gap=7.0, x=67.0, size=10.0, ending=first):
            above = block(line(span(ending, 67, 249, width=455.0)))
            below = block(line(span(second, x, 252 + gap + 0.75 * size, size=size, width=290.0)))
            return [above, below]
        cases = [
            ("a sentence going on below", pair("distribution to a seminar audience."), 1),
            ("a sentence that ended", pair("distribution to a seminar audience.",
                                           ending=first[:-5] + " slides."), 2),
            ("a capital below", pair("Distribution to a seminar audience."), 2),
            ("another size below", pair("distribution to a seminar audience.", size=8.0), 2),
            ("far below", pair("distribution to a seminar audience.", gap=30.0), 2),
            ("another left edge", pair("distribution to a seminar audience.", x=200.0), 2),
        ]
        # Two cells of a narrow table column, one row under the other.
        cell = block(line(span("lower bound of", 67, 249, width=70.0)))
        below = block(line(span("the interval", 67, 261, width=60.0)))
        cases.append(("cells of a column", [cell, below], 2))

        # A line that ends in the text face, the next opening with an address
        # in the fixed-pitch face the paragraph already uses.
        def address(opening, rest_font="CMR10"):
            above = block(line(span("A working implementation (we recommend", 100, 659, width=235.0),
                               span(" https://www.tug.org/texlive", 335, 659, font="CMTT10",
                                    width=170.0), span(" or", 505, 659, width=17.0)))
            below = block(line(span(opening, 90, 671, font="CMTT10", width=115.0),
                               span(") will be required to typeset labels.", 205, 671,
                                    font=rest_font, width=317.0)))
            return [above, below]
        cases += [("an address opening the next line", address("http://www.miktex.org"), 1),
                  ("a code line under it", address("http://www.miktex.org", "CMTT10"), 2),
                  ("a face the paragraph does not use", address("http://www.miktex.org", "CMBX10"), 2)]
        # The next item of a list of options, its name in bold as the one
        # before it, is no sentence going on.
        option = block(line(span("URL=", 90, 300, font="Times-Bold", flags=16, width=25.0),
                            span("url (URL is a synonym for href, as in the tables of", 115, 300,
                                 font="Times-Roman", width=280.0),
                            span("an example)", 395, 300, font="Times-Roman", width=127.0)))
        following = block(line(span("fontcolor=", 90, 312, font="Times-Bold", flags=16, width=50.0),
                               span("colorvalue sets the label text color.", 140, 312,
                                    font="Times-Roman", width=200.0)))
        cases.append(("the next option in bold", [option, following], 2))
        for what, blocks, count in cases:
            with self.subTest(what):
                self.assertEqual(len(reading._join_broken_sentences(blocks)), count)

    def test_a_numbered_statement_alone_under_the_code_belongs_to_it(self):
        conditions = block(line(span("Require:", 306, 335, font="CMBX10", flags=16),
                                span(" something", 346, 335)),
                           line(span("Ensure:", 306, 347, font="CMBX10", flags=16),
                                span(" something", 342, 347)))
        # An empty line, then the one numbered statement of the example.
        call = block(line(span("1:", 311, 371, size=8.0), span(" Create(10)", 321, 371)))
        self.assertEqual(classes.pseudocode_blocks([conditions, call], PAGE), {0, 1})
        # A sentence under it is no statement.
        after = prose(306, 371, "1 The call creates ten of them.")
        self.assertEqual(classes.pseudocode_blocks([conditions, after], PAGE), {0})

    def test_lines_between_numbered_rows_belong_to_the_code_only_past_the_numbers(self):
        def listing(between_x, *between):
            # Numbered statements 1 to 3, two rows of the same pitch that are
            # not numbered, then 4 to 6.
            blocks, baseline = [], 300.0
            for number in range(1, 7):
                blocks.append(block(line(span("%d:" % number, 100, baseline, size=8.0)),
                                    line(span("while", 120, baseline, font="CMBX10", flags=16),
                                         span(" x do", 145, baseline))))
                baseline += 12.0
                if number == 3:
                    blocks.append(prose(between_x, baseline, *between))
                    baseline += 24.0
            return blocks

        kept = classes.pseudocode_blocks(listing(130.0, "[ else if x", "... ]"), PAGE)
        self.assertEqual(sorted(kept), list(range(7)))
        # Prose that starts under the numbers is not part of the code.
        kept = classes.pseudocode_blocks(listing(100.0, "An explanation of the loop above, set",
                                                 "in the text face, one line under another."), PAGE)
        self.assertNotIn(3, kept)
        self.assertTrue({0, 1, 2} <= kept and {4, 5, 6} <= kept, kept)


if __name__ == "__main__":
    unittest.main(verbosity=2)
