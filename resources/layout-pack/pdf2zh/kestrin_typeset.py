"""Setting a translation into lines.

The bundled faces and the chain of faces each character is set in, line
breaking by the rules of the script (Latin words are never broken, Chinese
lines never start with a closing mark), and the size at which a translation
fits its unit's box.
"""

import os
import re
import threading

from pdf2zh import kestrin_fonts
from pdf2zh.kestrin_page import _is_cjk
from pdf2zh.kestrin_model_text import _PLACEHOLDER


FONT_FILES = {
    "cjk-regular": "SourceHanSansCN-Regular.ttf",
    "cjk-bold": "SourceHanSansCN-Bold.ttf",
    "latin": "GoNotoKurrent-Regular.ttf",
}
# Faces the engine uses when the pack has them: the Latin face's bold and
# italic styles, and the faces that hold mathematical and other symbols the
# text faces lack.
OPTIONAL_FONT_FILES = {
    "latin-bold": "NotoSans-Bold.ttf",
    "latin-italic": "NotoSans-Italic.ttf",
    "latin-bolditalic": "NotoSans-BoldItalic.ttf",
    "math": "NotoSansMath-Regular.ttf",
    "symbols": "NotoSansSymbols2-Regular.ttf",
    "mono": "NotoSansMono-Regular.ttf",
}


# ---------------------------------------------------------------------------
# Fonts


def fonts_dir():
    base = os.environ.get("KESTRIN_BABELDOC_CACHE_DIR", "").strip()
    if base:
        candidate = os.path.join(base, "fonts")
        if os.path.isdir(candidate):
            return candidate
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        "assets", "babeldoc", "fonts")


_font_lock = threading.Lock()
_font_faces = {}


def _face(role):
    """The face of a role, or None for an optional face the pack lacks."""
    with _font_lock:
        if role in _font_faces:
            return _font_faces[role]
        name = FONT_FILES.get(role) or OPTIONAL_FONT_FILES[role]
        path = os.path.join(fonts_dir(), name)
        if role in OPTIONAL_FONT_FILES and not os.path.isfile(path):
            face = None
        else:
            face = kestrin_fonts.Face(path)
        _font_faces[role] = face
        return face


def check_bundled_fonts(options):
    """Finds the fonts the pack carries: every font the engine needs is
    bundled, so a missing one fails the prepare here."""
    paths = {}
    for role, name in FONT_FILES.items():
        path = os.path.join(fonts_dir(), name)
        if not os.path.isfile(path):
            raise FileNotFoundError("bundled font missing: %s" % path)
        paths[role] = path
    return paths


# ---------------------------------------------------------------------------
# Lines

# No line starts with a closing mark and none ends with an opening one.
_CLOSING = set("，。、；：？！）」』】》〉〕］｝”’…‥—～·%‰℃,.;:?!)]}»")
_OPENING = set("（「『【《〈〔［｛“‘([{«")
# The pieces of a paragraph before closing and opening marks are held to
# their neighbours: spaces at its start; a CJK character; a run of other
# characters up to a hyphen between two letters (after it) or to a space or
# a CJK character; each with the spaces after it.
_CJK_CLASS = "\u3000-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef\U00020000-\U0002fa1f"
_BREAK_PIECE = re.compile(
    r"^\s+|[%(cjk)s]\s*|[^\s%(cjk)s]+?(?:(?<=[^\W\d_%(cjk)s]-)(?=[^\W\d_])|(?![^\s%(cjk)s]))\s*"
    % {"cjk": _CJK_CLASS})


def _break_pieces(paragraph):
    """Pieces between which a line may break: each CJK character, each Latin
    word (split after a hyphen inside the word, never elsewhere, so numbers
    and words stay whole), each with the spaces after it; closing marks are
    held to the piece before them and opening marks to the piece after, with
    or without a space between ("“Provides” 、", "{ }"), so a break never
    puts a closing mark at a line's start or an opening mark at its end."""
    out = []
    carry = ""
    for piece in _BREAK_PIECE.findall(paragraph):
        if carry:
            piece, carry = carry + piece, ""
        first = piece[0]
        if first in _CLOSING and out and out[-1].strip():
            out[-1] += piece
        elif first in _OPENING and all(c in _OPENING for c in piece.rstrip()):
            carry = piece
        else:
            out.append(piece)
    if carry:
        if out and out[-1].strip():
            out[-1] += carry
        else:
            out.append(carry)
    return out


