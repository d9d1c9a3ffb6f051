"""Removing chosen glyphs from a page's content stream, and nothing else.

A page is rewritten at the level of its content stream: the stream is read
token by token, the text state and the transformation matrices are followed as
a reader would follow them, and each glyph of every text-showing operator is
placed on the page. Glyphs that the caller wants gone are cut out of their
show operator and replaced by the same displacement, so the glyphs that stay
keep their positions exactly. Every other byte of the stream is copied
unchanged: drawings, images, clips, transparency and text that stays draw as
they did before.

Text inside a form XObject is handled by giving that invocation its own copy
of the form with the glyphs cut, so another use of the same form elsewhere is
not touched.
"""

# The engine reads the syntax and the fonts of a content stream through this
# module too: matrices, the object reader and font metrics.
from pdf2zh.kestrin_pdf_syntax import (  # noqa: F401
    apply, IDENTITY, invert, multiply, Name, _numbers, operations)
from pdf2zh.kestrin_font_metrics import load_font_metrics, ObjectReader, _ref_xref  # noqa: F401

# ---------------------------------------------------------------------------
# The walk over a content stream


class _TextState:
    __slots__ = ("tc", "tw", "th", "tl", "font", "size", "rise", "mode")

    def __init__(self):
        self.tc = 0.0
        self.tw = 0.0
        self.th = 1.0
        self.tl = 0.0
        self.font = None
        self.size = 0.0
        self.rise = 0.0
        self.mode = 0

    def copy(self):
        other = _TextState.__new__(_TextState)
        for slot in _TextState.__slots__:
            setattr(other, slot, getattr(self, slot))
        return other


