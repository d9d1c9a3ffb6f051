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

import re

# ---------------------------------------------------------------------------
# Tokens

_WHITESPACE = b" \t\r\n\f\x00"
_DELIMITERS = b"()<>[]{}/%"
_TOKEN = re.compile(
    rb"(?P<ws>[ \t\r\n\f\x00]+)"
    rb"|(?P<comment>%[^\r\n]*)"
    rb"|(?P<number>[+-]?(?:\d+\.?\d*|\.\d+))(?![^ \t\r\n\f\x00()<>\[\]{}/%])"
    rb"|(?P<name>/[^ \t\r\n\f\x00()<>\[\]{}/%]*)"
    rb"|(?P<dictopen><<)|(?P<dictclose>>>)"
    rb"|(?P<hex><[0-9A-Fa-f \t\r\n\f\x00]*>)"
    rb"|(?P<arropen>\[)|(?P<arrclose>\])"
    rb"|(?P<stropen>\()"
    rb"|(?P<brace>[{}])"
    rb"|(?P<word>[^ \t\r\n\f\x00()<>\[\]{}/%]+)")
_ESCAPES = {ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t", ord("b"): b"\b", ord("f"): b"\f",
            ord("("): b"(", ord(")"): b")", ord("\\"): b"\\"}


class Name(str):
    """A PDF name operand, without its slash."""


class Operator(str):
    """A content stream operator."""


def _literal_string(data, pos):
    """Reads a literal string whose "(" is at pos; returns (bytes, end)."""
    out = bytearray()
    depth = 1
    i = pos + 1
    n = len(data)
    while i < n:
        c = data[i]
        if c == 0x5C:  # backslash
            i += 1
            if i >= n:
                break
            e = data[i]
            if e in _ESCAPES:
                out += _ESCAPES[e]
                i += 1
            elif 0x30 <= e <= 0x37:
                j = i
                while j < n and j < i + 3 and 0x30 <= data[j] <= 0x37:
                    j += 1
                out.append(int(data[i:j], 8) & 0xFF)
                i = j
            elif e == 0x0D:
                i += 2 if i + 1 < n and data[i + 1] == 0x0A else 1
            elif e == 0x0A:
                i += 1
            else:
                out.append(e)
                i += 1
            continue
        if c == 0x28:
            depth += 1
        elif c == 0x29:
            depth -= 1
            if depth == 0:
                return bytes(out), i + 1
        out.append(c)
        i += 1
    return bytes(out), n


def _inline_image_end(data, pos):
    """The end of an inline image whose data starts after the "ID" at pos."""
    start = pos + 1 if pos < len(data) and data[pos] in _WHITESPACE else pos
    i = start
    while True:
        i = data.find(b"EI", i)
        if i < 0:
            return len(data)
        before = data[i - 1] if i > start else 0x20
        after = data[i + 2] if i + 2 < len(data) else 0x20
        if before in _WHITESPACE and after in _WHITESPACE:
            return i + 2
        i += 2


_FAST_TOKEN = re.compile(
    rb"[ \t\r\n\f\x00]+|%[^\r\n]*|/[^ \t\r\n\f\x00()<>\[\]{}/%]*|<<|>>|<[0-9A-Fa-f \t\r\n\f\x00]*>"
    rb"|\((?:[^()\\]|\\.|\((?:[^()\\]|\\.)*\))*\)|[\[\]{}]|[^ \t\r\n\f\x00()<>\[\]{}/%]+|.", re.S)
_INLINE_IMAGE = re.compile(rb"(?<![^ \t\r\n\f\x00])BI(?![^ \t\r\n\f\x00])")
_NUMBER_START = frozenset(b"+-.0123456789")
_SPACE_START = frozenset(b" \t\r\n\f\x00%")