class FaceChain:
    """The faces a translation is set in: the first face that has a
    character draws it. A Latin-script target starts with the Latin face of
    the unit's style and falls back to the mathematical and symbol faces
    before the CJK face, so one symbol never switches a paragraph's face; a
    CJK target starts with the CJK face."""

    def __init__(self, roles):
        self.roles = [role for role in roles if _face(role) is not None]
        self.faces = [_face(role) for role in self.roles]
        self.primary = self.faces[0]
        self._which = {}
        self._widths = {}

    def index_of(self, char):
        found = self._which.get(char)
        if found is None:
            found = 0
            if not char.isspace():
                for index, face in enumerate(self.faces):
                    if face.glyph(char):
                        found = index
                        break
            self._which[char] = found
        return found

    def char_width(self, char):
        width = self._widths.get(char)
        if width is None:
            width = self.faces[self.index_of(char)].char_width(char)
            self._widths[char] = width
        return width

    def text_width(self, text, size):
        width = self.char_width
        return sum(width(c) for c in text) * size / 1000.0

    def runs(self, text):
        """(role, face, piece) runs of one line."""
        out = []
        for char in text:
            index = self.index_of(char)
            if out and out[-1][0] == index:
                out[-1][1].append(char)
            else:
                out.append((index, [char]))
        return [(self.roles[i], self.faces[i], "".join(chars)) for i, chars in out]

    def missing(self, text):
        """Characters no face of the chain has."""
        return [c for c in text if not c.isspace() and not self.faces[self.index_of(c)].glyph(c)]


_CHAINS = {}


def _chain_for(lang_out, bold, italic, mono=False):
    cjk_target = str(lang_out or "").lower().split("-")[0] in ("zh", "ja", "ko")
    if mono and _face("mono") is not None:
        roles = ("mono", "cjk-bold" if bold else "cjk-regular", "math", "symbols") if cjk_target \
            else ("mono", "latin", "math", "symbols", "cjk-regular")
    elif cjk_target:
        roles = ("cjk-bold" if bold else "cjk-regular", "latin", "math", "symbols")
    else:
        style = "latin-bolditalic" if bold and italic else "latin-bold" if bold else \
            "latin-italic" if italic else "latin"
        if _face(style) is None:
            style = "latin"
        roles = (style, "latin", "math", "symbols", "cjk-bold" if bold else "cjk-regular")
    chain = _CHAINS.get(roles)
    if chain is None:
        chain = FaceChain(roles)
        _CHAINS[roles] = chain
    return chain


