"""The kinds of a page's text blocks and the page's layout.

Tells formulas, page numbers, running headers and footers, contents lines,
code and typeset pseudocode, labels inside figures, titles and paragraphs
apart; the layout of a page (boxes and kinds) is what the persistent layout
cache stores.
"""

import re

import numpy as np

from pdf2zh.kestrin_page import (
    _block_text, _body_font_size, _CONTENTS_LINE, _CONTENTS_NUMBER, _dominant_span, _is_cjk,
    _is_math_char, _line_baseline, _line_is_horizontal, _line_size, _line_text, _MONO_FONT,
    _overlap_area, _own_size, _rect_area, _span_is_math, _turn_rect, _unrotated_rect)
from pdf2zh.kestrin_model_text import _span_style

# Kinds of text blocks, in the order of their codes in layout.npz.
KINDS = ["paragraph", "title", "formula", "page_number", "figure_text", "symbol", "rotated_text",
         "code", "running_header", "contents"]
_TRANSLATED_KINDS = {"paragraph", "title", "contents"}
_KIND_CODE = {name: code for code, name in enumerate(KINDS)}
_PAGE_NUMBER = re.compile(
    r"^\s*(?:(?:page|p\.)\s*)?[-–—(\[]?\s*(?:\d{1,4}|[ivxlcdm]{1,7})\s*[-–—)\]]?"
    r"(?:\s*(?:/|of)\s*\d{1,4})?\s*$|^\s*第\s*\d{1,4}\s*页(?:\s*/\s*共?\s*\d{1,4}\s*页)?\s*$",
    re.IGNORECASE)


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


# Symbols of units of measure: a text made only of numbers and these ("3 cm",
# "2.5 pt", "kg m/s2") is a quantity, the same in every language.
_UNITS = frozenset(
    "m cm mm km µm μm nm kg g mg s ms µs μs ns min h in pt bp pc em ex px dd cc sp mu K Hz kHz MHz"
    " GHz V mV kV A mA W kW MW N J kJ Pa kPa hPa bar mol cd l L ml mL °C °F ° % Ω rad sr dB B kB"
    " MB GB TB KiB MiB GiB".split())
_QUANTITY_NUMBER = re.compile(r"^[-+−±]?\d+(?:[.,]\d+)*$")


