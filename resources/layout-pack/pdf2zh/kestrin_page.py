"""Reading a page: the text layer of the window's pages as the engine sees it.

Opens the source and reads each page's text in its own reading orientation (a
page whose text mostly runs at a right angle is read turned), and cuts the text
layer's blocks where a reader sees them apart: list items, code set off after a
sentence, lines of another size, paragraphs, the cells of a table, lone numbers.
Also the questions about spans and lines the other steps share: whether a span
is mathematics, a line's size, baseline and text.
"""

import re
import unicodedata

import fitz

from pdf2zh import kestrin_content
from pdf2zh.kestrin_orientation import (  # noqa: F401  (shared through this module)
    _join_mirrored_letters, _line_is_horizontal, _line_text, _page_frame, _turn_page_text,
    _turn_rect, _unrotated_rect)

# ---------------------------------------------------------------------------
# Spans and lines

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


# The mark that opens a list item. A capital letter with a full stop is an
# initial ("K. T. Smith"), not a mark; in brackets it is one.
# A glyph the text layer cannot name (a Type 3 bullet, a private-use symbol)
# that opens a line before a space is a mark too.
_UNNAMED_MARK = "\x80-\x9f\ue000-\uf8ff\ufffd"


# ---------------------------------------------------------------------------
# The source document and the blocks of its pages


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
            page_text["blocks"] = _split_mixed_blocks(_join_broken_sentences(
                _join_leader_pieces(_join_mirrored_letters(page_text.get("blocks", [])))))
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


# A numbered item whose digits the text layer cannot name ("\ufffd. Text",
# old-style figures of a face without a ToUnicode map) starts an item too.
_BULLET = re.compile(r"^\s*(?:[•◦▪▫‣∙●○■□]|[–—·" + _UNNAMED_MARK + r"]\s"
                     r"|[" + _UNNAMED_MARK + r"]{1,3}[.)]\s)")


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


def _beside(previous_line, line):
    """Whether two lines sit side by side on one row: apart across the page
    and sharing most of the smaller one's height."""
    a, b = previous_line["bbox"], line["bbox"]
    shared = min(a[3], b[3]) - max(a[1], b[1])
    apart = b[0] >= a[2] - 0.5 or b[2] <= a[0] + 0.5
    return apart and shared >= 0.5 * min(a[3] - a[1], b[3] - b[1])


def _line_is_bold(line):
    """Whether every character of a line is set in a bold face."""
    from pdf2zh.kestrin_model_text import _span_style  # the styles are the model text's
    spans = [span for span in line.get("spans", []) if span.get("text", "").strip()]
    return bool(spans) and all(_span_style(span)["bold"] for span in spans)


def _line_is_centred(line, left, right, size):
    """Whether a line stands clear of both edges of its block by about as much."""
    before, after = line["bbox"][0] - left, right - line["bbox"][2]
    return before > 2.0 * size and after > 2.0 * size and abs(before - after) < 1.5 * size


def _ends_heading(group, line, left, right, size):
    """Whether the lines of `group`, which open a block, are a heading that
    `line` does not continue: short lines wholly in bold followed by a line
    that is not, or centred lines (a title, its author) followed by one that
    is not centred. A term set in bold at the start of its description's
    first line (a piece of the same line) is no heading."""
    if line["bbox"][1] < group[-1]["bbox"][3] - 0.5 * size:
        return False
    if all(_line_is_bold(l) for l in group) and not _line_is_bold(line):
        return all(l["bbox"][2] < right - 2.0 * size for l in group)
    centred = [_line_is_centred(l, left, right, size) for l in group]
    return all(centred) and not _line_is_centred(line, left, right, size)


