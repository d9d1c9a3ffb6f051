"""The text units of a page.

One unit per block (one per contents line, a list item after its mark, a table
cell), with the render slot that fixes where and how its translation is set:
its box, lines, size, style, colour, alignment and the glyphs rendering cuts.
"""

import re

import fitz

from pdf2zh import kestrin_content
from pdf2zh import kestrin_protocol as wire
from pdf2zh.kestrin_page import (
    _CONTENTS_LINE, _CONTENTS_NUMBER, _dominant_span, _line_is_horizontal, _line_text, _main_span,
    _turn_rect, _UNNAMED_MARK)
from pdf2zh.kestrin_model_text import _STYLE_MARK, _unit_text
from pdf2zh.kestrin_classes import KINDS, _TRANSLATED_KINDS


def _contents_page(match):
    return match.group("page") or match.group("short_page") or ""
_LIST_MARKER = re.compile(r"^\s*(?:[•◦▪▫‣∙·●○■□►▸–—*" + _UNNAMED_MARK
                          + r"]|\(?\d{1,3}[.)]|[" + _UNNAMED_MARK + r"]{1,3}[.)]|\(?[a-z][.)]|\(?[A-Z]\)"
                          r"|\(?(?:[ivx]{1,4}|[IVX]{1,4})[.)])\s+")
# The number of a section or chapter before its title in a table of
# contents ("4.10 Spline to Arc", "12 Configuring", "A.1 Graphs"): it stays
# where it is, only the title is translated.
_SECTION_NUMBER = re.compile(r"^\s*(?:\d{1,3}(?:\.\d{1,3})*|[A-Z](?:\.\d{1,3})+)\.?\s+(?=[^\W\d_])")
_MARK_RUN = re.compile(r"^(\s*)\{(s\d+)\}([^{}\s]{1,2})\{/\2\}(?=\s)")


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


def _tall_share(block):
    """How tall a span of the block may be, for its size, before it counts
    as a tall symbol: a good deal taller than the block's own text face
    (whose ascenders and descenders may be generous, as Pagella's are), and
    never more than twice its size, which no text face reaches."""
    dominant = _dominant_span(block)
    if not dominant or not float(dominant.get("size", 0.0)):
        return 1.6
    own = max(((span["bbox"][3] - span["bbox"][1]) / float(span["size"])
               for line in block.get("lines", []) for span in line.get("spans", [])
               if span.get("font") == dominant["font"] and float(span.get("size", 0.0)) > 0.0
               and abs(float(span["size"]) - float(dominant["size"])) < 0.01),
              default=0.0)
    return min(max(1.6, 1.15 * own), 2.0)


def _span_extent(span, tall=1.6):
    """The top and bottom of a span's glyphs. A span taller than `tall`
    times its size (a delimiter or symbol from a mathematics face, whose box
    the text layer takes from the face's whole height) counts from its
    baseline up by its size and down by a third of it."""
    y0, y1 = float(span["bbox"][1]), float(span["bbox"][3])
    size = float(span.get("size", 0.0))
    if size > 0.0 and y1 - y0 > tall * size and "origin" in span:
        baseline = float(span["origin"][1])
        y0, y1 = max(y0, baseline - size), min(y1, baseline + 0.35 * size)
    return y0, y1


def _text_box(block):
    """A block's box, reaching no further up or down than its glyphs do, so
    that the box of a paragraph with a tall delimiter in a line does not
    reach over the lines around it (the room its translation may take and
    the place of its first line follow from it)."""
    x0, y0, x1, y1 = block["bbox"]
    tall = _tall_share(block)
    extents = []
    for line in block.get("lines", []):
        if not _line_is_horizontal(line):
            return tuple(block["bbox"])
        extents += [_span_extent(span, tall) for span in line.get("spans", [])
                    if span.get("text", "").strip()]
    if not extents:
        return tuple(block["bbox"])
    return (x0, max(y0, min(top for top, _ in extents)), x1,
            min(y1, max(bottom for _, bottom in extents)))


def _baseline_pitch(block, size):
    """The distance between a block's baselines, or None when its lines are
    not all upright or it has one baseline. The tops of the lines cannot tell
    it: a delimiter from a mathematics face reaches far above its line, and
    the text layer gives one line in pieces where a wide space cuts it."""
    baselines = []
    for line in block.get("lines", []):
        shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
        if not shown:
            continue
        if not _line_is_horizontal(line):
            return None
        baselines.append(float(_main_span(line, shown).get("origin", (0.0, line["bbox"][3]))[1]))
    distinct = []
    for baseline in sorted(baselines):
        if not distinct or baseline - distinct[-1] > 0.5 * size:
            distinct.append(baseline)
    if len(distinct) < 2:
        return None
    return (distinct[-1] - distinct[0]) / (len(distinct) - 1)


