"""The faces the engine sets translations in, and how they go into a PDF.

A face is read once per process: its bytes, a HarfBuzz face for glyph
lookups, advances and subsetting, and the character-to-glyph and advance
tables filled as characters are first met. Text is written with glyph ids as
CIDs (Identity-H), so a page's font is a subset whose glyphs keep the ids of
the whole face: a CID-keyed CFF subset keeps every glyph's CID in its charset,
and a TrueType subset keeps its glyph ids. Pages written from the same face
therefore agree on every CID, and the assembled document can share one subset
of the face across all its pages.

Subsetting uses HarfBuzz's subsetter (libharfbuzz-subset) through ctypes; a
machine without it falls back to fontTools, which gives the same kind of
subset far more slowly.
"""

import ctypes
import ctypes.util
import hashlib
import io
import threading

# The key under which a page's font descriptor names the face it was cut
# from (the SHA-256 of the face file). The assembly of a whole document uses it
# to replace every page's subset of one face by a single shared subset.
FACE_DIGEST_KEY = "KestrinFaceDigest"

_TAG_CFF = int.from_bytes(b"CFF ", "big")
_DROPPED_TABLES = [b"GSUB", b"GPOS", b"GDEF", b"BASE", b"JSTF", b"MATH", b"VORG", b"vmtx", b"vhea",
                   b"DSIG", b"name", b"post", b"cmap", b"kern", b"morx", b"STAT", b"meta", b"COLR",
                   b"CPAL", b"SVG ", b"sbix", b"CBDT", b"CBLC", b"EBDT", b"EBLC", b"fvar", b"gvar",
                   b"avar", b"HVAR", b"MVAR", b"cvar", b"hdmx", b"LTSH", b"VDMX", b"PCLT"]


class _HarfBuzz:
    """The few HarfBuzz calls the engine makes."""

    def __init__(self):
        vp = ctypes.c_void_p
        hb = ctypes.CDLL(ctypes.util.find_library("harfbuzz") or "libharfbuzz.so.0")
        sub = ctypes.CDLL(ctypes.util.find_library("harfbuzz-subset") or "libharfbuzz-subset.so.0")
        self.hb, self.sub = hb, sub
        hb.hb_blob_create.restype = vp
        hb.hb_blob_create.argtypes = [ctypes.c_char_p, ctypes.c_uint, ctypes.c_int, vp, vp]
        hb.hb_blob_destroy.argtypes = [vp]
        hb.hb_face_create.restype = vp
        hb.hb_face_create.argtypes = [vp, ctypes.c_uint]
        hb.hb_face_destroy.argtypes = [vp]
        hb.hb_face_get_upem.restype = ctypes.c_uint
        hb.hb_face_get_upem.argtypes = [vp]
        hb.hb_face_reference_blob.restype = vp
        hb.hb_face_reference_blob.argtypes = [vp]
        hb.hb_face_reference_table.restype = vp
        hb.hb_face_reference_table.argtypes = [vp, ctypes.c_uint]
        hb.hb_blob_get_data.restype = ctypes.POINTER(ctypes.c_char)
        hb.hb_blob_get_data.argtypes = [vp, ctypes.POINTER(ctypes.c_uint)]
        hb.hb_font_create.restype = vp
        hb.hb_font_create.argtypes = [vp]
        hb.hb_font_get_nominal_glyph.restype = ctypes.c_int
        hb.hb_font_get_nominal_glyph.argtypes = [vp, ctypes.c_uint, ctypes.POINTER(ctypes.c_uint)]
        hb.hb_font_get_glyph_h_advance.restype = ctypes.c_int
        hb.hb_font_get_glyph_h_advance.argtypes = [vp, ctypes.c_uint]
        hb.hb_set_add.argtypes = [vp, ctypes.c_uint]
        hb.hb_set_clear.argtypes = [vp]
        sub.hb_subset_input_create_or_fail.restype = vp
        sub.hb_subset_input_destroy.argtypes = [vp]
        sub.hb_subset_input_glyph_set.restype = vp
        sub.hb_subset_input_glyph_set.argtypes = [vp]
        sub.hb_subset_input_set.restype = vp
        sub.hb_subset_input_set.argtypes = [vp, ctypes.c_int]
        sub.hb_subset_input_set_flags.argtypes = [vp, ctypes.c_uint]
        sub.hb_subset_or_fail.restype = vp
        sub.hb_subset_or_fail.argtypes = [vp, vp]

    def blob_bytes(self, blob):
        length = ctypes.c_uint()
        pointer = self.hb.hb_blob_get_data(blob, ctypes.byref(length))
        data = ctypes.string_at(pointer, length.value) if length.value else b""
        self.hb.hb_blob_destroy(blob)
        return data