class _Styled:
    """A translation ready to set: its characters, the style of each (its
    face chain, size ratio, baseline offset and colour) and the pieces no
    line may break inside (the characters of one formula placeholder).
    A formula set again from the page's own glyphs is one _SourcePiece: its
    first character carries the piece and its whole width, the others are
    marked True and take no room."""

    def __init__(self, text, styles, glue, sources=None):
        self.text = text
        self.styles = styles  # per character: (chain, ratio, rise, color or None)
        self.glue = glue      # per character: 0, or the placeholder it belongs to
        self.sources = sources if sources and any(sources) else None
        widths = []
        faces = []
        # Widths and faces are read from the chain's caches a run of one
        # style at a time (most translations are one run).
        start = 0
        count = len(text)
        while start < count:
            style = styles[start]
            stop = start + 1
            while stop < count and styles[stop] is style:
                stop += 1
            chain, ratio = style[0], style[1]
            segment = text[start:stop]
            run_widths = list(map(chain._widths.get, segment))
            if None in run_widths:
                run_widths = [chain.char_width(c) if w is None else w for c, w in zip(segment, run_widths)]
            widths.extend(run_widths if ratio == 1.0 else [w * ratio for w in run_widths])
            run_faces = list(map(chain._which.get, segment))
            if None in run_faces:
                run_faces = [chain.index_of(c) if f is None else f for c, f in zip(segment, run_faces)]
            faces.extend(run_faces)
            start = stop
        if self.sources:
            for index, source in enumerate(self.sources):
                if source is True:
                    widths[index] = 0.0
                elif source is not None:
                    widths[index] = source.width
        self._widths = widths
        self.faces = faces  # per character: the index of its face in its chain
        self._tokens = None

    def width(self, start, end):
        """Width at size 1 (thousandths of an em) of text[start:end]."""
        return sum(self._widths[start:end])

    def tokens(self):
        """Breakable pieces per paragraph as [start, end, width with the
        spaces after it, width without them, end without the spaces]."""
        if self._tokens is not None:
            return self._tokens
        out = []
        offset = 0
        text = self.text
        widths = self._widths
        # The characters of one formula piece are never broken apart.
        glue = self.glue if any(self.glue) else None
        for paragraph in text.split("\n"):
            merged = []
            at = offset
            for piece in _break_pieces(paragraph) if paragraph else ():
                end = at + len(piece)
                if glue is not None and merged and glue[at] and glue[at] == glue[at - 1]:
                    merged[-1][1] = end
                else:
                    merged.append([at, end])
                at = end
            for piece in merged:
                start, end = piece
                trimmed_end = start + len(text[start:end].rstrip())
                trimmed = sum(widths[start:trimmed_end])
                piece.extend((sum(widths[trimmed_end:end], trimmed), trimmed, trimmed_end))
            out.append(merged)
            offset += len(paragraph) + 1
        self._tokens = out
        return out


class _SourcePiece:
    """An inline formula set again from the glyphs the page drew it with:
    each glyph's font resource, code, offset from the piece's left end and
    from the line's baseline, size and horizontal scale, all in ems of the
    unit's source size; `width` in thousandths of that em."""

    __slots__ = ("glyphs", "width")

    def __init__(self, cut, baseline, source_size):
        left = min(g.x for g in cut)
        em = max(source_size, 1.0)
        self.width = (max(g.x + g.advance for g in cut) - left) / em * 1000.0
        self.glyphs = [(g.font, g.code, (g.x - left) / em, (g.y - baseline) / em, g.size / em, g.scale)
                       for g in cut]


def _styled(translated, slot, lang_out, cut=None):
    """The _Styled form of a translation: placeholders become their formula
    pieces (from `cut`, the page's own glyphs of each placeholder, where
    rendering found them), {sN}…{/sN} runs take their style; markers the
    translation lost or mangled are dropped and their text keeps the unit's
    style."""
    base_bold, base_italic = slot["bold"], slot.get("italic", False)
    styles_of = slot.get("styles", {})
    pieces_of = slot.get("pieces", {})
    formulas = slot.get("formulas", {})
    chars, styles, glue, sources = [], [], [], []
    stack = []
    glue_id = 0
    for token in re.split(r"(\{v\d+\}|\{/?s\d+\})", translated):
        if not token:
            continue
        if _PLACEHOLDER.fullmatch(token) and cut and cut.get(token) and token in formulas:
            glue_id += 1
            value = slot["placeholders"][token].strip() or "?"
            shared = (_chain_for(lang_out, base_bold, base_italic), 1.0, 0.0, None)
            chars.append(value)
            styles.extend([shared] * len(value))
            glue.extend([glue_id] * len(value))
            sources.append(_SourcePiece(cut[token], formulas[token]["baseline"], slot["size"]))
            sources.extend([True] * (len(value) - 1))
            continue
        if _PLACEHOLDER.fullmatch(token):
            glue_id += 1
            chain = _chain_for(lang_out, base_bold, base_italic)
            for value, ratio, rise in pieces_of.get(token) or [(slot["placeholders"][token], 1.0, 0.0)]:
                shared = (chain, min(max(ratio, 0.4), 1.6), max(min(rise, 1.0), -1.0), None)
                chars.append(value)
                styles.extend([shared] * len(value))
                glue.extend([glue_id] * len(value))
                sources.extend([None] * len(value))
            continue
        mark = re.fullmatch(r"\{(/?)(s\d+)\}", token)
        if mark:
            if not mark.group(1):
                if mark.group(2) in styles_of:
                    stack.append(mark.group(2))
            elif mark.group(2) in stack:
                while stack and stack.pop() != mark.group(2):
                    pass
            continue
        style = styles_of.get(stack[-1]) if stack else None
        if style is not None:
            chain = _chain_for(lang_out, style["bold"], style["italic"], style["mono"])
            color = style["color"]
        else:
            chain = _chain_for(lang_out, base_bold, base_italic)
            color = None
        shared = (chain, 1.0, 0.0, color)
        chars.append(token)
        styles.extend([shared] * len(token))
        glue.extend([0] * len(token))
        sources.extend([None] * len(token))
    return _Styled("".join(chars), styles, glue, sources)


