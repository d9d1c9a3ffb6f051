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


def main():
    pack_dir, pdfs = sys.argv[1], sys.argv[2:]
    sys.path.insert(0, pack_dir)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack_dir, "assets", "babeldoc")
    import fitz
    from pdf2zh import kestrin_engine as engine

    model = os.path.join(pack_dir, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")
    engine.prewarm({"modelPath": model})
    fit_params = list(inspect.signature(engine._fit).parameters)

    for pdf in pdfs:
        for lang in ("zh", "fr"):
            record = {"fits": [], "lines": [], "missing": set()}
            original_fit = engine._fit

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

            engine._fit = fit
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
                    if hasattr(engine, "_styled"):
                        styled = engine._styled(translations[unit["unitId"]], slot, lang)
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
                engine._fit = original_fit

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
