"""The layout engine's render on a real PDF with real translated text.

Prepares every page of the PDF with the pack's engine, gives each unit that
needs translation a piece of real prose of the target language (Chinese or
French, taken in order from bench/fixtures, about as long as a translation of
the unit would be), renders the pages one per call as the application asks the
worker to, and times the render on one core in CPU time (the best of
KESTRIN_BENCH_PASSES passes, 3 by default): on a machine busy with other work,
wall time measures the machine more than the engine. Writes the job it rendered
(boxes, sizes and the text of every translated unit) as JSON, so the plain
PyMuPDF script can set the same text into the same boxes, and prints one JSON
line with the figures.

usage: pdf_engine_render.py PACK_DIR PDF LANG OUT_DIR JOB_JSON
"""

import json
import os
import re
import sys
import time

_PLACEHOLDER = re.compile(r"\{v\d+\}")


class Prose:
    """Real prose of one language, handed out in order."""

    # Characters of translation per character of English source.
    RATIO = {"zh": 0.45, "fr": 1.15}

    def __init__(self, lang):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "fixtures", "%s-prose.txt" % lang), encoding="utf-8") as handle:
            self.text = " ".join(line.strip() for line in handle if line.strip())
        self.ratio = self.RATIO[lang]
        self.pos = 0

    def translate(self, source):
        wanted = max(2, int(len(_PLACEHOLDER.sub("", source)) * self.ratio))
        if self.pos + wanted > len(self.text):
            self.pos = 0
        piece = self.text[self.pos:self.pos + wanted].strip()
        self.pos += wanted
        # A translator keeps the placeholders of inline formulas.
        placeholders = _PLACEHOLDER.findall(source)
        return (piece + " " + " ".join(placeholders)).strip() if placeholders else piece


def main():
    pack_dir, pdf, lang, out_dir, job_path = sys.argv[1:6]
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
    sys.path.insert(0, pack_dir)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack_dir, "assets", "babeldoc")
    from pdf2zh import kestrin_engine as engine

    model = os.path.join(pack_dir, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")
    engine.prewarm({"modelPath": model})
    prepared = engine.prepareRun(pdf, None, "en", lang, {"modelPath": model})
    units = engine.collectUnits(prepared["preparedRunId"])
    prose = Prose(lang)
    translations = {u["unitId"]: prose.translate(u["sourceText"]) for u in units
                    if u["requiresTranslation"]}

    # The best of a few passes over the document: on a busy machine the
    # slowest passes measure the machine, not the engine.
    render_s = None
    for _ in range(max(1, int(os.environ.get("KESTRIN_BENCH_PASSES", "3")))):
        results = []
        started = time.process_time()
        for page in prepared["pages"]:
            page_units = {u["unitId"]: translations[u["unitId"]] for u in units
                          if u["pageNumber"] == page and u["unitId"] in translations}
            results += engine.renderPages(prepared["preparedRunId"], page_units, out_dir, pages=[page],
                                          onPageResult=lambda result: None)
        elapsed = time.process_time() - started
        render_s = elapsed if render_s is None else min(render_s, elapsed)

    # The job for the plain script: what the engine decided, nothing of how.
    run = engine._runs[prepared["preparedRunId"]]
    job = {"pdf": pdf, "lang": lang, "units": []}
    for unit in run.units:
        if unit["unitId"] not in translations:
            continue
        slot = unit["slot"]
        text = _PLACEHOLDER.sub(lambda m: slot["placeholders"].get(m.group(0), ""),
                                translations[unit["unitId"]])
        job["units"].append({"page": unit["pageNumber"], "bbox": list(slot["bbox"]),
                             "size": slot["size"], "lineFactor": slot["lineFactor"],
                             "spans": [list(s) for line in slot["lines"] for s in line["spans"]],
                             "text": text})
    with open(job_path, "w", encoding="utf-8") as handle:
        json.dump(job, handle, ensure_ascii=False)

    text = "".join(translations.values())
    print(json.dumps({
        "pages": len(prepared["pages"]),
        "renderSeconds": render_s,
        "pagesPerSecond": len(prepared["pages"]) / render_s if render_s else 0.0,
        "failedPages": sum(1 for r in results if r["status"] == "failed"),
        "translatedUnits": sum(r["translatedUnitCount"] for r in results),
        "fallbackUnits": sum(r.get("fallbackUnitCount", 0) for r in results),
        "distinctCharacters": len(set(text)),
        "translatedCharacters": len(text),
        "artifactBytes": sum(r.get("artifactBytes", 0) for r in results),
        "artifacts": {str(r["pageNumber"]): r["artifactPath"] for r in results if r.get("artifactPath")},
    }))


if __name__ == "__main__":
    main()
