"""Writing a translated page.

The source page is copied with the glyphs of its translated units cut from the
content stream, the translations are drawn with the bundled faces (written by
glyph id), the page's links are copied and the page result accounts for every
unit.
"""

import os
import re

import fitz

from pdf2zh import kestrin_content
from pdf2zh import kestrin_fonts
from pdf2zh import kestrin_protocol as wire
from pdf2zh.kestrin_page import _overlap_area, _rect_area, _turn_rect, _unrotated_rect
from pdf2zh.kestrin_model_text import _PLACEHOLDER
from pdf2zh.kestrin_units import _clip_targets
from pdf2zh.kestrin_typeset import _fit, _styled
from pdf2zh.kestrin_placement import (
    _clear_of_each_other, _covers_kept, _glyph_bands, _has_words, _one_size_per_class,
    _own_rules, _page_alignment, _room, _set_lines, _set_width)


def _display_matrix(page):
    """PDF user space of the page to the space its text is reported in (the
    page's own, before its /Rotate turns it for display)."""
    m = page.transformation_matrix
    return (m.a, m.b, m.c, m.d, m.e, m.f)


def _page_resources(reader, page_xref):
    """The page's resources, inherited from its page tree where it has none."""
    node = reader.object(page_xref)
    for _ in range(64):
        if not isinstance(node, dict):
            return {}
        resources = reader.get(node, "Resources")
        if isinstance(resources, dict):
            return resources
        node = reader.get(node, "Parent")
    return {}


def _strip_source_glyphs(run, number, boxes, note=(), rules=()):
    """The page's content without the glyphs inside `boxes` (nor the rules
    of the page's own content inside `rules`), the form copies that go with
    it, and the cut glyphs of the page's own content that lay in a box of
    `note` (kestrin_content.CutGlyph)."""
    document = run.document
    page = document.doc[number - 1]
    reader = document.reader
    cache = document.font_metrics

    def font_metrics(resources, fonts, name):
        value = fonts.get(name) if isinstance(fonts, dict) else None
        key = kestrin_content._ref_xref(value)
        if key is None:
            key = ("inline", id(resources), name)
        metrics = cache.get(key)
        if metrics is None:
            metrics = kestrin_content.load_font_metrics(reader, value)
            cache[key] = metrics
        return metrics

    target = kestrin_content.GlyphTarget(boxes)
    rewriter = kestrin_content.Rewriter(reader, _display_matrix(page), target, font_metrics,
                                        kestrin_content.GlyphTarget(note) if note else None,
                                        rules)
    content = page.read_contents()
    rewritten = rewriter.rewrite(content, _page_resources(reader, page.xref))
    return (content if rewritten is None else rewritten), rewriter.form_copies, rewriter.noted


def _ref(xref):
    return "%d 0 R" % xref


def _put(out, xref, path, value):
    """Sets a key below an object, following references on the way and
    making the dictionaries that are missing."""
    keys = path.split("/")
    prefix = ""
    for key in keys[:-1]:
        kind, found = out.xref_get_key(xref, prefix + key)
        if kind == "xref":
            xref = int(found.split()[0])
            prefix = ""
        elif kind == "dict":
            prefix += key + "/"
        else:
            out.xref_set_key(xref, prefix + key, "<< >>")
            prefix += key + "/"
    out.xref_set_key(xref, prefix + keys[-1], value)


def _get(out, xref, path):
    """Reads a key below an object, following references on the way."""
    keys = path.split("/")
    prefix = ""
    for key in keys[:-1]:
        kind, found = out.xref_get_key(xref, prefix + key)
        if kind == "xref":
            xref = int(found.split()[0])
            prefix = ""
        elif kind == "dict":
            prefix += key + "/"
        else:
            return "null", "null"
    return out.xref_get_key(xref, prefix + keys[-1])


