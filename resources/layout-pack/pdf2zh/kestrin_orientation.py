"""A page's reading orientation and the direction of its lines: the frame its
text is read in (a landscape table set on an upright page is read turned), the
boxes turned into it, and letters drawn mirrored (right to left) put back in
the line they belong to."""

from pdf2zh.kestrin_pdf_syntax import apply, IDENTITY


def _page_frame(page_text):
    """The matrix that turns a page's text into its own reading orientation:
    when most of the page's characters run up, down or right to left (a
    landscape table set on an upright page), the page is read in that
    orientation and its upright text counts as turned. Identity otherwise."""
    weights = {}
    for block in page_text.get("blocks", []):
        for line in block.get("lines", []):
            direction = tuple(round(v) for v in line.get("dir", (1.0, 0.0)))
            if direction in ((1, 0), (0, -1), (0, 1), (-1, 0)):
                count = sum(len(span.get("text", "").strip()) for span in line.get("spans", []))
                weights[direction] = weights.get(direction, 0) + count
    if not weights:
        return IDENTITY
    c, s = max(weights.items(), key=lambda item: item[1])[0]
    if (c, s) == (1, 0) or weights[(c, s)] <= 1.2 * weights.get((1, 0), 0):
        return IDENTITY
    return (float(c), float(-s), float(s), float(c), 0.0, 0.0)


def _unrotated_rect(page):
    """The page's box in the space its text is reported in (before /Rotate)."""
    rect = page.rect * page.derotation_matrix
    return (min(rect.x0, rect.x1), min(rect.y0, rect.y1), max(rect.x0, rect.x1), max(rect.y0, rect.y1))


def _turn_rect(rect, m):
    points = [apply(m, x, y) for x, y in ((rect[0], rect[1]), (rect[2], rect[3]))]
    return (min(p[0] for p in points), min(p[1] for p in points),
            max(p[0] for p in points), max(p[1] for p in points))


def _turn_page_text(page_text, m):
    """Rewrites the boxes, origins and directions of a page's text into the
    frame `m` turns it into."""
    page_text["width"], page_text["height"] = _turn_rect(
        (0, 0, page_text.get("width", 0), page_text.get("height", 0)), m)[2:]
    for block in page_text.get("blocks", []):
        block["bbox"] = _turn_rect(block["bbox"], m)
        for line in block.get("lines", []):
            line["bbox"] = _turn_rect(line["bbox"], m)
            dx, dy = line.get("dir", (1.0, 0.0))
            line["dir"] = (dx * m[0] + dy * m[2], dx * m[1] + dy * m[3])
            for span in line.get("spans", []):
                span["bbox"] = _turn_rect(span["bbox"], m)
                if "origin" in span:
                    span["origin"] = apply(m, *span["origin"])


def _line_is_horizontal(line):
    direction = line.get("dir", (1.0, 0.0))
    return abs(direction[0] - 1.0) < 1e-3 and abs(direction[1]) < 1e-3


def _line_text(line):
    return "".join(span.get("text", "") for span in line.get("spans", []))


def _mirrored_letter(block):
    """The line of a block that is only a letter or two drawn mirrored (run
    right to left on a left-to-right page): the reversed E of the XeTeX logo,
    which the text layer gives as a block of its own between the two halves
    of its line."""
    lines = block.get("lines", [])
    if block.get("type") != 0 or len(lines) != 1:
        return None
    line = lines[0]
    direction = line.get("dir", (1.0, 0.0))
    text = _line_text(line).strip()
    if abs(direction[0] + 1.0) > 1e-3 or abs(direction[1]) > 1e-3 or not 1 <= len(text) <= 2:
        return None
    return line


def _touches(left, right, size):
    """Whether `right` goes on `left` on its row: it starts where `left`
    ends (kerned into it or a hair after it) and shares most of the smaller
    one's height (a letter lowered or raised in a logo still does)."""
    a, b = left["bbox"], right["bbox"]
    shared = min(a[3], b[3]) - max(a[1], b[1])
    return -0.6 * size <= b[0] - a[2] <= 0.3 * size and shared >= 0.5 * min(a[3] - a[1], b[3] - b[1])


def _join_mirrored_letters(blocks):
    """Puts a mirrored letter back in its line: the text layer ends the
    block at it, so the logo's letter stands as a block of its own and the
    paragraph around it comes in pieces. The line before it, the letter and
    the line that goes on after it become one line, and the two blocks
    around it one block, as a reader sees them."""
    out = []
    index = 0
    while index < len(blocks):
        block = blocks[index]
        letter = _mirrored_letter(block)
        before = out[-1] if out and out[-1].get("type") == 0 and out[-1].get("lines") else None
        size = max((float(span.get("size", 0.0)) for span in letter.get("spans", [])),
                   default=0.0) if letter else 0.0
        if letter is None or before is None or not _line_is_horizontal(before["lines"][-1]) \
                or not _touches(before["lines"][-1], letter, size):
            out.append(block)
            index += 1
            continue
        after = blocks[index + 1] if index + 1 < len(blocks) else None
        if after is None or after.get("type") != 0 or not after.get("lines") \
                or not _line_is_horizontal(after["lines"][0]) \
                or not _touches(letter, after["lines"][0], size):
            after = None
        pieces = [before["lines"][-1], letter] + ([after["lines"][0]] if after else [])
        line = dict(pieces[0], spans=[span for piece in pieces for span in piece.get("spans", [])],
                    bbox=_union(piece["bbox"] for piece in pieces))
        lines = before["lines"][:-1] + [line] + (after["lines"][1:] if after else [])
        out[-1] = dict(before, lines=lines, bbox=_union(l["bbox"] for l in lines))
        index += 2 if after else 1
    return out


def _union(boxes):
    boxes = list(boxes)
    return (min(b[0] for b in boxes), min(b[1] for b in boxes),
            max(b[2] for b in boxes), max(b[3] for b in boxes))