def _formula_line(line):
    """Whether a line is a displayed formula: mostly mathematics, with no
    word of two letters or more outside it."""
    chars = math = 0
    for span in line.get("spans", []):
        text = span.get("text", "")
        count = len(text.strip().replace(" ", ""))
        chars += count
        if _span_is_math(span):
            math += count
        elif re.search(r"[^\W\d_]{2,}", text):
            return False
        else:
            math += sum(1 for c in text if _is_math_char(c))
    return chars > 0 and math >= 0.5 * chars


_LEADERS_ONLY = re.compile(r"^(?:[.·…]\s*){3,}$")


def _join_leader_pieces(blocks):
    """Joins to its title the dot leaders of a contents line that the text
    layer gave as a line of their own on the title's baseline (leaders set
    apart from a short title by a wide space)."""
    for block in blocks:
        lines = block.get("lines", [])
        if block.get("type") != 0 or len(lines) < 2:
            continue
        joined = [lines[0]]
        for line in lines[1:]:
            previous = joined[-1]
            height = max(previous["bbox"][3] - previous["bbox"][1], 1.0)
            if _LEADERS_ONLY.match(_line_text(line).strip()) and _line_is_horizontal(line) \
                    and _line_is_horizontal(previous) and line["bbox"][0] >= previous["bbox"][2] - 1.0 \
                    and abs(line["bbox"][3] - previous["bbox"][3]) < 0.3 * height:
                joined[-1] = dict(previous, spans=previous.get("spans", []) + line.get("spans", []),
                                  bbox=(previous["bbox"][0], min(previous["bbox"][1], line["bbox"][1]),
                                        line["bbox"][2], max(previous["bbox"][3], line["bbox"][3])))
                continue
            joined.append(line)
        block["lines"] = joined
    return blocks


def _join_broken_sentences(blocks):
    """Joins a block to the one before it where the text layer cut one
    paragraph in two at a wide line spacing (slides set their lines far
    apart): the first ends a full line in mid-sentence and the second goes
    on right below it, at the same left edge, in the same size and face (or
    opening with a run in the fixed-pitch face the paragraph uses), in lower
    case."""
    out = []
    for block in blocks:
        previous = out[-1] if out else None
        if previous is not None and _continues_sentence(previous, block):
            out[-1] = dict(previous, lines=previous["lines"] + block["lines"],
                           bbox=(min(previous["bbox"][0], block["bbox"][0]),
                                 min(previous["bbox"][1], block["bbox"][1]),
                                 max(previous["bbox"][2], block["bbox"][2]),
                                 max(previous["bbox"][3], block["bbox"][3])))
            continue
        out.append(block)
    return out


def _continues_sentence(previous, block):
    if previous.get("type") != 0 or block.get("type") != 0:
        return False
    above = [l for l in previous.get("lines", []) if _line_text(l).strip()]
    below = [l for l in block.get("lines", []) if _line_text(l).strip()]
    if not above or not below or not all(_line_is_horizontal(l) for l in above + below):
        return False
    last, first = above[-1], below[0]
    size = _line_size(last)
    if not size or abs(_line_size(first) - size) > 0.05 * size:
        return False
    ending, opening = _line_text(last).strip(), _line_text(first).strip()
    if ending[-1] in ".!?:;" or not opening[0].islower():
        return False
    last_spans = [sp for sp in last.get("spans", []) if sp.get("text", "").strip()]
    first_spans = [sp for sp in first.get("spans", []) if sp.get("text", "").strip()]
    # The next line may open with a run in the fixed-pitch face that the
    # paragraph already uses (an address) and go on in the face the line
    # before it ended in.
    opener = first_spans[0]
    if last_spans[-1].get("font") != opener.get("font") and not (
            (opener.get("flags", 0) & 8 or _MONO_FONT.search(opener.get("font", "")))
            and opener.get("font") in {sp.get("font") for l in above for sp in l.get("spans", [])
                                       if sp.get("text", "").strip()}
            and last_spans[-1].get("font") in {sp.get("font") for sp in first_spans}):
        return False
    gap = first["bbox"][1] - last["bbox"][3]
    right = max(previous["bbox"][2], block["bbox"][2])
    # A line of prose, not a cell of a narrow column a table's rows continue.
    wide = last["bbox"][2] - last["bbox"][0] >= 15.0 * size
    return wide and -0.3 * size <= gap < 1.2 * size \
        and abs(first["bbox"][0] - previous["bbox"][0]) < 1.5 * size \
        and last["bbox"][2] >= right - 2.0 * size and first["bbox"][1] > last["bbox"][1] + 0.5 * size