def _apply_form_copies(out, page, copies):
    """Makes each cut form copy in the artifact, under its new name in the
    resources of the page or of the copy that invokes it."""
    made = {}  # new name -> (copy xref, original artifact xref)
    for parent_key, _, original_name, new_name, data in _resolved_copies(copies):
        if parent_key is None:
            holder = page.xref
            kind, value = _get(out, holder, "Resources/XObject/%s" % original_name)
        else:
            parent_copy, parent_original = made[parent_key]
            kind, value = _get(out, parent_original, "Resources/XObject/%s" % original_name)
            holder = parent_copy
        if kind != "xref":
            raise RuntimeError("form %s not found in the page copy" % original_name)
        original = int(value.split()[0])
        copy = out.get_new_xref()
        out.update_object(copy, out.xref_object(original, compressed=True))
        out.update_stream(copy, data, new=True, compress=True)
        if parent_key is not None:
            # The invoking copy must name the new form in resources of its
            # own, so the original form keeps its resources untouched.
            _own_resources(out, holder)
        _put(out, holder, "Resources/XObject/%s" % new_name, _ref(copy))
        made[new_name] = (copy, original)


def _own_resources(out, xref):
    kind, value = out.xref_get_key(xref, "Resources")
    if kind == "xref":
        target = int(value.split()[0])
        out.xref_set_key(xref, "Resources", out.xref_object(target, compressed=True))
    kind, value = out.xref_get_key(xref, "Resources/XObject")
    if kind == "xref":
        target = int(value.split()[0])
        out.xref_set_key(xref, "Resources/XObject", out.xref_object(target, compressed=True))


def _resolved_copies(copies):
    for parent_key, xref, new_name, data, original_name in copies:
        yield parent_key, xref, original_name, new_name, data