class GlyphTarget:
    """The boxes (in the page's display space) whose glyphs are removed.

    A glyph is removed when the middle of its body lies inside one of the
    boxes: half its advance along the baseline, a third of an em above it.
    """

    def __init__(self, boxes, band=8.0):
        self.band = band
        self.cells = {}
        self.boxes = [tuple(b) for b in boxes]
        for index, (x0, y0, x1, y1) in enumerate(self.boxes):
            for cell in range(int(y0 // band), int(y1 // band) + 1):
                self.cells.setdefault(cell, []).append(index)

    def __bool__(self):
        return bool(self.boxes)

    def hit(self, x, y):
        for index in self.cells.get(int(y // self.band), ()):
            x0, y0, x1, y1 = self.boxes[index]
            if x0 - 0.01 <= x <= x1 + 0.01 and y0 - 0.01 <= y <= y1 + 0.01:
                return True
        return False

    def spans_at(self, y):
        """The boxes that reach the horizontal line at `y`, as
        (left, right, index) with the tolerance of `hit` applied."""
        out = []
        for index in self.cells.get(int(y // self.band), ()):
            x0, y0, x1, y1 = self.boxes[index]
            if y0 - 0.01 <= y <= y1 + 0.01:
                out.append((x0 - 0.01, x1 + 0.01, index))
        return out

    def reach_at(self, y):
        """The stretches of the horizontal line at `y` that boxes cover, as
        sorted, disjoint (left, right) pairs; remembered per line, as the
        operations of one line share it."""
        cache = self.__dict__.setdefault("_reach", {})
        found = cache.get(y)
        if found is None:
            found = []
            for left, right, _ in sorted(self.spans_at(y)):
                if found and left <= found[-1][1]:
                    found[-1] = (found[-1][0], max(found[-1][1], right))
                else:
                    found.append((left, right))
            cache[y] = found
        return found

    def which(self, x, y):
        """The index of the first box that holds (x, y), or -1."""
        for index in self.cells.get(int(y // self.band), ()):
            x0, y0, x1, y1 = self.boxes[index]
            if x0 - 0.01 <= x <= x1 + 0.01 and y0 - 0.01 <= y <= y1 + 0.01:
                return index
        return -1


class CutGlyph:
    """A glyph the rewriter cut that lay in one of the boxes it was asked to
    note: enough to draw it again elsewhere with the page's own font (its
    resource name and code, its origin, size and horizontal scale in display
    space)."""

    __slots__ = ("box", "font", "code", "x", "y", "size", "scale", "advance")

    def __init__(self, box, font, code, x, y, size, scale, advance):
        self.box = box
        self.font = font
        self.code = code
        self.x = x
        self.y = y
        self.size = size
        self.scale = scale
        self.advance = advance


def _format_number(value):
    text = "%.4f" % value
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _hex(data):
    return b"<" + data.hex().encode("ascii") + b">"


# The operators the walk acts on; everything else passes untouched.
_FOLLOWED = frozenset(["cm", "q", "Q", "BT", "Tf", "Tc", "Tw", "Tz", "TL", "Ts", "Tr", "Td", "TD",
                       "Tm", "T*", "Tj", "TJ", "'", '"', "Do"])


# Building and painting a path: followed only when rules are to be removed.
_PATH_BUILD = frozenset(["m", "l", "re", "h", "c", "v", "y"])
_PATH_PAINT = frozenset(["S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "n"])


def _inside_one(box, boxes):
    return any(b[0] - 0.5 <= box[0] and box[2] <= b[2] + 0.5 and b[1] - 0.5 <= box[1]
               and box[3] <= b[3] + 0.5 for b in boxes)


class Rewriter:
    """Walks the content of one page and cuts the glyphs a GlyphTarget hits.

    `font_metrics(resources, name)` gives the FontMetrics of a font resource;
    `form_of(resources, name)` gives (xref, content bytes, matrix, resources)
    for a form XObject or None. The result of `rewrite` is the new bytes of
    the page content and a list of form copies to make, each
    (parent key, original form xref, new name, new bytes); a parent key of
    None is the page, else the new name of another copy.
    """

    MAX_FORM_DEPTH = 12

    def __init__(self, reader, display_matrix, target, font_metrics, note=None, rules=()):
        self.reader = reader
        # Rules of the page's own content (a rule TeX draws for an underscore
        # or an underline under words that go) that lie inside one of the
        # boxes of `rules`: a path of one straight segment or one rectangle,
        # stroked or filled, is cut with its painting operator.
        self.rules = [tuple(b) for b in rules]
        self.rules_removed = 0
        self.display = display_matrix
        self.target = target
        self.font_metrics = font_metrics
        # Cut glyphs of the page's own content (not of forms, whose fonts the
        # page cannot name) that lie in a box of `note` are kept as CutGlyph.
        self.note = note if note else None
        self.noted = []
        self.form_copies = []
        self.removed = 0
        self.kept = 0
        self._copy_serial = 0

    # The caller's resources are PDF dictionaries read by ObjectReader.
    def rewrite(self, data, resources):
        return self._walk(data, resources, IDENTITY, 0, None)

    def _walk(self, data, resources, ctm, depth, parent_key):
        reader = self.reader
        pieces = []
        last = 0
        stack = []
        gs_ctm = ctm
        ts = _TextState()
        tm = IDENTITY
        tlm = IDENTITY
        fonts = reader.get(resources, "Font") or {}
        xobjects = reader.get(resources, "XObject") or {}
        metrics = None
        changed = False
        rules = self.rules if depth == 0 else None
        path = None  # [where it starts, its points on the page, whether a rule]
        for operands, op, start, end in operations(data):
            if op not in _FOLLOWED:
                if rules and (op in _PATH_BUILD or op in _PATH_PAINT):
                    path = self._follow_path(path, operands, op, start, gs_ctm)
                    if op in _PATH_PAINT:
                        if path[2] and op in ("S", "f", "F", "f*") and len(path[1]) in (2, 4):
                            xs = [point[0] for point in path[1]]
                            ys = [point[1] for point in path[1]]
                            if _inside_one((min(xs), min(ys), max(xs), max(ys)), rules):
                                pieces.append(data[last:path[0]])
                                last = end
                                changed = True
                                self.rules_removed += 1
                        path = None
                continue
            if op == "cm":
                values = _numbers(operands, 6)
                if values:
                    gs_ctm = multiply(tuple(values), gs_ctm)
            elif op == "q":
                stack.append((gs_ctm, ts.copy()))
            elif op == "Q":
                if stack:
                    gs_ctm, ts = stack.pop()
                    metrics = None
            elif op == "BT":
                tm = tlm = IDENTITY
            elif op == "Tf":
                if len(operands) >= 2 and isinstance(operands[-2], Name):
                    ts.font = str(operands[-2])
                    size = operands[-1]
                    ts.size = float(size) if isinstance(size, (int, float)) else 0.0
                    metrics = None
            elif op == "Tc":
                values = _numbers(operands, 1)
                if values:
                    ts.tc = values[0]
            elif op == "Tw":
                values = _numbers(operands, 1)
                if values:
                    ts.tw = values[0]
            elif op == "Tz":
                values = _numbers(operands, 1)
                if values:
                    ts.th = values[0] / 100.0
            elif op == "TL":
                values = _numbers(operands, 1)
                if values:
                    ts.tl = values[0]
            elif op == "Ts":
                values = _numbers(operands, 1)
                if values:
                    ts.rise = values[0]
            elif op == "Tr":
                values = _numbers(operands, 1)
                if values:
                    ts.mode = int(values[0])
            elif op == "Td" or op == "TD":
                values = _numbers(operands, 2)
                if values:
                    if op == "TD":
                        ts.tl = -values[1]
                    tlm = multiply((1.0, 0.0, 0.0, 1.0, values[0], values[1]), tlm)
                    tm = tlm
            elif op == "Tm":
                values = _numbers(operands, 6)
                if values:
                    tlm = tm = tuple(values)
            elif op == "T*":
                tlm = multiply((1.0, 0.0, 0.0, 1.0, 0.0, -ts.tl), tlm)
                tm = tlm
            elif op in ("Tj", "TJ", "'", '"'):
                prefix = b""
                if op == "'" or op == '"':
                    if op == '"':
                        values = _numbers(operands[:-1], 2) if len(operands) >= 3 else None
                        if values:
                            ts.tw, ts.tc = values[0], values[1]
                            prefix = ("%s Tw %s Tc " % (_format_number(values[0]),
                                                       _format_number(values[1]))).encode("ascii")
                    tlm = multiply((1.0, 0.0, 0.0, 1.0, 0.0, -ts.tl), tlm)
                    tm = tlm
                    prefix += b"T* "
                if not operands:
                    continue
                items = operands[-1]
                if op != "TJ":
                    items = [items]
                if not isinstance(items, list):
                    continue
                if metrics is None:
                    metrics = self.font_metrics(resources, fonts, ts.font)
                tm, replacement = self._show(items, ts, tm, gs_ctm, metrics, depth == 0)
                if replacement is not None:
                    pieces.append(data[last:start])
                    pieces.append(prefix + replacement)
                    last = end
                    changed = True
            elif op == "Do" and depth < self.MAX_FORM_DEPTH:
                if operands and isinstance(operands[-1], Name):
                    name = str(operands[-1])
                    copy = self._form(resources, xobjects, name, gs_ctm, depth, parent_key)
                    if copy is not None:
                        pieces.append(data[last:start])
                        pieces.append(b"/" + copy.encode("latin-1") + b" Do")
                        last = end
                        changed = True
        if not changed:
            return None
        pieces.append(data[last:])
        return b"".join(pieces)

    def _follow_path(self, path, operands, op, start, ctm):
        """The path under construction after `op`: a rule is one "m" and one
        "l", or one "re", and nothing else."""
        if path is None:
            path = [start, [], op in ("m", "re")]
        full = multiply(ctm, self.display)
        if op == "m":
            values = _numbers(operands, 2)
            if path[1] or not values:
                path[2] = False
            else:
                path[1].append(apply(full, values[0], values[1]))
        elif op == "l":
            values = _numbers(operands, 2)
            if len(path[1]) != 1 or not values:
                path[2] = False
            else:
                path[1].append(apply(full, values[0], values[1]))
        elif op == "re":
            values = _numbers(operands, 4)
            if path[1] or not values:
                path[2] = False
            else:
                x, y, w, h = values
                path[1].extend(apply(full, px, py) for px, py in
                               ((x, y), (x + w, y), (x, y + h), (x + w, y + h)))
        elif op in _PATH_BUILD:
            path[2] = False
        return path

    def _form(self, resources, xobjects, name, ctm, depth, parent_key):
        reader = self.reader
        ref = xobjects.get(name) if isinstance(xobjects, dict) else None
        xref = _ref_xref(ref)
        if xref is None:
            return None
        form = reader.object(xref)
        if not isinstance(form, dict) or reader.get(form, "Subtype") != "Form":
            return None
        matrix = reader.get(form, "Matrix")
        values = [reader.resolve(v) for v in matrix] if isinstance(matrix, list) else []
        if len(values) == 6 and all(isinstance(v, (int, float)) for v in values):
            form_ctm = multiply(tuple(float(v) for v in values), ctm)
        else:
            form_ctm = ctm
        form_resources = reader.get(form, "Resources")
        if not isinstance(form_resources, dict):
            form_resources = resources
        data = reader.stream(xref)
        if b"BT" not in data and b"Do" not in data:
            return None  # neither text nor a form that could hold some
        self._copy_serial += 1
        new_name = "KsFm%d" % self._copy_serial
        position = len(self.form_copies)
        rewritten = self._walk(data, form_resources, form_ctm, depth + 1, new_name)
        if rewritten is None:
            return None
        self.form_copies.insert(position, (parent_key, xref, new_name, rewritten, name))
        return new_name

    @staticmethod
    def _advance(items, metrics, size, th, tc, tw):
        """How far a horizontal show operation moves the text matrix, in
        text space: the glyphs' advances with character and word spacing,
        less the numbers of a TJ array."""
        table = metrics.byte_widths()
        width = metrics.width
        cursor = 0.0
        for item in items:
            if isinstance(item, (bytes, bytearray)):
                if table is not None:
                    advance = sum(map(table.__getitem__, item))
                    count = len(item)
                    spaces = item.count(32)
                else:
                    codes = metrics.codes(item)
                    advance = sum(width(code) for code, _ in codes)
                    count = len(codes)
                    spaces = sum(1 for code, length in codes if length == 1 and code == 32)
                cursor += (advance * size + tc * count + tw * spaces) * th
            elif isinstance(item, (int, float)) and not isinstance(item, bool):
                cursor -= float(item) / 1000.0 * size * th
        return cursor

    def _show(self, items, ts, tm, ctm, metrics, on_page=False):
        """Advances the text matrix over a show operation; returns the new
        matrix and the replacement bytes (None when nothing was cut)."""
        size = ts.size
        th = ts.th
        vertical = metrics.vertical
        # Text space (before the text matrix moves) to display space. Glyphs
        # move along the text space's x axis (y when vertical) only, so one
        # matrix serves the whole operation.
        full = multiply(multiply(tm, ctm), self.display)
        lift = ts.rise + metrics.middle * size
        target = self.target
        hit = target.hit
        check = not (ts.mode == 7 or size == 0.0)
        upright = not vertical and abs(full[1]) < 1e-9 and abs(full[2]) < 1e-9
        spans = None
        line_y = lift * full[3] + full[5]
        if check and upright:
            # Upright text: every glyph middle has the same y, so the boxes
            # that can take a glyph of the operation are known before its
            # glyphs are; an operation on a line no box reaches is only
            # measured.
            spans = target.reach_at(line_y)
            check = bool(spans)
        tc = ts.tc
        tw = ts.tw
        if not check and not vertical:
            return multiply((1.0, 0.0, 0.0, 1.0, self._advance(items, metrics, size, th, tc, tw), 0.0),
                            tm), None
        width = metrics.width
        # Only upright, unmirrored glyphs drawn by filling are noted.
        note = self.note if (on_page and upright and ts.mode in (0, 1, 2) and ts.font
                             and full[0] > 0 and full[3] < 0) else None
        note_spans = note.spans_at(line_y) if note is not None and spans is not None else None
        table = metrics.byte_widths() if spans is not None else None
        cursor = 0.0  # displacement along the writing direction, text space
        out = []
        run = bytearray()
        pending = 0.0  # thousandths of text space for removed glyphs
        any_removed = False
        any_kept = False
        for item in items:
            if isinstance(item, (int, float)) and not isinstance(item, bool):
                amount = float(item)
                cursor -= amount / 1000.0 * size * (1.0 if vertical else th)
                if run:
                    out.append(("s", bytes(run)))
                    run = bytearray()
                pending += amount
                continue
            if not isinstance(item, (bytes, bytearray)):
                continue
            if table is not None:
                # A one-byte font on an upright line: the same steps as below,
                # with each byte's advance read from the font's table.
                for code in item:
                    advance = table[code]
                    spacing = tc + (tw if code == 32 else 0.0)
                    step = (advance * size + spacing) * th
                    tx = (cursor + advance * size * th * 0.5) * full[0] + full[4]
                    remove = False
                    for left, right in spans:
                        if left <= tx <= right:
                            remove = True
                            break
                    if remove:
                        if note_spans:
                            for left, right, index in note_spans:
                                if left <= tx <= right:
                                    self.noted.append(CutGlyph(
                                        index, ts.font, bytes((code,)), cursor * full[0] + full[4],
                                        ts.rise * full[3] + full[5], size * -full[3], th * full[0] / -full[3],
                                        step * full[0]))
                                    break
                        any_removed = True
                        if run:
                            out.append(("s", bytes(run)))
                            run = bytearray()
                        pending -= (advance * size + spacing) / size * 1000.0
                        self.removed += 1
                    else:
                        any_kept = True
                        if pending:
                            out.append(("n", pending))
                            pending = 0.0
                        run.append(code)
                    cursor += step
                continue
            for code, length in metrics.codes(item):
                spacing = tc + (tw if length == 1 and code == 32 else 0.0)
                if vertical:
                    advance = metrics.vertical_advance(code)
                    step = advance * size + spacing
                    remove = False
                    if check:
                        px, py = ts.rise, cursor + advance * size * 0.5
                        remove = hit(px * full[0] + py * full[2] + full[4],
                                     px * full[1] + py * full[3] + full[5])
                elif spans is not None:
                    advance = width(code)
                    step = (advance * size + spacing) * th
                    tx = (cursor + advance * size * th * 0.5) * full[0] + full[4]
                    remove = False
                    for left, right in spans:
                        if left <= tx <= right:
                            remove = True
                            break
                    if remove and note_spans:
                        box = -1
                        for left, right, index in note_spans:
                            if left <= tx <= right:
                                box = index
                                break
                        if box >= 0:
                            self.noted.append(CutGlyph(
                                box, ts.font, code.to_bytes(length, "big"),
                                cursor * full[0] + full[4], ts.rise * full[3] + full[5],
                                size * -full[3], th * full[0] / -full[3], step * full[0]))
                else:
                    advance = width(code)
                    step = (advance * size + spacing) * th
                    remove = False
                    if check:
                        px = cursor + advance * size * th * 0.5
                        tx = px * full[0] + lift * full[2] + full[4]
                        ty = px * full[1] + lift * full[3] + full[5]
                        remove = hit(tx, ty)
                        if remove and note is not None:
                            box = note.which(tx, ty)
                            if box >= 0:
                                self.noted.append(CutGlyph(
                                    box, ts.font, code.to_bytes(length, "big"),
                                    cursor * full[0] + full[4], ts.rise * full[3] + full[5],
                                    size * -full[3], th * full[0] / -full[3], step * full[0]))
                if remove:
                    any_removed = True
                    if run:
                        out.append(("s", bytes(run)))
                        run = bytearray()
                    pending -= (advance * size + spacing) / size * 1000.0
                    self.removed += 1
                else:
                    any_kept = True
                    if pending:
                        out.append(("n", pending))
                        pending = 0.0
                    run += code.to_bytes(length, "big")
                cursor += step
        if vertical:
            tm = multiply((1.0, 0.0, 0.0, 1.0, 0.0, cursor), tm)
        else:
            tm = multiply((1.0, 0.0, 0.0, 1.0, cursor, 0.0), tm)
        if not any_removed:
            return tm, None
        if run:
            out.append(("s", bytes(run)))
        if pending:
            out.append(("n", pending))
        if getattr(metrics, "uncertain", False) and any_kept:
            # Widths of this font are not known well enough to cut inside the
            # operation; it stays whole rather than shifting what remains.
            return tm, None
        parts = []
        for kind, value in out:
            if kind == "s":
                parts.append(_hex(value))
            elif abs(value) > 1e-6:
                parts.append(_format_number(value).encode("ascii"))
        return tm, b"[" + b" ".join(parts) + b"] TJ"
