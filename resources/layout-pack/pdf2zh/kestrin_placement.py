"""Placing the set units of one page.

The room each unit may grow into, one size per class of units, the alignment a
unit's lines keep, and set lines that never cover one another or text that
stays.
"""

import re

from pdf2zh import kestrin_content
from pdf2zh.kestrin_page import _is_cjk, _rect_area, _turn_rect
from pdf2zh.kestrin_model_text import _PLACEHOLDER, _STYLE_MARK
from pdf2zh.kestrin_typeset import _first_baseline, _fit, _line_steps, _line_width_limit, _wrap


def _page_alignment(slot, content_left, content_right, others=()):
    """The alignment of a unit whose lines cannot tell, from where it sits on
    the page: a
    line centred on the text column that starts well inside it is centred,
    one that ends at the column's right edge and starts past its middle is
    set flush right. A line with other text beside it (`others`, boxes of the
    page's other units), as a description after its term, is not centred on
    the column: it is set flush left."""
    if slot.get("align") is not None:
        return slot["align"]
    if slot.get("markTargets"):
        return "left"  # a list item hangs from its mark
    x0, y0, x1, y1 = slot["bbox"]
    middle = (y0 + y1) / 2.0
    if any(box[1] < middle < box[3] and (box[2] <= x0 + 0.5 or box[0] >= x1 - 0.5)
           for box in others):
        return "left"
    size = slot["size"]
    width = content_right - content_left
    if width <= 0 or x0 - content_left < 2.0 * size:
        return "left"
    if abs((x0 + x1) / 2.0 - (content_left + content_right) / 2.0) <= max(0.02 * width, 0.5 * size):
        return "center"
    if abs(x1 - content_right) <= 0.5 * size and x0 > content_left + 0.5 * width:
        return "right"
    return "left"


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


def _own_rules(slot, obstacles):
    """The rules among `obstacles` that are part of the unit's own text: thin
    ones on a line's baseline, within the line's reach and clear of its
    inline formulas (TeX draws an underscore, or an underline, as a rule).
    They are no obstacle to the unit and go with its glyphs."""
    size = slot["size"]
    formulas = [box for formula in slot.get("formulas", {}).values() for box in formula["targets"]]
    out = []
    for box in obstacles:
        if box[3] - box[1] > 0.15 * size or any(
                f[0] - 0.5 < box[2] and box[0] < f[2] + 0.5 and f[1] - 0.5 < box[3]
                and box[1] < f[3] + 0.5 for f in formulas):
            continue
        for line in slot["lines"]:
            targets = line["targets"]
            if not targets:
                continue
            baseline = max(t[3] for t in targets)
            if min(t[0] for t in targets) - 0.5 <= box[0] and box[2] <= max(t[2] for t in targets) + 0.5 \
                    and baseline - 0.15 * size <= box[1] and box[3] <= baseline + 0.35 * size:
                out.append(box)
                break
    return out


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
    steps = _line_steps(styled, lines, size, slot["lineFactor"])
    for index, (start, end) in enumerate(lines):
        baseline += steps[index]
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