def _pdf_value(value):
    """PDF syntax of a value read by the object reader."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return kestrin_content._format_number(value)
    if isinstance(value, kestrin_content.Name):
        return "/" + "".join(c if c.isalnum() or c in "-_.+" else "#%02X" % ord(c) for c in value)
    if isinstance(value, (bytes, bytearray)):
        return "<" + bytes(value).hex() + ">"
    if isinstance(value, tuple) and len(value) == 2 and value[0] == "ref":
        return _ref(value[1])
    if isinstance(value, list):
        return "[" + " ".join(_pdf_value(v) for v in value) + "]"
    if isinstance(value, dict):
        return "<<" + " ".join("/%s %s" % (k, _pdf_value(v)) for k, v in value.items()) + ">>"
    return "null"


_LINK_KEYS = ("Rect", "Border", "BS", "C", "H", "QuadPoints", "F")

# Where a link of a page artifact keeps its destination inside the document.
# The artifact holds one page, so the link cannot point anywhere in it; a
# reader sees a link without an action, and the assembly of the whole
# document turns the key back into the link's destination.
INTERNAL_DESTINATION_KEY = "KestrinDest"


def _link_destination(reader, value, page_numbers):
    """A destination as the artifact keeps it: names stay names, and an
    explicit destination names its page by its 0-based number."""
    value = reader.resolve(value)
    if isinstance(value, (kestrin_content.Name, bytes)):
        return value
    if isinstance(value, list) and value:
        first = value[0]
        xref = kestrin_content._ref_xref(first)
        if xref is not None:
            index = page_numbers.get(xref)
            if index is None:
                return None
            first = index
        elif not isinstance(first, int):
            return None
        rest = [reader.resolve(v) for v in value[1:]]
        if any(isinstance(v, (dict, list, tuple)) for v in rest):
            return None
        return [first] + rest
    return None


def _link_box(rect, display):
    """A link's /Rect (PDF user space) in the space the page's text is read in."""
    if not isinstance(rect, list) or len(rect) != 4 or not all(
            isinstance(v, (int, float)) and not isinstance(v, bool) for v in rect):
        return None
    return _turn_rect((rect[0], rect[1], rect[2], rect[3]), display)


def _copy_links(run, number, out, page, moved=()):
    """Copies the source page's link annotations into the artifact page.

    `moved` holds the boxes (in the page's text space) of the units whose
    text was set again: a border a link draws around text there would frame
    the place the text left, so such a link keeps its target but no border."""
    document = run.document
    display = _display_matrix(document.doc[number - 1])
    reader = document.reader
    source_page = reader.object(document.doc.page_xref(number - 1))
    annots = reader.get(source_page, "Annots") if isinstance(source_page, dict) else None
    if not isinstance(annots, list):
        return 0
    made = []
    for item in annots:
        annot = reader.resolve(item)
        if not isinstance(annot, dict) or reader.get(annot, "Subtype") != "Link":
            continue
        link = {"Type": kestrin_content.Name("Annot"), "Subtype": kestrin_content.Name("Link")}
        for key in _LINK_KEYS:
            value = reader.resolve(annot.get(key))
            if value is not None and not _has_reference(value):
                link[key] = value
        if "Rect" not in link:
            continue
        if "Border" not in link and "BS" not in link:
            link["Border"] = [0, 0, 0]
        box = _link_box(link["Rect"], display)
        if box is not None and moved and any(
                _overlap_area(box, other) > 0.2 * max(_rect_area(box), 1e-6) for other in moved):
            link.pop("BS", None)
            link["Border"] = [0, 0, 0]
        destination = annot.get("Dest")
        action = reader.resolve(annot.get("A"))
        if destination is not None or (isinstance(action, dict) and reader.get(action, "S") == "GoTo"):
            value = destination if destination is not None else action.get("D")
            dest = _link_destination(reader, value, document.page_numbers)
            if dest is None:
                continue
            link[INTERNAL_DESTINATION_KEY] = dest
        elif isinstance(action, dict):
            kind = reader.get(action, "S")
            if kind in ("URI", "GoToR", "Launch", "Named"):
                copied = {k: reader.resolve(v) for k, v in action.items() if k != "Next"}
                if any(_has_reference(v) for v in copied.values()):
                    continue
                link["A"] = copied
            else:
                continue
        else:
            continue
        xref = out.get_new_xref()
        out.update_object(xref, _pdf_value(link))
        made.append(xref)
    if made:
        out.xref_set_key(page.xref, "Annots", "[%s]" % " ".join(_ref(x) for x in made))
    return len(made)



def _has_reference(value):
    if isinstance(value, tuple):
        return True
    if isinstance(value, list):
        return any(_has_reference(v) for v in value)
    if isinstance(value, dict):
        return any(_has_reference(v) for v in value.values())
    return False


def _page_result(number, status, source_units, source_chars):
    return wire.pdf_page_result(
        page_number=number,
        status=status,
        source_unit_count=source_units,
        translated_unit_count=0,
        source_chars=source_chars,
        translated_chars=0,
        fallback_unit_count=0,
        empty_translation_count=0,
        placeholder_mismatch_count=0,
    )


_HEX_CODES = {}


def _hex_codes(face):
    """A str.translate table from a character to the hex glyph id of `face`,
    filled as characters come."""
    table = _HEX_CODES.get(id(face))
    if table is None:
        table = _HEX_CODES[id(face)] = {}
    return table


class _TextWriter:
    """Collects the lines of translated text of one page as content stream
    operators and the glyphs each face needs."""

    def __init__(self, display_inverse):
        self.inverse = display_inverse
        self.ops = []
        self.chars = {}  # role -> the characters set in that face
        self.faces = {}  # role -> face

    def line(self, styled, start, end, x, baseline, size, base_color, stretch=0.0):
        """Sets text[start:end] from (x, baseline); a positive `stretch` widens
        each space by that much, a negative one spaces every character by
        its size (a justified line)."""
        number = kestrin_content._format_number
        matrix = kestrin_content.multiply((1.0, 0.0, 0.0, -1.0, x, baseline), self.inverse)
        parts = ["BT %s Tm" % " ".join(map(number, matrix))]
        if stretch < 0.0:
            parts.append("%s Tc" % number(-stretch))

        def at(index):
            return x + _set_width(styled, start, index, size, stretch) + (
                -stretch if stretch < 0.0 and index > start else 0.0)
        text = styled.text
        styles = styled.styles
        faces = styled.faces
        sources = styled.sources
        state = None
        moved = False  # a formula piece set with its own matrix came before
        index = start
        while index < end:
            source = sources[index] if sources else None
            if source is not None:
                stop = index + 1
                while stop < end and sources[stop] is True:
                    stop += 1
                if source is not True:
                    left = at(index)
                    self._source_piece(parts, source, left, baseline, size,
                                       base_color if styles[index][3] is None else styles[index][3])
                state = None
                moved = True
                index = stop
                continue
            if moved:
                parts.append("%s Tm" % " ".join(map(number, kestrin_content.multiply(
                    (1.0, 0.0, 0.0, -1.0, at(index), baseline), self.inverse))))
                moved = False
            style = styles[index]
            face_index = faces[index]
            stop = index + 1
            while stop < end and styles[stop] is style and faces[stop] == face_index and not (
                    sources and sources[stop] is not None):
                stop += 1
            chain, ratio, rise, color = style
            role, face = chain.roles[face_index], chain.faces[face_index]
            color = base_color if color is None else color
            key = (role, ratio, rise, color)
            if key != state:
                self.faces[role] = face
                rgb = ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0
                parts.append("/Ks%s %s Tf %s Ts %s %s %s rg" % (
                    role.replace("-", ""), number(size * ratio), number(rise * size),
                    number(rgb[0]), number(rgb[1]), number(rgb[2])))
                state = key
            segment = text[index:stop]
            seen = self.chars.setdefault(role, set())
            table = _hex_codes(face)
            new = set(segment) - seen
            if new:
                for char in new:
                    if ord(char) not in table:
                        table[ord(char)] = "%04x" % face.glyph(char)
                seen |= new
            if stretch > 0.0 and " " in segment:
                # Each space widened: the text moves on after it.
                push = number(-stretch * 1000.0 / (size * ratio))
                pieces = segment.split(" ")
                parts.append("[%s] TJ" % (" %s " % push).join(
                    "<%s>" % (piece + " ").translate(table) if i < len(pieces) - 1
                    else "<%s>" % piece.translate(table) for i, piece in enumerate(pieces)))
            else:
                parts.append("<%s> Tj" % segment.translate(table))
            index = stop
        if stretch < 0.0:
            # The character spacing is text state that outlives ET.
            parts.append("0 Tc")
        parts.append("ET")
        self.ops.append(" ".join(parts))

    @property
    def used(self):
        """role -> {glyph id: the first character set with it}."""
        out = {}
        for role, chars in self.chars.items():
            glyphs = {}
            face = self.faces[role]
            for char in sorted(chars):
                glyphs.setdefault(face.glyph(char), char)
            out[role] = glyphs
        return out

    def _source_piece(self, parts, piece, left, baseline, size, color):
        """Draws a formula's own glyphs, each at its offset scaled to `size`,
        with the page's font resource it was drawn with."""
        number = kestrin_content._format_number
        rgb = ((color >> 16) & 255) / 255.0, ((color >> 8) & 255) / 255.0, (color & 255) / 255.0
        parts.append("0 Ts %s %s %s rg" % (number(rgb[0]), number(rgb[1]), number(rgb[2])))
        font = None
        for name, code, dx, dy, glyph_size, scale in piece.glyphs:
            if (name, glyph_size) != font:
                parts.append("%s %s Tf" % (_pdf_value(kestrin_content.Name(name)), number(glyph_size * size)))
                font = (name, glyph_size)
            matrix = kestrin_content.multiply((scale, 0.0, 0.0, -1.0, left + dx * size, baseline + dy * size),
                                              self.inverse)
            parts.append("%s Tm <%s> Tj" % (" ".join(map(number, matrix)), code.hex()))

    def content(self):
        return ("\n".join(self.ops) + "\n").encode("ascii") if self.ops else b""


def _render_page(run, number, translations, output_dir):
    units = [u for u in run.units if u["pageNumber"] == number and u["requiresTranslation"]]
    result = _page_result(number, "translated", len(units), sum(u["sourceChars"] for u in units))
    if not units:
        result["status"] = "no_text"
        return result

    # Text that stays as it is must stay visible: a translation whose lines
    # would reach over such text keeps its source instead. Glyph bands, not
    # boxes, are compared: the box of a displayed formula reaches from its
    # limits' ascenders to its subscripts' descenders and overlaps the boxes
    # of the lines above and below it, which TeX set clear of its glyphs.
    page_units = [u for u in run.units if u["pageNumber"] == number]
    source = run.document.doc
    source_page = source[number - 1]
    frame = run.document.frame(number)
    # A unit with no words for the model (only formula placeholders, or only
    # numbers and signs) comes back as it went; setting it again would only
    # redraw its own glyphs in another face. It keeps its source and counts
    # as kept.
    wordless = [u for u in units if not _has_words(u["sourceText"])]
    result["fallbackUnitCount"] += len(wordless)
    # Each unit that keeps its source notes why in its slot (the engine's own
    # record, which collectUnits leaves out); a unit that is set has none.
    wordless_ids = {id(u) for u in wordless}
    for unit in units:
        unit["slot"]["kept"] = "no words" if id(unit) in wordless_ids else None
    units = [u for u in units if _has_words(u["sourceText"])]
    kept = [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in page_units
            if not u["requiresTranslation"] or not _has_words(u["sourceText"])
            for band in _glyph_bands(u["slot"], frame, full_width=False)]
    # List marks stay where they are, beside their item's translation.
    kept += [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in units
             for band in u["slot"].get("markTargets", ())]
    page_rect = _turn_rect(_unrotated_rect(source_page), frame)
    content_right = max((u["slot"]["bbox"][2] for u in page_units), default=page_rect[2])
    accepted = []  # (unit, translation, text ready to set)
    for unit in units:
        slot = unit["slot"]
        if kept and _covers_kept(_glyph_bands(slot, frame, full_width=True), kept):
            result["fallbackUnitCount"] += 1
            slot["kept"] = "would cover text that stays"
            continue
        translated = translations.get(unit["unitId"])
        if not isinstance(translated, str) or not translated.strip():
            result["emptyTranslationCount"] += 1
            result["fallbackUnitCount"] += 1
            slot["kept"] = "empty translation"
            continue
        found = _PLACEHOLDER.findall(translated)
        if sorted(found) != sorted(slot["placeholders"].keys()):
            result["placeholderMismatchCount"] += 1
            result["fallbackUnitCount"] += 1
            slot["kept"] = "formula placeholders lost"
            continue
        accepted.append((unit, translated, re.sub(r"[ \t]*\n[ \t]*", "\n", translated.strip())))

    # Inline formulas are set again from the page's own glyphs: the glyphs of
    # every unit that may be translated are cut first, noting those of its
    # formulas, and cut again below only if a unit then keeps its source.
    note, note_keys = [], []
    for unit, _, _ in accepted:
        for name, formula in unit["slot"].get("formulas", {}).items():
            for box in formula["targets"]:
                note.append(box)
                note_keys.append((unit["unitId"], name))
    cut_boxes = None
    cut = {}
    if note:
        cut_boxes = [box for unit, _, _ in accepted for line in unit["slot"]["lines"]
                     for box in line["targets"]]
        content, copies, noted = _strip_source_glyphs(run, number, cut_boxes, note)
        for glyph in noted:
            unit_id, name = note_keys[glyph.box]
            cut.setdefault(unit_id, {}).setdefault(name, []).append(glyph)

    candidates = []  # (unit, styled text, slot, size, lines, room, extra boxes to cut)
    unit_boxes = unit_index = None  # the boxes of the page's units, read when a unit needs room
    for unit, translated, text in accepted:
        slot = unit["slot"]
        styled = _styled(text, slot, run.lang_out, cut.get(unit["unitId"]))
        # Most units fit their own box at the source's size; the room around
        # one (which needs the page's drawings) is looked at only when not.
        room = {"bottom": slot["bbox"][3], "right": slot["bbox"][2]}
        size, lines = _fit(styled, slot, room, shrink=False)
        extra = []
        if size is None and slot.get("extension"):
            # A contents title that does not fit before its leaders takes
            # their place, at the source's size or as little below it as may be.
            extension = slot["extension"]
            wider = dict(slot, bbox=(slot["bbox"][0], slot["bbox"][1], extension["right"],
                                     slot["bbox"][3]))
            size, lines = _fit(styled, wider, {"bottom": slot["bbox"][3], "right": extension["right"]})
            if size is not None:
                # Only the leaders the title now covers go.
                reach = slot["bbox"][0] + max(styled.width(a, b) for a, b in lines) * size / 1000.0
                slot = wider
                extra = _clip_targets(extension["targets"], x_to=reach + 0.5 * size)
        if size is None:
            if unit_boxes is None:
                unit_boxes = [u["slot"]["bbox"] for u in page_units]
                unit_index = {id(u): index for index, u in enumerate(page_units)}
            at = unit_index[id(unit)]
            others = unit_boxes[:at] + unit_boxes[at + 1:]
            obstacles = run.document.obstacles(number)
            if frame == kestrin_content.IDENTITY:
                # The rules under the unit's own words do not bound it.
                own = _own_rules(slot, obstacles)
                obstacles = [box for box in obstacles if box not in own]
            room = _room(slot, others, obstacles, page_rect, content_right)
            size, lines = _fit(styled, slot, room)
        if size is None:
            # No size down to the floor fits: the source text stays.
            result["fallbackUnitCount"] += 1
            unit["slot"]["kept"] = "does not fit"
            continue
        candidates.append([unit, styled, slot, size, lines, room, extra])
        result["translatedUnitCount"] += 1
        result["translatedChars"] += len(translated)
    _one_size_per_class(candidates)
    content_left = min((u["slot"]["bbox"][0] for u in page_units), default=page_rect[0])
    for entry in candidates:
        # A contents title stays flush left before its leaders.
        entry[2]["setAlign"] = "left" if entry[0]["kind"] == "contents" else \
            _page_alignment(entry[2], content_left, content_right,
                            [u["slot"]["bbox"] for u in page_units if u is not entry[0]])
        # A centred line wider than its box grows both ways, but a table
        # cell's never into the column to its left.
        entry[2]["setLeftLimit"] = \
            entry[2]["bbox"][0] if entry[2].get("tableCell") else content_left
    # Units that keep their source for any reason above keep its glyphs too.
    setting = {id(entry[0]) for entry in candidates}
    kept += [(band, 0.1 * max(_rect_area(band), 1e-6)) for u in units if id(u) not in setting
             for band in _glyph_bands(u["slot"], frame, full_width=False)]
    for entry in _clear_of_each_other(candidates, kept, frame):
        result["translatedUnitCount"] -= 1
        result["translatedChars"] -= len(translations[entry[0]["unitId"]])
        result["fallbackUnitCount"] += 1
        entry[0]["slot"]["kept"] = "would cover another translation or text that stays"

    boxes = [box for entry in candidates for line in entry[0]["slot"]["lines"]
             for box in line["targets"]]
    boxes += [box for entry in candidates for box in entry[6]]
    # The rules under the words of a unit that is set go with its glyphs.
    rules = [box for entry in candidates
             for box in _own_rules(entry[0]["slot"], run.document.obstacles(number))] \
        if candidates and frame == kestrin_content.IDENTITY else []
    if boxes != cut_boxes or rules:
        content, copies, _ = _strip_source_glyphs(run, number, boxes, rules=rules)
    writer = _TextWriter(kestrin_content.multiply(kestrin_content.invert(frame),
                                                  kestrin_content.invert(_display_matrix(source_page))))
    for entry in candidates:
        styled, slot, size = entry[1], entry[2], entry[3]
        for start, end, x, baseline, stretch in _set_lines(entry):
            writer.line(styled, start, end, x, baseline, size, slot["color"], stretch)

    out = fitz.open()
    try:
        out.insert_pdf(source, from_page=number - 1, to_page=number - 1, links=False, annots=False)
        page = out[0]
        _apply_form_copies(out, page, copies)
        for role, used in sorted(writer.used.items()):
            font_xref = kestrin_fonts.embed_face(out, writer.faces[role], used)
            _put(out, page.xref, "Resources/Font/Ks%s" % role.replace("-", ""), _ref(font_xref))
        stream = out.get_new_xref()
        out.update_object(stream, "<< >>")
        out.update_stream(stream, b"q\n" + content + b"\nQ\n" + writer.content(), new=True,
                          compress=True)
        out.xref_set_key(page.xref, "Contents", _ref(stream))
        back = kestrin_content.invert(frame)
        _copy_links(run, number, out, page,
                    [_turn_rect(entry[0]["slot"]["bbox"], back) for entry in candidates])
        os.makedirs(output_dir, exist_ok=True)
        artifact = os.path.join(output_dir, "page-%04d.pdf" % number)
        deflate = bool(run.options.get("singlePageDeflate", True))
        deflate_images = bool(run.options.get("singlePageDeflateImages", True))
        tmp = artifact + ".tmp"
        out.save(tmp, garbage=1, deflate=deflate, deflate_images=deflate_images, deflate_fonts=True)
        os.replace(tmp, artifact)
    finally:
        out.close()
    result["artifactPath"] = artifact
    result["artifactBytes"] = os.path.getsize(artifact)
    return result