def operations(data):
    """Yields (operands, operator, start, end) for every operation of a stream.

    Streams without inline images and without deeply nested parentheses in
    their strings are split by one regular expression; the others are read
    token by token."""
    if _INLINE_IMAGE.search(data):
        yield from _operations_slow(data)
        return
    tokens = _FAST_TOKEN.findall(data)
    stack = [[]]
    start = None
    offset = 0
    for token in tokens:
        first = token[0]
        length = len(token)
        if first in _SPACE_START:
            offset += length
            continue
        if start is None:
            start = offset
        offset += length
        if first in _NUMBER_START:
            try:
                stack[-1].append(float(token))
                continue
            except ValueError:
                pass
        if first == 0x2F:  # /
            stack[-1].append(Name(_decode_name(token[1:])))
        elif first == 0x28:  # (
            if length == 1:
                yield from _operations_slow(data)
                return
            # Without a backslash the string is its bytes between the outer
            # parentheses (balanced ones inside belong to it).
            stack[-1].append(token[1:-1] if 0x5C not in token else _literal_string(token, 0)[0])
        elif first == 0x3C:  # <
            if token == b"<<":
                stack.append([])
            else:
                digits = re.sub(rb"[^0-9A-Fa-f]", b"", token[1:-1])
                if len(digits) % 2:
                    digits += b"0"
                stack[-1].append(bytes.fromhex(digits.decode("ascii")))
        elif first == 0x3E:  # >
            if token == b">>" and len(stack) > 1:
                items = stack.pop()
                stack[-1].append(dict(zip(items[0::2], items[1::2])))
        elif first == 0x5B:  # [
            stack.append([])
        elif first == 0x5D:  # ]
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(items)
        elif first == 0x7B or first == 0x7D or first == 0x29:
            pass
        elif token == b"true" or token == b"false":
            stack[-1].append(token == b"true")
        elif token == b"null":
            stack[-1].append(None)
        else:
            yield stack[0], Operator(token.decode("latin-1")), start, offset
            stack = [[]]
            start = None


def _operations_slow(data):
    """Yields (operands, operator, start, end) for every operation of a stream.

    start and end are byte offsets covering the operands and the operator, so
    an operation can be replaced in place. Inline images come out as one
    operation "BI" whose operands are empty.
    """
    stack = [[]]
    start = None
    pos = 0
    n = len(data)
    match = _TOKEN.match
    while pos < n:
        m = match(data, pos)
        if m is None:
            # A stray delimiter (")" or ">") is skipped like a broken token.
            pos += 1
            continue
        kind = m.lastgroup
        end = m.end()
        if kind == "ws" or kind == "comment":
            pos = end
            continue
        if start is None:
            start = pos
        if kind == "number":
            text = m.group()
            stack[-1].append(float(text) if b"." in text else int(text))
        elif kind == "name":
            stack[-1].append(Name(_decode_name(m.group()[1:])))
        elif kind == "hex":
            digits = re.sub(rb"[^0-9A-Fa-f]", b"", m.group()[1:-1])
            if len(digits) % 2:
                digits += b"0"
            stack[-1].append(bytes.fromhex(digits.decode("ascii")))
        elif kind == "stropen":
            value, end = _literal_string(data, pos)
            stack[-1].append(value)
        elif kind == "arropen" or kind == "dictopen":
            stack.append([])
        elif kind == "arrclose":
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(items)
        elif kind == "dictclose":
            if len(stack) > 1:
                items = stack.pop()
                stack[-1].append(dict(zip(items[0::2], items[1::2])))
        elif kind == "brace":
            pass
        else:
            word = m.group()
            if word in (b"true", b"false"):
                stack[-1].append(word == b"true")
            elif word == b"null":
                stack[-1].append(None)
            else:
                if word == b"BI":
                    id_at = data.find(b"ID", end)
                    while id_at >= 0 and not (
                            data[id_at - 1] in _WHITESPACE
                            and (id_at + 2 >= n or data[id_at + 2] in _WHITESPACE)):
                        id_at = data.find(b"ID", id_at + 2)
                    end = n if id_at < 0 else _inline_image_end(data, id_at + 2)
                stack = [[]] if len(stack) > 1 else stack
                yield stack[0], Operator(word.decode("latin-1")), start, end
                stack = [[]]
                start = None
        pos = end