def _may_cut_before(text, index):
    """Whether a piece too wide for a line may be cut between characters
    before text[index]: never before a space, a closing mark or a hyphen
    (they stay on the line of the character before them, even where that
    overfills it), nor where the line would end with an opening mark,
    spaces or not."""
    if text[index].isspace() or text[index] in _CLOSING or text[index] == "-":
        return False
    before = text[:index].rstrip()
    return bool(before) and before[-1] not in _OPENING


# A word or number of a script that spaces its words ("Version",
# "détaillées", "2.36.1", "l'unité"), with the punctuation around it and a
# sigil before it ("$PATH", "#include", "\\section"): never cut between its
# characters. Addresses, paths and CJK runs may be.
_WHOLE_WORD = re.compile(r"^[(\[«“‘\"'$#\\]*[^\W_]+(?:[-'’.,:][^\W_]+)*[)\]»”’\"'.,;:!?%]*$")


def _is_whole_word(piece):
    return bool(_WHOLE_WORD.match(piece)) and not any(_is_cjk(c) for c in piece)


def _wrap(styled, size, width, indent=0.0):
    """Greedy line breaking of a _Styled text at `size` into lines no wider
    than `width`, the first one `indent` points narrower (a paragraph's
    first-line indent), as (start, end) offsets; a piece wider than a line is
    cut between characters (never inside a word or a number of a script that
    spaces its words, nor inside a formula piece, see _may_cut_before for
    where else not): a word wider than the line overfills it, and _fit sets
    the text smaller or keeps the source."""
    lines = []
    limit = width * 1000.0 / size
    text = styled.text
    styled.overfull = False
    if "\n" not in text:
        # Most units are short: a text that fits on one line needs no breaking.
        total = getattr(styled, "_total", None)
        if total is None:
            first = len(text) - len(text.lstrip())
            last = len(text.rstrip())
            total = styled._total = (styled.width(first, last), first, last)
        if total[2] > total[1] and total[0] + indent * 1000.0 / size <= limit:
            return [(total[1], total[2])]
    for paragraph, pieces in enumerate(styled.tokens()):
        start = None
        end = None
        current = indent * 1000.0 / size if paragraph == 0 else 0.0
        for piece_start, piece_end, full, trimmed, trimmed_end in pieces:
            if start is not None and current + trimmed > limit and trimmed_end > piece_start:
                lines.append((start, end))
                start = None
                current = 0.0
            if start is None:
                # A line never starts with the spaces that ended the last one.
                if text[piece_start].isspace():
                    while piece_start < piece_end and text[piece_start].isspace():
                        piece_start += 1
                    if piece_start >= trimmed_end:
                        continue
                    full = styled.width(piece_start, piece_end)
                    trimmed = styled.width(piece_start, trimmed_end)
                # The line may already hold the paragraph's first-line indent.
                if current + trimmed > limit:
                    styled.overfull = True
                if (current + trimmed > limit and trimmed_end - piece_start > 1 and not styled.glue[piece_start]
                        and not _is_whole_word(text[piece_start:trimmed_end])):
                    cut_start = piece_start
                    run = current
                    for index in range(piece_start, trimmed_end):
                        char_width = styled.width(index, index + 1)
                        if index > cut_start and run + char_width > limit and _may_cut_before(text, index):
                            lines.append((cut_start, len(text[:index].rstrip())))
                            cut_start, run = index, 0.0
                        run += char_width
                    start, end, current = cut_start, trimmed_end, run
                    continue
                start = piece_start
            if trimmed_end > piece_start:
                end = trimmed_end
            current += full
        if start is not None and end is not None and end > start:
            lines.append((start, end))
    return lines