def _split_mixed_blocks(blocks):
    """Cuts text blocks where the text layer joined what a reader sees apart.

    The text layer often gives one block for a paragraph, the code lines set
    below it and a list after them. Translated as one unit, the code would be
    sent to the model as prose and the list reflowed into one paragraph. A
    block is cut before a line that starts a list item, before a line wholly in
    a fixed-pitch face that follows a finished sentence or a colon or stands
    centred on its own, and after
    such code lines where prose resumes, and before a displayed formula set
    under the sentence or colon that introduces it. Prose that only mentions identifiers
    in a fixed-pitch face, and signatures broken over lines, stay whole. Two
    paragraphs the text layer gave as one block are cut where a line that
    ends well short of the block's right edge is followed by an indented one,
    so each keeps its own first-line indent and its own style, and a short
    first line in a colour of its own (a block title), like the short bold or
    centred lines that open a block (a heading, a title and its author), is
    cut from the text under it.
    """
    out = []
    for block in _split_margin_numbers(blocks):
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
        opening = _line_is_bold(lines[0]) or _line_is_centred(lines[0], left, right, previous_size or 1.0)
        for line in lines[1:]:
            text = _line_text(line).strip()
            if not text:
                groups[-1].append(line)
                continue
            code_line = _mono_share(line) >= 0.95
            size = _line_size(line)
            if _BULLET.match(text) and not (text[0] in "–—" and _beside(previous_line, line)):
                # (A dash that opens the second column of a row, "1. name –
                # what it is", is no item of its own: the row is one.)
                cut = True
            elif size and previous_size and max(size, previous_size) > 1.25 * min(size, previous_size) \
                    and not _beside(previous_line, line):
                # A line set in another size starts another unit: a running
                # header above a title, a caption below a paragraph. One
                # beside the line before it (an exponent of a table cell that
                # the text layer gave as a line of its own) stays in its row.
                cut = True
            elif in_code:
                cut = not code_line
            elif horizontal and size and _starts_paragraph(previous_line, line, left, right, size):
                cut = True
            elif len(groups[-1]) == 1 and _heading_line(previous_line, line, left, right):
                cut = True
            elif horizontal and size and opening and \
                    _ends_heading([l for l in groups[-1] if _line_text(l).strip()], line, left, right, size):
                cut = True
            else:
                # Code starts after a finished sentence, after the number a
                # listing sets in the margin of its line, or on a line of its
                # own centred in the column (displayed inside a sentence).
                cut = code_line and (previous.endswith((":", ".", ";", "!", "?"))
                                     or previous.isdigit() and len(previous) <= 4
                                     or horizontal and size
                                     and line["bbox"][1] >= previous_line["bbox"][3] - 0.5 * size
                                     and _line_is_centred(line, left, right, size))
                # So does a displayed formula set below a sentence or a
                # colon that introduces it.
                cut = cut or horizontal and previous.endswith((":", ".")) and \
                    not _beside(previous_line, line) and _formula_line(line)
            if cut:
                groups.append([])
                in_code = code_line and not _BULLET.match(text)
            groups[-1].append(line)
            # Headings are looked for only among the lines that open the block.
            opening = opening and size and (_line_is_bold(line) or _line_is_centred(line, left, right, size))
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


_MARGIN_NUMBER = re.compile(r"^\d{1,4}$")


