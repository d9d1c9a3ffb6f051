"""The layout engine called directly, without the worker, its protocol or the
application: prepares the given pages of a PDF and renders them one page per
call, as the application asks the worker to. Prints one JSON line with the
milliseconds per page of each phase.

usage: pdf_engine_baseline.py PACK_DIR PDF OUT_DIR
"""

import json
import os
import sys
import time


def main():
    pack_dir, pdf, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.path.insert(0, pack_dir)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack_dir, "assets", "babeldoc")
    from pdf2zh import kestrin_engine as engine

    model = os.path.join(pack_dir, "models", "doclayout_yolo_docstructbench_imgsz1024.onnx")
    started = time.perf_counter()
    engine.prewarm({"modelPath": model})
    warm_ms = (time.perf_counter() - started) * 1000.0

    started = time.perf_counter()
    prepared = engine.prepareRun(pdf, None, "en", "zh", {"modelPath": model})
    units = engine.collectUnits(prepared["preparedRunId"])
    prepare_ms = (time.perf_counter() - started) * 1000.0
    pages = prepared["pages"]

    # The same real Chinese prose the worker benchmark sends, unit by unit.
    prose_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "zh-prose.txt")
    with open(prose_path, encoding="utf-8") as f:
        prose = f.read().replace("\n", "")
    translations = {}
    cursor = 0
    for u in units:
        if not u["requiresTranslation"]:
            continue
        n = max(1, u["sourceChars"] // 2)
        if cursor + n > len(prose):
            cursor = 0
        translations[u["unitId"]] = prose[cursor:cursor + n]
        cursor += n
    started = time.perf_counter()
    for page in pages:
        engine.renderPages(prepared["preparedRunId"], translations, out_dir, pages=[page],
                           onPageResult=lambda result: None)
    render_ms = (time.perf_counter() - started) * 1000.0
    print(json.dumps({"pages": len(pages), "warmMs": warm_ms, "prepareMsPerPage": prepare_ms / len(pages),
                      "renderMsPerPage": render_ms / len(pages)}))


if __name__ == "__main__":
    main()