_hb = None
_hb_lock = threading.Lock()


def harfbuzz():
    """The HarfBuzz binding, or None where the libraries are missing."""
    global _hb
    with _hb_lock:
        if _hb is None:
            try:
                _hb = _HarfBuzz()
            except (OSError, AttributeError):
                _hb = False
        return _hb or None


class Face:
    """One bundled font file, read once."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as handle:
            self.data = handle.read()
        self.digest = hashlib.sha256(self.data).hexdigest()
        self._glyphs = {}
        self._advances = {}
        self._char_widths = {}
        self._lock = threading.Lock()
        self.hb = harfbuzz()
        if self.hb is not None:
            hb = self.hb.hb
            self._blob = hb.hb_blob_create(self.data, len(self.data), 1, None, None)
            self._face = hb.hb_face_create(self._blob, 0)
            self._font = hb.hb_font_create(self._face)
            self.upem = hb.hb_face_get_upem(self._face) or 1000
            self.is_cff = self._has_table(b"CFF ")
        else:
            from fontTools.ttLib import TTFont
            self._tt = TTFont(io.BytesIO(self.data), lazy=True)
            self.upem = self._tt["head"].unitsPerEm
            self.is_cff = "CFF " in self._tt
            self._cmap = self._tt.getBestCmap() or {}
            self._order = self._tt.getGlyphOrder()
            self._gid = {name: index for index, name in enumerate(self._order)}
            self._hmtx = self._tt["hmtx"].metrics
        self._read_metrics()

    def _has_table(self, tag):
        blob = self.hb.hb.hb_face_reference_table(self._face, int.from_bytes(tag, "big"))
        return bool(self.hb.blob_bytes(blob))

    def _read_metrics(self):
        from fontTools.ttLib import TTFont
        font = TTFont(io.BytesIO(self.data), lazy=True)
        head = font["head"]
        hhea = font["hhea"]
        scale = 1000.0 / self.upem
        self.bbox = [round(v * scale) for v in (head.xMin, head.yMin, head.xMax, head.yMax)]
        self.ascender = hhea.ascent * scale
        self.descender = hhea.descent * scale
        os2 = font["OS/2"] if "OS/2" in font else None
        self.cap_height = (getattr(os2, "sCapHeight", 0) or hhea.ascent * 0.7) * scale if os2 else 700
        self.italic_angle = float(font["post"].italicAngle) if "post" in font else 0.0
        name = font["name"].getDebugName(6) if "name" in font else None
        self.ps_name = "".join(c for c in (name or "Font") if c.isalnum() or c == "-") or "Font"
        self.bold = bool(getattr(os2, "usWeightClass", 400) >= 600) if os2 else False
        self.glyph_count = font["maxp"].numGlyphs

    def glyph(self, char):
        """The glyph id of a character, 0 where the face has none."""
        code = ord(char)
        gid = self._glyphs.get(code)
        if gid is None:
            if self.hb is not None:
                out = ctypes.c_uint()
                found = self.hb.hb.hb_font_get_nominal_glyph(self._font, code, ctypes.byref(out))
                gid = out.value if found else 0
            else:
                name = self._cmap.get(code)
                gid = self._gid.get(name, 0) if name else 0
            self._glyphs[code] = gid
        return gid

    def covers(self, char):
        return char in " \t\n\u00a0" or self.glyph(char) != 0

    def advance(self, gid):
        """The advance of a glyph in thousandths of an em."""
        width = self._advances.get(gid)
        if width is None:
            if self.hb is not None:
                units = self.hb.hb.hb_font_get_glyph_h_advance(self._font, gid)
            else:
                units = self._hmtx.get(self._order[gid], (0, 0))[0] if gid < len(self._order) else 0
            width = units * 1000.0 / self.upem
            self._advances[gid] = width
        return width

    def char_width(self, char):
        width = self._char_widths.get(char)
        if width is None:
            width = self.advance(self.glyph(char))
            self._char_widths[char] = width
        return width

    def text_width(self, text, size):
        """The width of `text` at `size` points, without kerning."""
        widths = self._char_widths
        total = 0.0
        for char in text:
            width = widths.get(char)
            if width is None:
                width = self.char_width(char)
            total += width
        return total * size / 1000.0

    def subset(self, gids):
        """The font program to embed for these glyph ids: the bare CFF table
        of a CFF face (its charset keeps the CIDs), or a TrueType font whose
        glyph ids are those of the face."""
        gids = sorted(set(gids) | {0})
        if self.hb is not None:
            with self._lock:
                return self._subset_hb(gids)
        return self._subset_fonttools(gids)

    def _subset_hb(self, gids):
        hb, sub = self.hb.hb, self.hb.sub
        request = sub.hb_subset_input_create_or_fail()
        if not request:
            return self._subset_fonttools(gids)
        try:
            glyphs = sub.hb_subset_input_glyph_set(request)
            hb.hb_set_clear(glyphs)
            for gid in gids:
                hb.hb_set_add(glyphs, gid)
            hb.hb_set_clear(sub.hb_subset_input_set(request, 1))  # no Unicode closure
            dropped = sub.hb_subset_input_set(request, 3)
            for tag in _DROPPED_TABLES:
                hb.hb_set_add(dropped, int.from_bytes(tag, "big"))
            # No hinting; subroutines inlined, which HarfBuzz does faster than it
            # subsets them, for a subset no larger.
            flags = 0x1 | 0x4
            if not self.is_cff:
                flags |= 0x2  # retain glyph ids
            sub.hb_subset_input_set_flags(request, flags)
            result = sub.hb_subset_or_fail(self._face, request)
            if not result:
                return self._subset_fonttools(gids)
            try:
                if self.is_cff:
                    return self.hb.blob_bytes(hb.hb_face_reference_table(result, _TAG_CFF))
                return self.hb.blob_bytes(hb.hb_face_reference_blob(result))
            finally:
                hb.hb_face_destroy(result)
        finally:
            sub.hb_subset_input_destroy(request)

    def _subset_fonttools(self, gids):
        from fontTools import subset as ft_subset
        from fontTools.ttLib import TTFont

        font = TTFont(io.BytesIO(self.data), lazy=True, recalcTimestamp=False)
        options = ft_subset.Options()
        options.layout_features = []
        options.notdef_outline = True
        options.hinting = False
        options.retain_gids = not self.is_cff
        options.drop_tables += [t.decode("latin-1").strip() for t in _DROPPED_TABLES]
        subsetter = ft_subset.Subsetter(options)
        subsetter.populate(gids=gids)
        subsetter.subset(font)
        out = io.BytesIO()
        if self.is_cff:
            font["CFF "].compile(font)
            font["CFF "].cff.compile(out, font, isCFF2=False)
            return out.getvalue()
        font.save(out)
        return out.getvalue()


# ---------------------------------------------------------------------------
# Writing a face into a PDF


def _subset_tag(gids):
    digest = hashlib.sha256(",".join(str(g) for g in sorted(gids)).encode("ascii")).digest()
    return "".join(chr(ord("A") + b % 26) for b in digest[:6])


def _widths_array(face, gids):
    """A /W array: runs of consecutive CIDs with their widths."""
    parts = []
    run_start = None
    run = []
    previous = None
    for gid in sorted(gids):
        width = int(round(face.advance(gid)))
        if previous is not None and gid == previous + 1:
            run.append(width)
        else:
            if run:
                parts.append("%d [%s]" % (run_start, " ".join(str(w) for w in run)))
            run_start = gid
            run = [width]
        previous = gid
    if run:
        parts.append("%d [%s]" % (run_start, " ".join(str(w) for w in run)))
    return "[" + " ".join(parts) + "]"


def _to_unicode_cmap(mapping):
    """A ToUnicode CMap from glyph id to text."""
    lines = ["/CIDInit /ProcSet findresource begin", "12 dict begin", "begincmap",
             "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
             "/CMapName /Adobe-Identity-UCS def", "/CMapType 2 def",
             "1 begincodespacerange", "<0000> <FFFF>", "endcodespacerange"]
    items = sorted(mapping.items())
    for start in range(0, len(items), 100):
        chunk = items[start:start + 100]
        lines.append("%d beginbfchar" % len(chunk))
        for gid, text in chunk:
            units = text.encode("utf-16-be").hex().upper()
            lines.append("<%04X> <%s>" % (gid, units))
        lines.append("endbfchar")
    lines += ["endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"]
    return "\n".join(lines).encode("ascii")


def embed_face(doc, face, used):
    """Writes a Type0 font of `face` holding the glyphs in `used` (glyph id
    to the text it stands for) into `doc`; returns the font's xref."""
    gids = set(used) | {0}
    program = face.subset(gids)
    tag = _subset_tag(gids)
    name = "%s+%s" % (tag, face.ps_name)

    def new_object(source):
        xref = doc.get_new_xref()
        doc.update_object(xref, source)
        return xref

    def new_stream(dictionary, data):
        xref = new_object(dictionary)
        doc.update_stream(xref, data, new=True, compress=True)
        return xref

    if face.is_cff:
        program_xref = new_stream("<< /Subtype /CIDFontType0C >>", program)
        file_key = "FontFile3"
        cid_subtype = "CIDFontType0"
    else:
        program_xref = new_stream("<< /Length1 %d >>" % len(program), program)
        file_key = "FontFile2"
        cid_subtype = "CIDFontType2"
    flags = 4 | (0x40000 if face.bold else 0)
    descriptor = new_object(
        "<< /Type /FontDescriptor /FontName /%s /Flags %d /FontBBox [%s] /ItalicAngle %g "
        "/Ascent %d /Descent %d /CapHeight %d /StemV %d /%s %d 0 R /%s (%s) >>"
        % (name, flags, " ".join(str(v) for v in face.bbox), face.italic_angle,
           round(face.ascender), round(face.descender), round(face.cap_height),
           120 if face.bold else 80, file_key, program_xref, FACE_DIGEST_KEY, face.digest))
    cid_to_gid = " /CIDToGIDMap /Identity" if not face.is_cff else ""
    descendant = new_object(
        "<< /Type /Font /Subtype /%s /BaseFont /%s /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) /Supplement 0 >> /FontDescriptor %d 0 R /DW 1000 /W %s%s >>"
        % (cid_subtype, name, descriptor, _widths_array(face, gids), cid_to_gid))
    to_unicode = new_stream("<< >>", _to_unicode_cmap({g: t for g, t in used.items() if g}))
    return new_object(
        "<< /Type /Font /Subtype /Type0 /BaseFont /%s /Encoding /Identity-H "
        "/DescendantFonts [%d 0 R] /ToUnicode %d 0 R >>" % (name, descendant, to_unicode))