def _decode_name(raw):
    if b"#" in raw:
        raw = re.sub(rb"#([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), raw)
    return raw.decode("latin-1")


# ---------------------------------------------------------------------------
# Matrices are (a, b, c, d, e, f) tuples as in PDF.

IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)


def multiply(m, n):
    """m then n (row vectors, as PDF concatenates)."""
    return (m[0] * n[0] + m[1] * n[2], m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2], m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5])


def apply(m, x, y):
    return x * m[0] + y * m[2] + m[4], x * m[1] + y * m[3] + m[5]


def invert(m):
    det = m[0] * m[3] - m[1] * m[2]
    if abs(det) < 1e-12:
        return IDENTITY
    a, b, c, d = m[3] / det, -m[1] / det, -m[2] / det, m[0] / det
    return (a, b, c, d, -(m[4] * a + m[5] * c), -(m[4] * b + m[5] * d))


def _numbers(values, count):
    if len(values) < count:
        return None
    out = []
    for value in values[-count:]:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None
        out.append(float(value))
    return out


# ---------------------------------------------------------------------------
# Fonts: how a show string splits into codes and how far each code advances.

# Code to glyph name for the simple encodings; only what the widths of the
# standard fonts need (their metrics come from MuPDF by Unicode).
_WIN_ANSI_HIGH = {
    0x80: 0x20AC, 0x82: 0x201A, 0x83: 0x0192, 0x84: 0x201E, 0x85: 0x2026, 0x86: 0x2020,
    0x87: 0x2021, 0x88: 0x02C6, 0x89: 0x2030, 0x8A: 0x0160, 0x8B: 0x2039, 0x8C: 0x0152,
    0x8E: 0x017D, 0x91: 0x2018, 0x92: 0x2019, 0x93: 0x201C, 0x94: 0x201D, 0x95: 0x2022,
    0x96: 0x2013, 0x97: 0x2014, 0x98: 0x02DC, 0x99: 0x2122, 0x9A: 0x0161, 0x9B: 0x203A,
    0x9C: 0x0153, 0x9E: 0x017E, 0x9F: 0x0178}
_STANDARD_FONTS = {
    "Helvetica": "helv", "Helvetica-Bold": "hebo", "Helvetica-Oblique": "heit",
    "Helvetica-BoldOblique": "hebi", "Times-Roman": "tiro", "Times-Bold": "tibo",
    "Times-Italic": "tiit", "Times-BoldItalic": "tibi", "Courier": "cour",
    "Courier-Bold": "cobo", "Courier-Oblique": "coit", "Courier-BoldOblique": "cobi",
    "Symbol": "symb", "ZapfDingbats": "zadb", "Arial": "helv", "Arial,Bold": "hebo",
    "TimesNewRoman": "tiro", "CourierNew": "cour"}


