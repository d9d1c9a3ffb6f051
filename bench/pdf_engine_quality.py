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

- proseLeftInSource (Chinese only): the share of the source's words of four
  letters or more, outside fixed-pitch faces, that are still on the
  translated pages;
- glyphsUnderTranslation: source glyphs that a translated glyph covers (by
  more than a quarter of the source glyph's band);
- overprints: pairs of translated glyphs on different lines that cover each
  other;
- wordsCut: set lines that end between two letters of a Latin word;
- pagesPerSecond: pages rendered per second of CPU time.

usage: pdf_engine_quality.py --corpus CORPUS_TSV PACK_DIR
"""

import inspect
import json
import os
import re
import statistics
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


def _bands(page):
    """Glyph bands (x0, baseline - 0.6 size, x1, baseline) of a page's upright
    characters: those set in the faces the engine adds, and the others."""
    ours, theirs = [], []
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
    with open(list_path, encoding="utf-8") as handle:
        entries = [row.rstrip("\n").split("\t") for row in handle if row.strip()]
    for path, pages, what in entries:
        first, _, last = pages.partition("-")
        source = fitz.open(path)
        wanted = list(range(int(first), min(int(last or first), source.page_count) + 1))
        for lang in ("zh", "fr"):
            del cuts[:]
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
            overprints = under = words_before = words_after = 0
            for result in results:
                if not result.get("artifactPath"):
                    continue
                artifact = fitz.open(result["artifactPath"])
                o, u = page_clashes(artifact[0])
                overprints += o
                under += u
                words_before += len(prose_words(source[result["pageNumber"] - 1]))
                words_after += len(prose_words(artifact[0]))
            engine.disposeRun(prepared["preparedRunId"])
            print(json.dumps({
                "document": os.path.basename(path), "pages": pages, "exercises": what, "lang": lang,
                "translatedUnits": sum(r["translatedUnitCount"] for r in results),
                "keptUnits": sum(r.get("fallbackUnitCount", 0) for r in results),
                "proseLeftInSource": round(words_after / words_before, 3)
                if lang == "zh" and words_before else None,
                "glyphsUnderTranslation": under,
                "overprints": overprints,
                "wordsCut": len(cuts),
                "pagesPerSecond": round(len(wanted) / elapsed, 2) if elapsed else None,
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
                        text = engine._PLACEHOLDER.sub(lambda m: slot["placeholders"][m.group(0)],
                                                       translations[unit["unitId"]])
                        _, face = engine._target_face(text, lang, slot["bold"])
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
                "tableCells": sum(1 for u in run.units if u["slot"].get("fixedWidth")
                                  and u["kind"] != "contents"),
                "turnedPageUnits": sum(1 for u in run.units if u["requiresTranslation"] and
                                       frames.get(u["pageNumber"], (1, 0, 0, 1, 0, 0)) != (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)),
            }, ensure_ascii=False), flush=True)


if __name__ == "__main__":
    main()