def _split_margin_numbers(blocks):
    """Takes the numbers a page prints in its margin beside each line (a
    text with numbered lines) out of the blocks the text layer joined them
    to, each into a block of its own: a number set smaller than the text,
    wholly left or right of the text, on the baseline of a line of it. The
    text they leave is read as the paragraphs and lists it is, not as a table
    of numbers and lines."""
    out = []
    for block in blocks:
        lines = block.get("lines", [])
        if block.get("type") != 0 or len(lines) < 3:
            out.append(block)
            continue
        text_lines = [l for l in lines if _line_text(l).strip()
                      and not _MARGIN_NUMBER.match(_line_text(l).strip())]
        if not text_lines:
            out.append(block)
            continue
        left = min(l["bbox"][0] for l in text_lines)
        right = max(l["bbox"][2] for l in text_lines)
        numbers = []
        for line in lines:
            if not _MARGIN_NUMBER.match(_line_text(line).strip()) or not _line_is_horizontal(line):
                continue
            baseline = _line_baseline(line)
            beside = [l for l in text_lines if _line_is_horizontal(l)
                      and abs(_line_baseline(l) - baseline) <= 0.3 * (_line_size(l) or 10.0)]
            outside = line["bbox"][2] <= left + 0.5 or line["bbox"][0] >= right - 0.5
            if beside and outside and _own_size(line) < 0.8 * max(_line_size(l) for l in beside):
                numbers.append(line)
        # One number alone may be a footnote mark or an exponent.
        if len(numbers) < 2:
            out.append(block)
            continue
        taken = {id(line) for line in numbers}
        rest = [line for line in lines if id(line) not in taken]
        piece = dict(block)
        piece["lines"] = rest
        piece["bbox"] = (min(l["bbox"][0] for l in rest), min(l["bbox"][1] for l in rest),
                         max(l["bbox"][2] for l in rest), max(l["bbox"][3] for l in rest))
        out.append(piece)
        out.extend(dict(block, lines=[line], bbox=tuple(line["bbox"])) for line in numbers)
    return out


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
            # whose last line is only "42" keeps it, and a word a word space
            # away from pieces of its line on both sides (an "a" the text layer
            # set apart at a justified line's wide spaces) is no number.
            middle = (line["bbox"][1] + line["bbox"][3]) / 2.0
            row = [l for l in others if abs((l["bbox"][1] + l["bbox"][3]) / 2.0 - middle) < 0.3 * size]
            before = [line["bbox"][0] - l["bbox"][2] for l in row if l["bbox"][2] < line["bbox"][0]]
            after = [l["bbox"][0] - line["bbox"][2] for l in row if l["bbox"][0] > line["bbox"][2]]
            word = bool(before and after) and min(before) <= size and min(after) <= size
            apart = bool(before or after) and not word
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


def _line_baseline(line):
    """The baseline of a line's own text: a raised exponent or footnote mark
    at its start sits off it, and a tall formula stretches the line's box
    without moving it."""
    shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
    if not shown:
        return float(line["bbox"][3])
    return float(_main_span(line, shown).get("origin", (0.0, line["bbox"][3]))[1])


def _own_size(line):
    """The size a line is set in, a line of mathematics only included."""
    return _line_size(line) or max((float(span.get("size", 0.0)) for span in line.get("spans", [])
                                    if span.get("text", "").strip()), default=0.0)


def _table_rows(lines, size):
    """The lines of a block grouped into rows by their baselines. A line set
    smaller than the block (an exponent, an index, a raised prime the text
    layer gave as a line of its own) belongs to the row whose line band it
    sits in, whatever it does to its own box."""
    main = [line for line in lines if _own_size(line) >= 0.85 * size]
    scripts = [line for line in lines if _own_size(line) < 0.85 * size]
    rows = []
    for line in sorted(main, key=lambda l: (_line_baseline(l), l["bbox"][0])):
        baseline = _line_baseline(line)
        if rows and abs(rows[-1][0] - baseline) <= max(2.0, 0.2 * size):
            rows[-1][1].append(line)
        else:
            rows.append([baseline, [line]])
    for line in scripts:
        baseline = _line_baseline(line)
        near = [row for row in rows if row[0] - size <= baseline <= row[0] + 0.5 * size]
        if near:
            min(near, key=lambda row: abs(row[0] - baseline))[1].append(line)
        else:
            rows.append([baseline, [line]])
    rows.sort(key=lambda row: row[0])
    return [row for _, row in rows]


