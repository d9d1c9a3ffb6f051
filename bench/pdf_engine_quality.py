"""Typesetting figures of a layout pack's engine on real PDFs.

Renders every page of each PDF in Chinese and French (real prose from
bench/fixtures, as pdf_engine_render.py hands it out) with the engine of the
given pack, watching the engine's own steps, and prints one JSON line per
document and language:

- sizeRatioMedian: the median of (size set / source size) over the
  translated units that had one line in the source;
- unitsWithMissingGlyph: translated units with a character that the face it
  was set in does not have (drawn as an empty box);
- pageNumbers: pages whose margin holds a page number, and how many of those
  numbers stay untranslated;
- closingPunctuationLineStarts: Chinese lines that start with a closing mark
  ("，", "。", "、", "）" …), and all lines set;
- brokenJoins: source texts where a line join lost or added something (a
  hyphen dropped inside an address, a space inside a URL, "OP- TIONAL");
- styleRuns, tableCells, turnedPageUnits: units with runs of another style,
  units that are table cells, translated units on pages read turned.

Works with engines before and after the typesetting work (it adapts to the
step signatures it finds), so two packs can be compared.

usage: pdf_engine_quality.py PACK_DIR PDF...

With --corpus, runs the documents a corpus list names (one line each: file,
pages as "FIRST-LAST", what it exercises; scripts/fetch_pdf_corpus.sh writes
it) and prints per document and language what a reader sees on the rendered
pages:

- proseLeftInSource: the share of the source's prose words (four Latin
  letters or more, outside what the engine keeps on purpose) still drawn
  where the source drew them; keptOnPurpose: the share of all the source's
  words in units the engine keeps on purpose, by reason (code, formula,
  figure_text, running_header, page_number, symbol, rotated_text, "no
  words"); proseLeftBy: the prose words left, by why their unit kept its
  source (the note the render leaves: "does not fit", "would cover text
  that stays", …; "set" for a unit that was set, "outside units");
- glyphsUnderTranslation: source glyphs that a translated glyph covers (by
  more than a quarter of the source glyph's band);
- ghostGlyphs: glyphs of a unit whose text was set again that are still on
  the page where the source drew them (under or beside the translation);
- overprints: pairs of translated glyphs on different lines that cover each
  other, and translated glyphs over text that stays or over an inline
  formula drawn again in the translation;
- wordsCut: set lines that end between two letters of a Latin word;
- sizeRatioMedian, sizeRatioBelow075: over the translated units of one
  source line, the median of (size set / source size) and the share below
  0.75;
- closingMarkLineStarts (Chinese only): set lines that start with a closing
  mark ("，", "。", "）" …) though no paragraph starts there, and all lines;
- keptUnitsChanged: units that keep their source but whose glyph bands do
  not look the same on the rendered page (source and result drawn by
  pdftoppm, grey levels compared pixel by pixel);
- pagesWithNoTextSent: pages holding prose that come back translated (or
  "no_text") while none of their text went to the model;
- sentencesSplit: paragraph units that stop mid-sentence at the end of a
  full line where the next one, right below at the same left edge and not
  indented, goes on in lower case (a sentence the model gets in two pieces);
- pagesPerSecond: pages rendered per second of CPU time.

Each measure names its first cases (page, text) under "examples", so a
reader can go and look at them.

usage: pdf_engine_quality.py --corpus CORPUS_TSV PACK_DIR
"""

import inspect
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pdf_engine_render import Prose  # noqa: E402

CLOSING = set("，。、；：？！）」』】》〉”’…")
NUMBER = re.compile(r"^(?:\d{1,4}|[ivxlcdm]{1,7})$", re.IGNORECASE)


def margin_numbers(doc):
    """Pages whose top or bottom tenth holds a lone number: (page, token)."""
    out = {}
    for index, page in enumerate(doc):
        height = page.rect.height
        for block in page.get_text("blocks"):
            if block[6] != 0:
                continue
            if block[3] <= 0.1 * height or block[1] >= 0.9 * height:
                for token in block[4].split():
                    if NUMBER.match(token):
                        out[index + 1] = token
    return out