class FontMetrics:
    """What the removal needs of one font resource."""

    def __init__(self):
        self.two_byte = False
        self.codespace = None  # [(length, low, high)] for CMaps read from the file
        self.code_to_cid = None
        self.widths = {}
        self.default_width = 0.0
        self.vertical = False
        self.vertical_widths = {}
        self.default_vertical = -1.0
        self.matrix_scale = 0.001  # glyph space to text space (Type3 differ)
        # Height of the middle of a glyph's body above the baseline, in text
        # space units of a size of 1: a third of an em for ordinary fonts,
        # read from the glyphs' own boxes for a Type 3 font.
        self.middle = 0.3

    def codes(self, data):
        """Splits a show string into (code, byte length) pairs."""
        if self.codespace:
            out = []
            i = 0
            n = len(data)
            while i < n:
                taken = None
                for length, low, high in self.codespace:
                    if i + length <= n:
                        value = int.from_bytes(data[i:i + length], "big")
                        if low <= value <= high:
                            taken = (value, length)
                            break
                if taken is None:
                    length = self.codespace[0][0]
                    taken = (int.from_bytes(data[i:i + length], "big"), min(length, n - i))
                out.append(taken)
                i += taken[1]
            return out
        if self.two_byte:
            if len(data) % 2:
                data = data + b"\x00"
            return [((data[i] << 8) | data[i + 1], 2) for i in range(0, len(data), 2)]
        return [(b, 1) for b in data]

    def byte_widths(self):
        """For a font of one-byte codes, the advance of each byte value in
        text space units (1/size), built once; None for other fonts."""
        table = getattr(self, "_byte_widths", False)
        if table is False:
            table = None
            if not self.codespace and not self.two_byte:
                table = [self.width(code) for code in range(256)]
            self._byte_widths = table
        return table

    def width(self, code):
        """Horizontal advance of a code in text space units (1/size)."""
        cid = self.code_to_cid.get(code, code) if self.code_to_cid is not None else code
        return self.widths.get(cid, self.default_width) * self.matrix_scale

    def vertical_advance(self, code):
        cid = self.code_to_cid.get(code, code) if self.code_to_cid is not None else code
        return self.vertical_widths.get(cid, self.default_vertical) * 0.001


class ObjectReader:
    """Reads PDF objects of a PyMuPDF document as Python values."""

    _REF = re.compile(rb"(\d+)\s+(\d+)\s+R")

    def __init__(self, doc):
        self.doc = doc
        self._cache = {}

    def parse(self, text):
        if isinstance(text, str):
            text = text.encode("latin-1", "replace")
        # References become ("ref", xref) tuples before the generic reader sees them.
        text = self._REF.sub(lambda m: b" /__ref__%s " % m.group(1), text)
        values = []
        for operands, _, _, _ in operations(text + b" __end__"):
            values = operands
        return _unrefs(values[0]) if values else None

    def object(self, xref):
        cached = self._cache.get(xref)
        if cached is None:
            try:
                cached = self.parse(self.doc.xref_object(xref, compressed=True))
            except Exception:  # a broken object reads as null
                cached = None
            self._cache[xref] = cached
        return cached

    def resolve(self, value, depth=0):
        while isinstance(value, tuple) and len(value) == 2 and value[0] == "ref" and depth < 32:
            value = self.object(value[1])
            depth += 1
        return value

    def get(self, dictionary, key):
        if not isinstance(dictionary, dict):
            return None
        return self.resolve(dictionary.get(key))

    def stream(self, xref):
        try:
            return self.doc.xref_stream(xref) or b""
        except Exception:  # an undecodable stream reads as empty
            return b""


def _unrefs(value):
    if isinstance(value, Name) and value.startswith("__ref__"):
        return ("ref", int(value[7:]))
    if isinstance(value, list):
        return [_unrefs(v) for v in value]
    if isinstance(value, dict):
        return {_unrefs(k) if not isinstance(k, Name) else k: _unrefs(v) for k, v in value.items()}
    return value


def _ref_xref(value):
    if isinstance(value, tuple) and len(value) == 2 and value[0] == "ref":
        return value[1]
    return None