def _row_segments(row):
    """A row's spans grouped where a gap wider than the size separates them:
    the cells of a table row. A span of another line of the row (an exponent
    the text layer put on a line of its own) joins the cell it touches."""
    spans = sorted(((span, line) for line in row for span in line.get("spans", [])
                    if span.get("text", "").strip()), key=lambda item: item[0]["bbox"][0])
    segments = []
    for span, line in spans:
        size = max(float(span.get("size", 0.0)), 1.0)
        # The text layer already parts two lines of a row at a word space:
        # another line's span joins only a cell it touches.
        gap = 1.2 * size if segments and segments[-1][-1][1] is line else 0.25 * size
        if segments and span["bbox"][0] - max(sp["bbox"][2] for sp, _ in segments[-1]) <= gap:
            segments[-1].append((span, line))
        else:
            segments.append([(span, line)])
    return segments


def _split_table_cells(blocks):
    """Cuts a block laid out as a table into one block per cell, so each
    cell is translated and set in its own column. Lines on one baseline form
    a row; a row's cells are its groups of spans apart by more than the
    size. A block counts as a table when at least two rows hold two or more
    cells that start at the same places."""
    out = []
    for block in blocks:
        lines = [line for line in block.get("lines", []) if _line_text(line).strip()]
        if block.get("type") != 0 or len(lines) < 2 or not all(_line_is_horizontal(l) for l in lines):
            out.append(block)
            continue
        size = max((_own_size(line) for line in lines), default=0.0) or 10.0
        cells_of = [_row_segments(row) for row in _table_rows(lines, size)]
        multi = [cells for cells in cells_of if len(cells) >= 2]
        starts = [{round(segment[0][0]["bbox"][0]) for segment in cells} for cells in multi]
        aligned = len(multi) >= 2 and any(
            len({x for x in a for y in b if abs(x - y) <= 2}) >= 2
            for i, a in enumerate(starts) for b in starts[i + 1:])
        if len(cells_of) == 1 and len(multi) == 1:
            # One row alone (a table's header, apart from its body): cells
            # apart by more than six tenths of the size (the text layer already
            # put them on lines of their own).
            cells = multi[0]
            aligned = all(
                b[0][0]["bbox"][0] - max(sp["bbox"][2] for sp, _ in a)
                > 0.6 * max(a[-1][0].get("size", 1.0), 1.0) for a, b in zip(cells, cells[1:]))
        if not aligned or len(multi) < 0.5 * len(cells_of) or any(
                _CONTENTS_LINE.match(_line_text(line).strip()) for line in lines):
            out.append(block)
            continue
        for cells in cells_of:
            for segment in cells:
                spans = [span for span, _ in segment]
                cell_line = dict(segment[0][1])
                cell_line["spans"] = spans
                cell_line["bbox"] = (min(sp["bbox"][0] for sp in spans), min(sp["bbox"][1] for sp in spans),
                                     max(sp["bbox"][2] for sp in spans), max(sp["bbox"][3] for sp in spans))
                cell = dict(block)
                cell["lines"] = [cell_line]
                cell["bbox"] = cell_line["bbox"]
                cell["table_cell"] = True
                # The last cell of a row has no column to its right to keep to.
                cell["row_end"] = segment is cells[-1]
                out.append(cell)
    return out


def prepare_pdf_document(path, pages, options):
    """Opens the source and reads the text layer of the window's pages."""
    return _SourceDocument(path, pages)