def _size_floor(source_size):
    """The smallest size a translation is set in: six tenths of the source's,
    and never below 4.5 points unless the source itself was smaller."""
    return min(max(0.6 * source_size, 4.5), source_size)


def _fit(styled, slot, room=None, shrink=True):
    """The largest size (at most the source's) at which the text fits, and
    its lines: lines are counted at the source's line spacing, the box may
    grow down to room["bottom"] and, for a one-line unit, right to
    room["right"]. (None, None) when not even the smallest size fits."""
    bottom = max(slot["bbox"][3], (room or {}).get("bottom", slot["bbox"][3]))
    width = max(_line_width_limit(slot, room) - slot["bbox"][0], 1.0) + 0.5
    source = max(slot["size"], 1.0)

    def attempt(size):
        lines = _wrap(styled, size, width, slot.get("indent", 0.0) * size / source)
        # The last line's baseline where rendering puts it, and the depth of
        # its descenders below it.
        last = _first_baseline(slot, size) + sum(_line_steps(styled, lines, size, slot["lineFactor"]))
        if last + 0.15 * size > bottom + 0.3:
            return None
        # Only a piece cut between characters can be wider than the line.
        if styled.overfull and max(styled.width(a, b) for a, b in lines) * size / 1000.0 > width + 0.5:
            return None
        return lines

    lines = attempt(source)
    if lines is not None:
        return source, lines
    if not shrink:
        return None, None
    low = _size_floor(source)
    best = attempt(low)
    if best is None:
        return None, None
    # The largest size that fits, to within two percent of the source's.
    high = source
    while high - low > 0.02 * source:
        middle = (low + high) / 2.0
        found = attempt(middle)
        if found is None:
            high = middle
        else:
            low, best = middle, found
    return low, best


def _line_steps(styled, lines, size, line_factor):
    """How far each line's baseline sits below the one before (0 for the
    first): the source's line spacing, or more where a formula set again
    from the page's own glyphs (a sum with its limits, a tall fraction)
    reaches further above or below its line than text does, so its glyphs
    stay clear of the lines beside it."""
    pitch = size * line_factor
    sources = styled.sources
    if not sources or len(lines) < 2:
        return [0.0] + [pitch] * (len(lines) - 1)
    # Above and below the baseline, in ems: text's own reach, and the
    # reach of each formula glyph (its baseline offset and size).
    extents = []
    for start, end in lines:
        rise, drop = 0.8, 0.2
        for source in sources[start:end]:
            if source is None or source is True:
                continue
            for _, _, _, dy, glyph_size, _ in source.glyphs:
                rise = max(rise, -dy + 0.75 * glyph_size)
                drop = max(drop, dy + 0.2 * glyph_size)
        extents.append((rise, drop))
    steps = [0.0]
    for (_, drop), (rise, _) in zip(extents, extents[1:]):
        steps.append(max(pitch, (drop + rise + 0.05) * size))
    return steps


def _first_baseline(slot, size):
    """Where the first line of a unit set at `size` sits: where the source's
    first line sat, its distance from the top scaled with the size."""
    y0 = slot["bbox"][1]
    if slot.get("firstBaseline") is not None:
        return y0 + (slot["firstBaseline"] - y0) * size / max(slot["size"], 1.0)
    return y0 + 0.88 * size


def _line_width_limit(slot, room):
    """Where a unit's lines may end: its own right edge, or for a one-line
    unit that may grow, the room to its right."""
    x1 = slot["bbox"][2]
    if len(slot["lines"]) <= 1 and not slot.get("fixedWidth"):
        return max(x1, (room or {}).get("right", x1))
    return x1
