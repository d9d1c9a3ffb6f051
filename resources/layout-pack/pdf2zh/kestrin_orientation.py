"""A page's reading orientation: the frame its text is read in (a landscape
table set on an upright page is read turned) and the boxes turned into it."""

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