def _parse_w_array(reader, array, out, vertical=False):
    array = reader.resolve(array)
    if not isinstance(array, list):
        return
    i = 0
    n = len(array)
    while i < n:
        first = reader.resolve(array[i])
        nxt = reader.resolve(array[i + 1]) if i + 1 < n else None
        if not isinstance(first, (int, float)):
            i += 1
            continue
        first = int(first)
        if isinstance(nxt, list):
            step = 3 if vertical else 1
            values = [reader.resolve(v) for v in nxt]
            for k in range(0, len(values) - step + 1, step):
                if isinstance(values[k], (int, float)):
                    out[first + k // step] = float(values[k])
            i += 2
        elif i + 2 < n:
            last = reader.resolve(array[i + 1])
            width = reader.resolve(array[i + 2])
            if isinstance(last, (int, float)) and isinstance(width, (int, float)):
                for cid in range(first, min(int(last), first + 65536) + 1):
                    out[cid] = float(width)
            i += 3 + (2 if vertical else 0)
        else:
            break


def _parse_embedded_cmap(data, metrics):
    spaces = []
    for block in re.findall(rb"begincodespacerange(.*?)endcodespacerange", data, re.S):
        for low, high in re.findall(rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>", block):
            spaces.append((len(low) // 2, int(low, 16), int(high, 16)))
    mapping = {}
    for block in re.findall(rb"begincidrange(.*?)endcidrange", data, re.S):
        for low, high, cid in re.findall(rb"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]+)>\s*(\d+)", block):
            low, high, cid = int(low, 16), int(high, 16), int(cid)
            for k in range(low, min(high, low + 65536) + 1):
                mapping[k] = cid + k - low
    for block in re.findall(rb"begincidchar(.*?)endcidchar", data, re.S):
        for code, cid in re.findall(rb"<([0-9A-Fa-f]+)>\s*(\d+)", block):
            mapping[int(code, 16)] = int(cid)
    if spaces:
        spaces.sort(key=lambda s: s[0])
        metrics.codespace = spaces
    metrics.code_to_cid = mapping
    return bool(spaces)


def _simple_unicode(code, encoding_name, differences):
    glyph = differences.get(code)
    if glyph is not None:
        try:
            import fitz
            return fitz.glyph_name_to_unicode(glyph)
        except Exception:  # an unknown glyph name has no metric
            return None
    if encoding_name == "WinAnsiEncoding" or encoding_name is None:
        return _WIN_ANSI_HIGH.get(code, code)
    return code


_D1 = re.compile(rb"(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+(-?[\d.]+)\s+d1\b")


def _type3_middle(reader, font, matrix):
    """Where the bodies of a Type 3 font's glyphs sit above the baseline, in
    text space for a size of 1. A Type 3 font's matrix says nothing of its
    em (pdfTeX's bitmap fonts draw in pixels, a thousand of them several
    ems), so the middle is read from the glyph boxes each glyph procedure
    declares (its d1), the font's box standing in for those that declare
    none, and a third of the size when neither says anything."""
    middles = []
    procs = reader.get(font, "CharProcs")
    if isinstance(procs, dict):
        for value in list(procs.values())[:256]:
            xref = _ref_xref(value)
            if xref is None:
                continue
            found = _D1.search(reader.stream(xref)[:256])
            if found:
                lly, ury = float(found.group(4)), float(found.group(6))
                if ury > lly:
                    middles.append((lly + ury) / 2.0)
    if not middles:
        box = reader.get(font, "FontBBox")
        if isinstance(box, list) and len(box) == 4:
            lly, ury = float(reader.resolve(box[1]) or 0), float(reader.resolve(box[3]) or 0)
            if ury > lly:
                middles.append((lly + ury) / 2.0)
    if not middles:
        return 0.3
    middles.sort()
    return middles[len(middles) // 2] * matrix[3]


def load_font_metrics(reader, font_value):
    """FontMetrics of a font resource (a reference or a dictionary)."""
    font = reader.resolve(font_value)
    metrics = FontMetrics()
    if not isinstance(font, dict):
        metrics.default_width = 500.0
        return metrics
    subtype = reader.get(font, "Subtype")
    if subtype == "Type0":
        encoding = reader.resolve(font.get("Encoding"))
        if isinstance(encoding, Name):
            metrics.two_byte = True
            metrics.vertical = encoding.endswith("-V")
            if encoding not in ("Identity-H", "Identity-V") and "UCS2" not in encoding \
                    and "UTF16" not in encoding:
                # A predefined CMap of mixed code lengths: its metrics are not
                # known here; the caller treats the font as uncertain.
                metrics.uncertain = True
        else:
            xref = _ref_xref(font.get("Encoding"))
            if xref is not None:
                data = reader.stream(xref)
                metrics.two_byte = True
                _parse_embedded_cmap(data, metrics)
                metrics.vertical = b"/WMode 1" in data
        descendants = reader.get(font, "DescendantFonts")
        descendant = reader.resolve(descendants[0]) if isinstance(descendants, list) and descendants else None
        if isinstance(descendant, dict):
            dw = reader.get(descendant, "DW")
            metrics.default_width = float(dw) if isinstance(dw, (int, float)) else 1000.0
            _parse_w_array(reader, descendant.get("W"), metrics.widths)
            if metrics.vertical:
                dw2 = reader.get(descendant, "DW2")
                if isinstance(dw2, list) and len(dw2) == 2:
                    metrics.default_vertical = float(reader.resolve(dw2[1]) or -1000.0)
                else:
                    metrics.default_vertical = -1000.0
                _parse_w_array(reader, descendant.get("W2"), metrics.vertical_widths, vertical=True)
        else:
            metrics.default_width = 1000.0
        return metrics

    widths = reader.get(font, "Widths")
    first = reader.get(font, "FirstChar")
    descriptor = reader.get(font, "FontDescriptor")
    missing = reader.get(descriptor, "MissingWidth") if isinstance(descriptor, dict) else None
    metrics.default_width = float(missing) if isinstance(missing, (int, float)) else 0.0
    if subtype == "Type3":
        matrix = reader.get(font, "FontMatrix")
        if isinstance(matrix, list) and len(matrix) == 6:
            matrix = [float(reader.resolve(v) or 0) for v in matrix]
            metrics.matrix_scale = matrix[0] or 0.001
            metrics.middle = _type3_middle(reader, font, matrix)
    if isinstance(widths, list) and isinstance(first, (int, float)):
        for k, value in enumerate(widths):
            value = reader.resolve(value)
            if isinstance(value, (int, float)):
                metrics.widths[int(first) + k] = float(value)
        return metrics
    # A standard font without widths: its metrics come from MuPDF's own copy.
    base = str(reader.get(font, "BaseFont") or "")
    base = base.split("+", 1)[-1]
    builtin = _STANDARD_FONTS.get(base) or _STANDARD_FONTS.get(base.replace(" ", ""))
    if builtin is None:
        builtin = "cour" if "Courier" in base else "tiro" if "Times" in base else "helv"
    try:
        import fitz
        face = fitz.Font(builtin)
    except Exception:  # without MuPDF's fonts, a flat width
        metrics.default_width = 500.0
        return metrics
    encoding = reader.resolve(font.get("Encoding"))
    differences = {}
    encoding_name = encoding if isinstance(encoding, Name) else None
    if isinstance(encoding, dict):
        base_encoding = reader.get(encoding, "BaseEncoding")
        encoding_name = base_encoding if isinstance(base_encoding, Name) else None
        code = 0
        for item in reader.resolve(encoding.get("Differences")) or []:
            item = reader.resolve(item)
            if isinstance(item, (int, float)):
                code = int(item)
            elif isinstance(item, Name):
                differences[code] = str(item)
                code += 1
    symbolic = builtin in ("symb", "zadb")
    for code in range(256):
        if symbolic and code not in differences:
            unicode = code
        else:
            unicode = _simple_unicode(code, encoding_name, differences)
        if unicode is None:
            continue
        try:
            metrics.widths[code] = face.glyph_advance(unicode) * 1000.0
        except Exception:  # a code the font cannot place keeps the default
            pass
    if not metrics.default_width:
        metrics.default_width = 500.0
    return metrics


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

    def __init__(self, reader, display_matrix, target, font_metrics, note=None):
        self.reader = reader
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
        for operands, op, start, end in operations(data):
            if op not in _FOLLOWED:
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