def _make_unit(unit_id, number, order, text, placeholders, kind, block, lines, bbox):
    dominant = _dominant_span(block) or {"size": 10.0, "font": "", "color": 0, "flags": 0}
    line_factor = 1.2
    pitch = _baseline_pitch(block, float(dominant["size"]))
    if pitch is None and len(lines) > 1:
        pitch = (lines[-1]["bbox"][1] - lines[0]["bbox"][1]) / (len(lines) - 1)
    if pitch is not None:
        line_factor = min(max(pitch / max(dominant["size"], 1.0), 1.05), 1.6)
    font_name = dominant["font"].lower()
    first_baseline = None
    tall = _tall_share(block)
    for line in block.get("lines", []):
        shown = [span for span in line.get("spans", []) if span.get("text", "").strip()]
        if shown and _line_is_horizontal(line) \
                and min(_span_extent(span, tall)[0] for span in shown) >= bbox[1] - 0.5:
            first_baseline = float(_main_span(line, shown).get("origin", (0.0, line["bbox"][3]))[1])
            break
    # A paragraph whose first line starts indented keeps its indent; so does
    # one whose full first line starts further in, after a label set at its
    # head ("TABLE 1" before a caption), which the translation must not cover.
    indent = 0.0
    if len(lines) > 1 and lines[0]["spans"]:
        first_x = min(span[0] for span in lines[0]["spans"])
        first_right = max(span[2] for span in lines[0]["spans"])
        size = dominant["size"]
        if 0.5 * size <= first_x - bbox[0] <= 4.0 * size \
                or (4.0 * size < first_x - bbox[0] <= 0.5 * (bbox[2] - bbox[0])
                    and first_right >= bbox[2] - 0.5 * size):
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
        mark = None
        section = _SECTION_NUMBER.match(title)
        if section and len(section.group().replace(" ", "")) < title_chars:
            # The entry's number stays; the title is set from where it started.
            start = chars[len(section.group().replace(" ", ""))][1][0]
            mark = _clip_targets(lines[0]["targets"], x_to=start - 0.1)
            for entry in lines:
                entry["targets"] = _clip_targets(entry["targets"], x_from=start - 0.1)
                entry["spans"] = _clip_targets(entry["spans"], x_from=start - 0.1)
            bbox = (start,) + bbox[1:]
            title = title[section.end():]
        # The title's own spans give the unit its face and colour: the
        # leaders (black where the title is a coloured link) outnumber it.
        title_spans = [span for span in line.get("spans", []) if span["bbox"][0] < title_end - 0.1]
        styled_by = {"lines": [dict(line, spans=title_spans or line.get("spans", []))],
                     "bbox": line["bbox"]}
        unit = _make_unit("p%d-b%d-l%d" % (number, block_index, line_index), number,
                          order + len(units), title, {}, "contents", styled_by, lines, bbox)
        if mark:
            unit["slot"]["markTargets"] = mark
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
    # On a page of contents, an entry without leaders ("10 Screen Capture"
    # with its page number apart on its row) keeps its number too.
    contents_page = any(KINDS[int(kind)] == "contents" for kind in layout["kinds"])
    page_numbers = [b["bbox"] for b in text_blocks if contents_page
                    and _CONTENTS_NUMBER.match(_line_text(b["lines"][0]).strip() if b.get("lines") else "")
                    and len(b.get("lines", [])) == 1]

    def has_page_number(box):
        middle = (box[1] + box[3]) / 2.0
        return any(other[0] > box[2] and abs((other[1] + other[3]) / 2.0 - middle) < 0.3 * (box[3] - box[1])
                   for other in page_numbers)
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
        bbox = _text_box(block) if upright else tuple(block["bbox"])
        # A bullet taken from another face (TeX's symbol font) comes as a
        # style run of its own; it is a mark all the same.
        bare = _MARK_RUN.sub(r"\1\3", text, count=1)
        if bare != text and _LIST_MARKER.match(bare):
            text = bare
        marker = _LIST_MARKER.match(text) if kind in _TRANSLATED_KINDS and upright else None
        if marker is None and contents_page and kind in _TRANSLATED_KINDS and upright \
                and len(lines) == 1 and has_page_number(block["bbox"]):
            marker = _SECTION_NUMBER.match(text)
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
            # A cell keeps to its column; the last of its row may grow to the
            # right as far as the text beside it allows, as one line of prose.
            unit["slot"]["fixedWidth"] = not block.get("row_end")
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