def _is_quantity(text):
    """Whether a text is only numbers and unit symbols, with at least one
    number or two units ("3 cm", "2.5pt", "10 × 20 mm", "kg m/s2")."""
    tokens = [t for t in re.split(r"[\s/·×*^()\-–]+|(?<=\d)(?=[^\d\s.,])|(?<=[^\W\d_])(?=\d)", text) if t]
    numbers = [t for t in tokens if _QUANTITY_NUMBER.match(t)]
    units = [t for t in tokens if t in _UNITS]
    return bool(units) and len(numbers) + len(units) == len(tokens) and (
        bool(numbers) or len(units) >= 2 and any(len(u) > 1 for u in units))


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
    if sum(1 for c in chars if c.isalpha()) < 2 or _is_quantity(text):
        return "symbol"
    # Code listings and signatures are set in a fixed-pitch face and stay as
    # they are.
    mono_chars = sum(len(span.get("text", "").strip()) for line in lines
                     for span in line.get("spans", [])
                     if span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")))
    if mono_chars >= 0.6 * len(chars):
        return "code"
    # A row of commands beside what they set (a package's table of symbols:
    # "$\iint a^b f(x)dx$" in the fixed-pitch face, then the formula it
    # gives): every word is in the fixed-pitch face, the rest being
    # mathematics or lone glyphs. It stays as it is too.
    if mono_chars and re.search(r"[^\W\d_]{2,}", text) and not any(
            re.search(r"[^\W\d_]{2,}", span.get("text", ""))
            for line in lines for span in line.get("spans", [])
            if not (span.get("flags", 0) & 8 or _MONO_FONT.search(span.get("font", "")))
            and not _span_is_math(span)):
        return "code"
    # Labels inside figures: most of the block's characters sit in spans that
    # lie inside a figure (a block may join labels of two figures on one line).
    # A picture the text fills most of is its frame or background (a note set
    # on a coloured panel), not a figure it labels.
    figures = [f for f in figures if _overlap_area(bbox, f) < 0.5 * max(_rect_area(f), 1e-6)]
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


# Typeset pseudocode: words its typesetters set in bold at a statement's
# start or end, the marks that open a comment, and a line number ("7", "7:").
_PSEUDOCODE_KEYWORDS = frozenset(
    "procedure function while for foreach forall if else elseif elsif end endif endwhile endfor"
    " endprocedure endfunction repeat until return do then begin input output data result"
    " require ensure loop switch case downto to".split())
_PSEUDOCODE_CLOSERS = frozenset("do then begin".split())
_COMMENT_MARK = re.compile(r"^\s*(?:[▷⊳▹►◃▶]|//|/\*)")
_LINE_NUMBER = re.compile(r"^\s*(\d{1,3}):?\s*$")


def _is_bold_span(span):
    return _span_style(span)["bold"]


def _opening_keyword(text):
    """Whether a text opens with a keyword ("while", "end if", "Data:"), not
    with a number ("3.2.1 if", a heading)."""
    words = text.split()
    return bool(words) and re.sub(r"[:;]$", "", words[0].lower()) in _PSEUDOCODE_KEYWORDS


def _statement_line(line):
    """Whether a line reads as a statement of pseudocode: it opens or closes
    with a keyword in bold, or ends a statement with a semicolon."""
    shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
    if not shown:
        return False
    text = _line_text(line).strip()
    first, last = shown[0], shown[-1]
    if _is_bold_span(first) and _opening_keyword(first["text"]):
        return True
    words = re.findall(r"[^\W\d_]+", last["text"].lower())
    if _is_bold_span(last) and words and words[-1] in _PSEUDOCODE_CLOSERS:
        return True
    return text.endswith(";") and len(text) <= 80


def _numbered_statement(line):
    """Whether a line opens with the number pseudocode sets before a
    statement ("1:", smaller than the statement) and has text after it."""
    shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
    if len(shown) < 2 or not re.match(r"^\s*\d{1,3}:\s*$", shown[0]["text"]):
        return False
    return float(shown[0].get("size", 0.0)) < 0.9 * float(shown[1].get("size", 0.0))


def _has_keyword(line):
    return any(_is_bold_span(span) and set(re.findall(r"[^\W\d_]+", span["text"].lower()))
               & _PSEUDOCODE_KEYWORDS for span in line.get("spans", []) if span.get("text", "").strip())


def _numbered_lines(text_blocks, page_width):
    """Line numbers of the page: (number, box, baseline, row size, alone,
    statement) of every line or leading span that holds only a number set
    smaller than its row (a table's column of numbers is not), opens its row
    and has text after it on that row; `alone` when the text layer
    gave the number as a line of its own, apart from its text, `statement`
    when a number that leads its line is followed by a statement of
    pseudocode. A row that ends with a number too (a contents entry and its
    page) has none."""
    rows = []
    for block in text_blocks:
        for line in block.get("lines", []):
            if _line_text(line).strip() and _line_is_horizontal(line):
                rows.append((line, _line_baseline(line)))
    found = []
    for line, line_baseline in rows:
        shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
        match = _LINE_NUMBER.match(shown[0]["text"])
        if not match:
            continue
        number = shown[0]
        size = float(number.get("size", 10.0))
        baseline = float(number.get("origin", (0.0, number["bbox"][3]))[1])
        row = [other for other, b in rows
               if other is not line and abs(b - baseline) <= 0.15 * size + 0.5]
        if any(0 <= number["bbox"][0] - other["bbox"][2] <= 2.0 * size for other in row):
            continue  # a number after other text of its row (a column of a page beside it is not)
        after = sorted((other for other in row if other["bbox"][0] >= number["bbox"][2] - 0.5),
                       key=lambda other: other["bbox"][0])
        if after and _CONTENTS_NUMBER.match(_line_text(after[-1]).strip()):
            continue
        if len(shown) > 1:
            rest = dict(line, spans=shown[1:])
            if not (size < 0.9 * _own_size(rest) and abs(baseline - line_baseline) <= 0.5):
                continue
            found.append((int(match.group(1)), tuple(number["bbox"]), baseline, _own_size(rest),
                          False, _statement_line(rest), line["bbox"][2]))
        elif after and after[0]["bbox"][0] - number["bbox"][2] <= 0.25 * page_width \
                and size < 0.9 * max(_own_size(other) for other in after):
            found.append((int(match.group(1)), tuple(number["bbox"]), baseline,
                          max(_own_size(other) for other in after), True, False,
                          max(other["bbox"][2] for other in after)))
    return found


def _numbered_regions(text_blocks, page_width):
    """Boxes of the page's numbered pseudocode: three or more consecutive
    line numbers set in one column on rows of one pitch, some of them apart
    from their statements or two of them before a keyword in bold (footnote
    numbers are neither). The box reaches from the numbers across the
    statements on their rows. Prose whose lines are numbered in the margin is
    no pseudocode: most of its rows end on the column's right edge, as a
    justified paragraph's lines do, where statements end ragged."""
    numbers = sorted(_numbered_lines(text_blocks, page_width), key=lambda item: item[2])
    lines = [(line, _line_baseline(line)) for block in text_blocks for line in block.get("lines", [])
             if _line_text(line).strip() and _line_is_horizontal(line)]
    runs = []
    for item in numbers:
        for run in runs:
            value, box, baseline, size = run[-1][:4]
            same_column = abs(item[1][2] - box[2]) <= size or abs(item[1][0] - box[0]) <= size
            gap = item[2] - baseline
            # The next row, or a few rows of the run's own pitch further down
            # (a statement broken over lines, an unnumbered line between).
            pitch = min(b[2] - a[2] for a, b in zip(run, run[1:])) if len(run) > 1 else None
            rows = round(gap / pitch) if pitch else 0
            regular = bool(pitch) and 2 <= rows <= 4 and abs(gap - rows * pitch) <= 0.1 * pitch
            # Lines between belong to the statements only when they start past
            # the numbers: prose that starts under them ends the run.
            regular = regular and not any(
                baseline + 0.5 < b < item[2] - 0.5 and line["bbox"][0] < box[2] and line["bbox"][2] > box[0]
                for line, b in lines)
            if item[0] == value + 1 and same_column and 0 < gap and (gap <= 1.7 * max(size, 1.0) or regular):
                run.append(item)
                break
        else:
            runs.append([item])
    regions = []
    for run in runs:
        alone = sum(1 for item in run if item[4])
        statements = sum(1 for item in run if item[5])
        if len(run) < 3 or not (alone or statements >= 2):
            continue
        size = max(item[3] for item in run)
        edge = max(item[6] for item in run)
        if sum(1 for item in run if edge - item[6] <= size) >= 0.5 * len(run) \
                and edge - max(item[1][2] for item in run) >= 0.35 * page_width:
            continue
        left = min(item[1][0] for item in run)
        top = run[0][2] - size
        bottom = run[-1][2] + 0.5 * size
        regions.append((left - 0.5, top, min(left + 0.6 * page_width, page_width), bottom))
    return regions


def pseudocode_blocks(text_blocks, page_rect):
    """Indexes of the blocks that are typeset pseudocode: lines under
    consecutive line numbers, or blocks whose every line is a statement with
    a keyword in bold among them (and those joined to such a block). The
    comments of the code ("▷ …", "// …") are not among them: they are prose."""
    width = page_rect[2] - page_rect[0]
    regions = _numbered_regions(text_blocks, width)
    code = set()
    for index, block in enumerate(text_blocks):
        lines = [line for line in block.get("lines", []) if _line_text(line).strip()]
        if not lines or not all(_line_is_horizontal(line) for line in lines):
            continue
        box = block["bbox"]
        middle = (box[1] + box[3]) / 2.0
        if any(r[0] <= box[0] <= r[2] and r[1] <= middle <= r[3] for r in regions):
            code.add(index)
        elif len(lines) >= 2 and all(_statement_line(line) for line in lines) \
                and any(_has_keyword(line) for line in lines):
            code.add(index)
    # A block of statements beside or under the code (a line the text layer
    # set apart, a lone "end", a numbered statement alone) belongs to it.
    grown = True
    while grown:
        grown = False
        for index, block in enumerate(text_blocks):
            if index in code:
                continue
            lines = [line for line in block.get("lines", []) if _line_text(line).strip()]
            if not lines or not all(_statement_line(line) or _numbered_statement(line) for line in lines):
                continue
            size = _line_size(lines[0]) or 10.0
            box = block["bbox"]
            # A numbered statement may sit an empty line away from the rest.
            reach = 2.0 * size if all(_numbered_statement(line) for line in lines) else 0.8 * size
            if any(_overlap_area((box[0] - size, box[1] - reach, box[2] + size, box[3] + reach),
                                 text_blocks[other]["bbox"]) > 0 for other in code):
                code.add(index)
                grown = True
    return {index for index in code if not _COMMENT_MARK.match(_block_text(text_blocks[index]))}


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
    # Pseudocode is code: its keywords, numbers and lines stay as they are.
    for index in pseudocode_blocks(text_blocks, page_rect):
        if names[index] in _TRANSLATED_KINDS:
            names[index] = "code"
    kinds = [_KIND_CODE[name] for name in names]
    return {
        "blocks": np.asarray([b["bbox"] for b in text_blocks], dtype=np.float32).reshape(-1, 4),
        "kinds": np.asarray(kinds, dtype=np.int8),
        "figures": np.asarray(figures, dtype=np.float32).reshape(-1, 4),
    }
