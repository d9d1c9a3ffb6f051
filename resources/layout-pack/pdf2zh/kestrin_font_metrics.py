"""Fonts as a content stream uses them: how a show string splits into codes,
how far each code advances, and the reader of a document's objects that
resolves them."""

import re

from pdf2zh.kestrin_pdf_syntax import Name, operations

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