_ADDED_FACES = ("Noto", "SourceHan", "GoNoto")
_WORD = re.compile(r"[A-Za-z]{4,}")


def _glyphs(page):
    """A page's upright characters: (character, origin, glyph band (x0,
    baseline - 0.6 size, x1, baseline), set in a face the engine adds)."""
    out = []
    for block in page.get_text("rawdict")["blocks"]:
        for line in block.get("lines", []):
            if abs(line["dir"][0] - 1.0) > 1e-3:
                continue
            for span in line["spans"]:
                added = span["font"].split("+")[-1].startswith(_ADDED_FACES)
                for char in span["chars"]:
                    if char["c"].strip():
                        base = char["origin"][1]
                        band = (char["bbox"][0], base - 0.6 * span["size"], char["bbox"][2], base)
                        out.append((char["c"], char["origin"], band, added))
    return out


def _bands(page):
    """Glyph bands of a page's upright characters: those set in the faces the
    engine adds, and the others."""
    ours, theirs = [], []
    for _, _, band, added in _glyphs(page):
        (ours if added else theirs).append(band)
    return ours, theirs


def _cover(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    return w * h if w > 0 and h > 0 else 0.0


def _area(a):
    return max(a[2] - a[0], 0.0) * max(a[3] - a[1], 0.0)


def page_clash_lists(page):
    """The pairs of translated glyphs over one another on different lines, and
    the source glyphs under a translated glyph, on a rendered page. The engine's
    tests judge their pages by the same measure."""
    ours, theirs = _bands(page)
    ours.sort(key=lambda b: b[1])
    overprints = []
    for i, a in enumerate(ours):
        for b in ours[i + 1:]:
            if b[1] >= a[3]:
                break
            if abs(a[3] - b[3]) > 0.5 and _cover(a, b) > 0.25 * min(_area(a), _area(b)):
                overprints.append((a, b))
    under = [b for b in theirs if any(_cover(a, b) > 0.25 * _area(b) for a in ours)]
    return ours, overprints, under


def page_clashes(page):
    """(translated glyphs over one another on different lines, source glyphs
    under a translated glyph) on a rendered page."""
    _, overprints, under = page_clash_lists(page)
    return len(overprints), len(under)


def _inside(point, box):
    return box[0] <= point[0] <= box[2] and box[1] <= point[1] <= box[3]


def _centre(band):
    return (0.5 * (band[0] + band[2]), 0.5 * (band[1] + band[3]))


def page_faults(source_page, artifact_page, units):
    """What a reader sees wrong on one rendered page, given the page of the
    source and the prepared units of that page:

    - "ghosts": glyphs of a unit whose text was set again (most of its glyphs
      are gone) still drawn where the source drew them, under or beside the
      translation (list marks and inline formulas, which stay or are drawn
      again on purpose, aside);
    - "overprints": translated glyphs over translated glyphs of another line,
      over text that stays, or over an inline formula drawn again;
    - "under": source glyphs covered by a translated glyph, ghosts included.

    Each is a list of (character or "", glyph band)."""
    source = [g for g in _glyphs(source_page) if not g[3]]
    after = _glyphs(artifact_page)
    kept_at = {}
    for c, origin, _, added in after:
        if not added:
            kept_at.setdefault((c, round(origin[0]), round(origin[1])), []).append(origin)

    def survives(glyph):
        c, origin = glyph[0], glyph[1]
        return any(abs(o[0] - origin[0]) < 0.3 and abs(o[1] - origin[1]) < 0.3
                   for dx in (-1, 0, 1) for dy in (-1, 0, 1)
                   for o in kept_at.get((c, round(origin[0]) + dx, round(origin[1]) + dy), ()))

    # Each source glyph belongs to the unit whose line bands hold its centre,
    # else to the one unit whose box does.
    owner = [None] * len(source)
    for index, glyph in enumerate(source):
        centre = _centre(glyph[2])
        held = [u for u in units if any(_inside(centre, t) for line in u["slot"]["lines"]
                                        for t in line["targets"])]
        if not held:
            held = [u for u in units if _inside(centre, u["slot"]["bbox"])]
        if len(held) == 1:
            owner[index] = held[0]
    alive = [survives(g) for g in source]
    set_units = set()
    for unit in units:
        if not unit["requiresTranslation"]:
            continue
        mine = [alive[i] for i, u in enumerate(owner) if u is unit]
        if mine and sum(mine) < 0.5 * len(mine):
            set_units.add(id(unit))
    ghosts = []
    for index, glyph in enumerate(source):
        unit = owner[index]
        if unit is None or id(unit) not in set_units or not alive[index]:
            continue
        centre = _centre(glyph[2])
        slot = unit["slot"]
        aside = list(slot.get("markTargets", ())) + [t for f in slot.get("formulas", {}).values()
                                                     for t in f.get("targets", ())]
        if not any(_inside(centre, t) for t in aside):
            ghosts.append((glyph[0], glyph[2]))

    _, pairs, under = page_clash_lists(artifact_page)

    def near(band, bands):
        return any(abs(band[0] - b[0]) < 0.3 and abs(band[3] - b[3]) < 0.3 for b in bands)

    # What lies under a translation and is no ghost is text that stays or an
    # inline formula the translation drew again: both are overprinted.
    ghost_bands = [g[1] for g in ghosts]
    overprints = [("", a) for a, _ in pairs]
    overprints += [("", band) for band in under if not near(band, ghost_bands)]
    return {"ghosts": ghosts, "overprints": overprints, "under": [("", b) for b in under]}


def sent_text(units):
    """Whether any unit of a page goes to the model with words to translate."""
    return any(u["requiresTranslation"]
               and re.search(r"[^\W\d_]", re.sub(r"\{/?[sv]\d+\}", "", u["sourceText"]))
               for u in units)


# A page with fewer prose words than this (a figure, a title page) may well
# have nothing to send.
PROSE_PAGE_WORDS = 20


def no_text_sent(source_page, units, result):
    """A page holding prose that comes back translated or without text while
    none of its text went to the model."""
    return result.get("status") in ("translated", "no_text") and not sent_text(units) \
        and len(prose_words(source_page)) >= PROSE_PAGE_WORDS


def _prose_like(text, least):
    """At least `least` words, most of them words of letters."""
    tokens = re.sub(r"\{/?[sv]\d+\}", " ", text).split()
    words = [t for t in tokens if re.fullmatch(r"[^\W\d_]{2,}[,.;:!?’”)]*", t)]
    return len(tokens) >= least and len(words) >= 0.6 * len(tokens)


def _line_edge(lines, index, pick, side, default):
    """An edge (0 left, 2 right) of a unit's first or last line that holds
    text, by its spans' boxes; `default` when the slot gives no lines."""
    shown = [line for line in lines if line.get("spans")]
    if not shown:
        return default
    return pick(span[side] for span in shown[index]["spans"])


def sentences_split(units):
    """Pairs of a page's paragraph units where one stops mid-sentence at the
    end of a full line and the next, set right below it at the same left edge
    and size, goes on in lower case: one sentence the model gets in two
    pieces. (A heading or a short entry that the next unit follows stops
    short of the right edge.)"""
    clean = re.compile(r"\{/?[sv]\d+\}")
    paragraphs = [u for u in units if u["requiresTranslation"] and u["kind"] == "paragraph"]
    out = []
    for a, b in zip(paragraphs, paragraphs[1:]):
        first = clean.sub("", a["sourceText"]).strip().rstrip("’”'\")]»")
        second = clean.sub("", b["sourceText"]).strip()
        size = a["slot"]["size"]
        box_a, box_b = a["slot"]["bbox"], b["slot"]["bbox"]
        # A list item after another is a unit of its own, whatever its case;
        # table cells, pseudocode lines and code are no sentences.
        if b["slot"].get("markTargets") or any(
                u["slot"].get("fixedWidth") or u["slot"].get("tableCell") for u in (a, b)):
            continue
        if not (_prose_like(a["sourceText"], 5) and _prose_like(b["sourceText"], 3)):
            continue
        # The last line of the first must be full, and the first line of the
        # second not indented: a short line followed by an indented one ends
        # a paragraph, whatever the case of the next one's first word.
        last_right = _line_edge(a["slot"]["lines"], -1, max, 2, box_a[2])
        first_left = _line_edge(b["slot"]["lines"], 0, min, 0, box_b[0])
        if first and second and first[-1] not in ".!?:;)" and second[0].islower() \
                and abs(size - b["slot"]["size"]) < 0.5 and 0 <= box_b[1] - box_a[3] + 0.3 * size < 1.2 * size \
                and abs(box_b[0] - box_a[0]) < 1.5 * size and last_right > box_b[2] - 2.0 * size \
                and first_left < box_b[0] + 0.8 * size:
            out.append((first[-30:], second[:30]))
    return out


def watch_cut_words(engine):
    """Notes every set line of the engine that ends between two letters of a
    Latin word; answers the list the texts go to."""
    cuts = []
    writer = engine_name(engine, "_TextWriter")
    is_cjk = engine_name(engine, "_is_cjk")
    original_line = writer.line

    def line(self, styled, start, end, *args, **kwargs):
        text = styled.text
        if 0 < end < len(text) and text[end - 1].isalpha() and text[end].isalpha() \
                and not is_cjk(text[end - 1]) and not is_cjk(text[end]):
            cuts.append(text[max(0, start):end + 8])
        return original_line(self, styled, start, end, *args, **kwargs)

    writer.line = line
    return cuts


def prose_words(page):
    """Words of four letters or more outside fixed-pitch faces."""
    words = []
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", []):
            for span in line["spans"]:
                font = span["font"].lower()
                if span["flags"] & 8 or "mono" in font or "cmtt" in font or "courier" in font:
                    continue
                words += _WORD.findall(span["text"])
    return words


# What the engine keeps as it is on purpose: the kinds of block it never sends
# to the model, and units with nothing but numbers, signs or formulas.
KEPT_ON_PURPOSE = {"formula", "page_number", "figure_text", "symbol", "rotated_text", "code",
                   "running_header", "no words"}


def kept_reason(unit):
    """Why a unit of a rendered page kept its source: its kind when the
    engine never sends that kind, else the note the render left in its slot;
    None for a unit that was set."""
    if not unit["requiresTranslation"]:
        return unit["kind"]
    return unit["slot"].get("kept")


def _source_words(page):
    """Words of four Latin letters or more drawn in the page's own faces:
    (word, middle of its glyphs)."""
    out = []
    for block in page.get_text("rawdict")["blocks"]:
        for line in block.get("lines", []):
            for span in line["spans"]:
                if span["font"].split("+")[-1].startswith(_ADDED_FACES):
                    continue
                run = []
                for char in span["chars"] + [None]:
                    if char is not None and char["c"].isascii() and char["c"].isalpha():
                        run.append(char)
                        continue
                    if len(run) >= 4:
                        x0 = min(c["bbox"][0] for c in run)
                        x1 = max(c["bbox"][2] for c in run)
                        y0 = min(c["bbox"][1] for c in run)
                        y1 = max(c["bbox"][3] for c in run)
                        middle = (0.5 * (x0 + x1), 0.5 * (y0 + y1))
                        out.append(("".join(c["c"] for c in run), middle))
                    run = []
    return out


def _word_owner(point, zones):
    for reason, box in zones:
        if box[0] - 1.0 <= point[0] <= box[2] + 1.0 and box[1] - 1.0 <= point[1] <= box[3] + 1.0:
            return reason
    return None


def prose_left(source_page, artifact_page, units):
    """The source's words on one page, and those still drawn after its
    render where the source drew them, by where they lie: in a unit the
    engine keeps on purpose (by its reason), or in prose (by why the unit
    there kept its source: "set" for a unit whose translation was set,
    "outside units" for words no unit holds).

    Answers {"source": {reason or "prose": words}, "left": {same}, "leftIn":
    {why: words}, "examples": [word left in prose]}."""
    on_purpose, elsewhere = [], []
    for unit in units:
        reason = kept_reason(unit)
        boxes = [box for line in unit["slot"]["lines"] for box in line["targets"]]
        if reason in KEPT_ON_PURPOSE:
            on_purpose += [(reason, box) for box in boxes]
        else:
            elsewhere += [(reason or "set", box) for box in boxes]
    out = {"source": {}, "left": {}, "leftIn": {}, "examples": []}
    at_source = {}
    for key, page in (("source", source_page), ("left", artifact_page)):
        for word, point in _source_words(page):
            if key == "source":
                at_source.setdefault(word, []).append(point)
            elif not any(abs(point[0] - x) < 1.0 and abs(point[1] - y) < 1.0
                         for x, y in at_source.get(word, ())):
                # Not where the source drew it: an inline formula that a
                # translation draws again with the page's own glyphs.
                continue
            reason = _word_owner(point, on_purpose) or "prose"
            out[key][reason] = out[key].get(reason, 0) + 1
            if key == "left" and reason == "prose":
                why = _word_owner(point, elsewhere) or "outside units"
                out["leftIn"][why] = out["leftIn"].get(why, 0) + 1
                out["examples"].append(word)
    return out


class SetLines:
    """Watches the lines the engine writes: the size each translated unit is
    set at against its source's (for units of one source line), Chinese lines
    that start with a closing mark, and lines that end between two letters of
    a Latin word. `clear()` empties the record."""

    def __init__(self, engine):
        self.ratios, self.closing_starts, self.cuts, self.lines = [], [], [], 0
        self._sizes = {}
        is_cjk = engine_name(engine, "_is_cjk")
        set_lines, self._undo = patch_engine("_set_lines", self._watch_set_lines)
        self._set_lines = set_lines
        writer = engine_name(engine, "_TextWriter")
        original_line = writer.line
        record = self

        def line(writer_self, styled, start, end, *args, **kwargs):
            text = styled.text
            if 0 < end < len(text) and text[end - 1].isalpha() and text[end].isalpha() \
                    and not is_cjk(text[end - 1]) and not is_cjk(text[end]):
                record.cuts.append(text[max(0, start):end + 8])
            first = start
            while first < end and text[first].isspace():
                first += 1
            opens_paragraph = first == 0 or text[:first].rstrip(" \t").endswith("\n") \
                or not text[:first].strip()
            if first < end and text[first] in CLOSING and not opens_paragraph:
                record.closing_starts.append(text[max(0, first - 8):first + 8])
            record.lines += 1
            sized = record._sizes.pop(id(styled), None)
            if sized is not None and sized[0] is styled:
                record.ratios.append(sized[1])
            return original_line(writer_self, styled, start, end, *args, **kwargs)

        writer.line = line
        self._writer, self._line = writer, original_line

    def _watch_set_lines(self, entry):
        unit, size = entry[0], entry[3]
        # The last placement of a unit is the one written; its first line
        # written takes the ratio out.
        if len(unit["slot"]["lines"]) == 1:
            self._sizes[id(entry[1])] = (entry[1], size / max(unit["slot"]["size"], 1.0))
        return self._set_lines(entry)

    def clear(self):
        del self.ratios[:], self.closing_starts[:], self.cuts[:]
        self.lines = 0
        self._sizes.clear()

    def close(self):
        self._undo()
        self._writer.line = self._line


def _gray(page, zoom):
    """The page drawn in grey by Poppler (pdftoppm), whose drawing of a font
    does not depend on the file it came from: (samples, width, height)."""
    import fitz
    scratch = tempfile.mkdtemp(prefix="kestrin-pixels-")
    try:
        path = os.path.join(scratch, "page.pdf")
        one = fitz.open()
        one.insert_pdf(page.parent, from_page=page.number, to_page=page.number, links=False,
                       annots=False)
        one.save(path)
        one.close()
        subprocess.run(["pdftoppm", "-r", str(int(72 * zoom)), "-gray", "-singlefile", path,
                        os.path.join(scratch, "page")], check=True)
        pix = fitz.Pixmap(os.path.join(scratch, "page.pgm"))
        return pix.samples, pix.width, pix.height
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


# A pixel differs when its grey level moves by more than this; a unit has
# changed when more than CHANGED_SHARE of the pixels of its glyph bands do.
PIXEL_STEP = 48
CHANGED_SHARE = 0.02


def kept_units_changed(source_page, artifact_page, units, zoom=1.5):
    """Units that keep their source but do not look the same on the rendered
    page: the pixels of their glyph bands in the source and the result are
    compared. Answers [(reason kept, text)]."""
    kept = [u for u in units if kept_reason(u) is not None]
    if not kept or source_page.rect != artifact_page.rect:
        return []
    before, width, height = _gray(source_page, zoom)
    after, _, _ = _gray(artifact_page, zoom)
    out = []
    for unit in kept:
        total = differ = 0
        for line in unit["slot"]["lines"]:
            for x0, y0, x1, y1 in line["targets"]:
                cx0, cx1 = max(int(x0 * zoom), 0), min(int(x1 * zoom + 1), width)
                for y in range(max(int(y0 * zoom), 0), min(int(y1 * zoom + 1), height)):
                    row = y * width
                    a, b = before[row + cx0:row + cx1], after[row + cx0:row + cx1]
                    total += len(a)
                    if a != b:
                        differ += sum(1 for p, q in zip(a, b) if abs(p - q) > PIXEL_STEP)
        if total and differ > CHANGED_SHARE * total:
            out.append((kept_reason(unit), unit["sourceText"][:40]))
    return out


def engine_name(engine, name, default=None):
    """A name of the engine, in whichever module of the pack holds it: a pack
    keeps its engine in one module or in one module per concern."""
    if hasattr(engine, name):
        return getattr(engine, name)
    for module_name, module in sorted(sys.modules.items()):
        if module_name.startswith("pdf2zh.") and hasattr(module, name):
            return getattr(module, name)
    return default


def patch_engine(name, replacement):
    """Puts `replacement` in place of the engine's `name` in every module of
    the pack that calls it by that name; answers how to undo it."""
    original = engine_name(sys.modules["pdf2zh.kestrin_engine"], name)
    holders = [module for module_name, module in sys.modules.items()
               if module_name.startswith("pdf2zh.") and getattr(module, name, None) is original]
    for module in holders:
        setattr(module, name, replacement)

    def undo():
        for module in holders:
            setattr(module, name, original)
    return original, undo


def corpus(list_path, pack_dir):
    sys.path.insert(0, pack_dir)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack_dir, "assets", "babeldoc")
    import time
    import fitz
    from pdf2zh import kestrin_engine as engine

    model = os.path.join(pack_dir, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")
    engine.prewarm({"modelPath": model})
    watched = SetLines(engine)
    with open(list_path, encoding="utf-8") as handle:
        entries = [row.rstrip("\n").split("\t") for row in handle if row.strip()]
    for path, pages, what in entries:
        first, _, last = pages.partition("-")
        source = fitz.open(path)
        wanted = list(range(int(first), min(int(last or first), source.page_count) + 1))
        for lang in ("zh", "fr"):
            watched.clear()
            prepared = engine.prepareRun(path, wanted, "en", lang, {"modelPath": model})
            run = engine._runs[prepared["preparedRunId"]]
            prose = Prose(lang)
            translations = {u["unitId"]: prose.translate(u["sourceText"]) for u in run.units
                            if u["requiresTranslation"]}
            out_dir = tempfile.mkdtemp(prefix="kestrin-corpus-")
            started = time.process_time()
            results = []
            for page in wanted:
                results += engine.renderPages(prepared["preparedRunId"], translations, out_dir,
                                              pages=[page])
            elapsed = time.process_time() - started
            found = {"ghosts": [], "overprints": [], "under": [], "noTextSent": [], "failed": [],
                     "split": [], "keptChanged": []}
            words = {"source": {}, "left": {}, "leftIn": {}, "examples": []}
            left_pages = {}
            for result in results:
                number = result["pageNumber"]
                units = [u for u in run.units if u["pageNumber"] == number]
                if no_text_sent(source[number - 1], units, result):
                    found["noTextSent"].append((number, ""))
                if result["status"] == "failed":
                    found["failed"].append((number, result.get("error", "")[:80]))
                found["split"] += [(number, pair) for pair in sentences_split(units)]
                if not result.get("artifactPath"):
                    continue
                artifact = fitz.open(result["artifactPath"])
                faults = page_faults(source[number - 1], artifact[0], units)
                for key in ("ghosts", "overprints", "under"):
                    found[key] += [(number, c) for c, _ in faults[key]]
                found["keptChanged"] += [(number, c) for c in
                                         kept_units_changed(source[number - 1], artifact[0], units)]
                page_words = prose_left(source[number - 1], artifact[0], units)
                for key in ("source", "left", "leftIn"):
                    for reason, count in page_words[key].items():
                        words[key][reason] = words[key].get(reason, 0) + count
                words["examples"] += page_words["examples"][:10]
                left_pages[number] = page_words["left"].get("prose", 0)
            engine.disposeRun(prepared["preparedRunId"])

            def first_pages(key):
                pages_seen = sorted({number for number, _ in found[key]})
                return pages_seen[:5]

            all_words = sum(words["source"].values())
            prose_words_in_source = words["source"].get("prose", 0)
            ratios = watched.ratios
            print(json.dumps({
                "document": os.path.basename(path), "pages": pages, "exercises": what, "lang": lang,
                "translatedUnits": sum(r["translatedUnitCount"] for r in results),
                "keptUnits": sum(r.get("fallbackUnitCount", 0) for r in results),
                "proseLeftInSource": round(words["left"].get("prose", 0) / prose_words_in_source, 3)
                if prose_words_in_source else None,
                "keptOnPurpose": {reason: round(count / all_words, 3)
                                  for reason, count in sorted(words["source"].items())
                                  if reason != "prose"},
                "proseLeftBy": dict(sorted(words["leftIn"].items())),
                "glyphsUnderTranslation": len(found["under"]),
                "ghostGlyphs": len(found["ghosts"]),
                "overprints": len(found["overprints"]),
                "wordsCut": len(watched.cuts),
                "sizeRatioMedian": round(statistics.median(ratios), 3) if ratios else None,
                "sizeRatioBelow075": round(sum(1 for r in ratios if r < 0.75) / len(ratios), 3)
                if ratios else None,
                "closingMarkLineStarts": [len(watched.closing_starts), watched.lines]
                if lang == "zh" else None,
                "keptUnitsChanged": len(found["keptChanged"]),
                "pagesWithNoTextSent": len(found["noTextSent"]),
                "failedPages": len(found["failed"]),
                "sentencesSplit": len(found["split"]),
                "pagesPerSecond": round(len(wanted) / elapsed, 2) if elapsed else None,
                "examples": {"ghostPages": first_pages("ghosts"),
                             "ghostText": "".join(c for _, c in found["ghosts"][:40]),
                             "overprintPages": first_pages("overprints"),
                             "noTextSentPages": first_pages("noTextSent"),
                             "failed": found["failed"][:3], "wordsCut": watched.cuts[:3],
                             "closingMarkLineStarts": watched.closing_starts[:3],
                             "keptChanged": found["keptChanged"][:3],
                             "proseLeftPages": sorted(left_pages, key=lambda n: -left_pages[n])[:3],
                             "proseLeft": words["examples"][:12],
                             "sentencesSplit": found["split"][:3]},
            }, ensure_ascii=False), flush=True)


def main():
    if sys.argv[1] == "--corpus":
        corpus(sys.argv[2], sys.argv[3])
        return
    pack_dir, pdfs = sys.argv[1], sys.argv[2:]
    sys.path.insert(0, pack_dir)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack_dir, "assets", "babeldoc")
    import fitz
    from pdf2zh import kestrin_engine as engine

    model = os.path.join(pack_dir, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")
    engine.prewarm({"modelPath": model})
    fit_params = list(inspect.signature(engine_name(engine, "_fit")).parameters)
    styled_of = engine_name(engine, "_styled")

    for pdf in pdfs:
        for lang in ("zh", "fr"):
            record = {"fits": [], "lines": [], "missing": set()}

            def fit(*args, **kwargs):
                slot = args[fit_params.index("slot")]
                size, lines = original_fit(*args, **kwargs)
                if size is not None:
                    record["fits"].append((len(slot["lines"]), size / max(slot["size"], 1.0)))
                    # Lines that open a paragraph do not count below: only a
                    # line break can put a closing mark at a line's start.
                    if fit_params[0] == "styled":
                        text = args[0].text
                        for start, end in lines:
                            record["lines"].append((text[start:end], start == 0 or text[start - 1] == "\n"))
                    else:
                        for index, line in enumerate(lines):
                            record["lines"].append((line, index == 0))
                return size, lines

            original_fit, undo = patch_engine("_fit", fit)
            try:
                prepared = engine.prepareRun(pdf, None, "en", lang, {"modelPath": model})
                run = engine._runs[prepared["preparedRunId"]]
                prose = Prose(lang)
                translations = {u["unitId"]: prose.translate(u["sourceText"]) for u in run.units
                                if u["requiresTranslation"]}
                out_dir = tempfile.mkdtemp(prefix="kestrin-quality-")
                for page in prepared["pages"]:
                    engine.renderPages(prepared["preparedRunId"], translations, out_dir, pages=[page])
                for unit in run.units:
                    if unit["unitId"] not in translations:
                        continue
                    slot = unit["slot"]
                    if styled_of is not None:
                        styled = styled_of(translations[unit["unitId"]], slot, lang)
                        lost = any(not c.isspace() and not style[0].faces[style[0].index_of(c)].glyph(c)
                                   for c, style in zip(styled.text, styled.styles))
                    else:
                        text = engine_name(engine, "_PLACEHOLDER").sub(lambda m: slot["placeholders"][m.group(0)],
                                                       translations[unit["unitId"]])
                        _, face = engine_name(engine, "_target_face")(text, lang, slot["bold"])
                        lost = any(not c.isspace() and not face.covers(c) for c in text)
                    if lost:
                        record["missing"].add(unit["unitId"])
            finally:
                undo()

            doc = fitz.open(pdf)
            numbers = margin_numbers(doc)
            recognised = 0
            for page, token in numbers.items():
                for unit in run.units:
                    words = re.sub(r"\{/?s\d+\}", " ", unit["sourceText"]).split()
                    if unit["pageNumber"] == page and not unit["requiresTranslation"] and token in words:
                        recognised += 1
                        break
            single = [ratio for count, ratio in record["fits"] if count == 1]
            texts = [u["sourceText"] for u in run.units]
            broken = sum(1 for t in texts if re.search(r"\b[A-Z]{2,}- [A-Z]{2,}", t)
                         or re.search(r"(?:https?://|www\.)\S*\s+\S*/", t)
                         or re.search(r"\w@\w+\.\w+", t) and re.search(r"\w-\s\w+@", t))
            frames = getattr(run.document, "frames", {})
            print(json.dumps({
                "document": os.path.basename(pdf), "lang": lang, "pages": len(prepared["pages"]),
                "sizeRatioMedian": round(statistics.median(single), 3) if single else None,
                "singleLineUnits": len(single),
                "unitsWithMissingGlyph": [len(record["missing"]), len(translations)],
                "pageNumbers": {"present": len(numbers), "keptAsTheyAre": recognised},
                "closingPunctuationLineStarts": [
                    sum(1 for t, opening in record["lines"] if t[:1] in CLOSING and not opening),
                    sum(1 for t, opening in record["lines"] if not opening)] if lang == "zh" else None,
                "brokenJoins": broken,
                "styleRuns": sum(1 for u in run.units if u["slot"].get("styles")),
                "tableCells": sum(1 for u in run.units if u["slot"].get("tableCell")
                                  or u["slot"].get("fixedWidth") and u["kind"] != "contents"),
                "turnedPageUnits": sum(1 for u in run.units if u["requiresTranslation"] and
                                       frames.get(u["pageNumber"], (1, 0, 0, 1, 0, 0)) != (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)),
            }, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
