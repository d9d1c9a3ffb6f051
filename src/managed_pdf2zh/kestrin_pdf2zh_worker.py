# -*- coding: utf-8 -*-
"""Kestrin PDF layout worker.

A thin host around the layout pack's engine module (pdf2zh.kestrin_engine):
it reads one JSON request per line on standard input and writes JSON events,
one per line, on a private copy of the standard output it inherited. Anything
else (engine output, warnings, diagnostics) goes to standard error. Requests
are read and events built through the pack's protocol module
(pdf2zh.kestrin_protocol), which the application prints from its own
declarations of the messages.

The application writes this file at every worker start; it is not meant to be
edited in place. It is one file, longer than our other sources, because the
application carries it as a single text compiled into the executable and
writes and runs it as one program; the engine it hosts is in the layout pack.
"""

import importlib
import json
import os
import sys
import threading
import time
import traceback

from pdf2zh import kestrin_protocol as wire

_emit_lock = threading.Lock()
_prepare_cache = {}  # internal key -> entry; insertion order = least recently used first
_persistent_cache_owner_keys = set()
_DEFAULT_PREPARE_CACHE_ENTRIES = 6
_MAX_PREPARE_CACHE_ENTRIES = 32

_protocol = None
_engine = None


# ---------------------------------------------------------------------------
# Protocol stream


def make_protocol_channel():
    stream = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8", errors="backslashreplace")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    return stream


def emit(payload):
    line = json.dumps(payload, ensure_ascii=False, separators=(", ", ": "), default=str)
    with _emit_lock:
        _protocol.write(line + "\n")
        _protocol.flush()


def emit_stage(job_id, stage, status, duration_ms=None, details=None):
    fields = {}
    if duration_ms is not None:
        fields["duration_ms"] = int(duration_ms)
    if details:
        fields["details"] = details
    emit(wire.stage_event(job_id, stage=stage, status=status, **fields))


def safe_error(error):
    return ("%s: %s" % (type(error).__name__, error))[:800]


# ---------------------------------------------------------------------------
# Limits


def memory_limit_mib():
    """The data memory cap the application set on this process, in MiB, or None."""
    try:
        import resource
        soft = resource.getrlimit(resource.RLIMIT_DATA)[0]
    except Exception:
        return None
    if soft == resource.RLIM_INFINITY:
        return None
    return soft >> 20


def is_out_of_memory(error):
    if isinstance(error, MemoryError):
        return True
    # MuPDF reports an allocation it could not make as an error of its own
    # ("malloc (N bytes) failed"), which PyMuPDF raises as a RuntimeError.
    text = str(error)
    return isinstance(error, RuntimeError) and "alloc" in text and "failed" in text


def out_of_memory_message(request):
    limit = memory_limit_mib()
    limit_text = "（%d MiB）" % limit if limit is not None else ""
    pages = getattr(request, "pages", None)
    if isinstance(pages, list) and pages:
        return "第 %s 页的处理所需内存超过了 PDF 组件的上限%s，已停止并重启 PDF 组件。" % (
            ", ".join(str(p) for p in pages), limit_text)
    return "页面处理所需内存超过了 PDF 组件的上限%s，已停止并重启 PDF 组件。" % limit_text


def run_test_hook(stage, request):
    """Test hook only, never set in use: KESTRIN_PDF_WORKER_TEST_HOOK="spin:<stage>" makes
    the request of that stage ("prepare" or "render") run without end, as a page the engine
    cannot finish would; "grow:<stage>" makes it allocate memory without bound. A third
    part, ":<page>", limits it to requests that include that page."""
    parts = os.environ.get("KESTRIN_PDF_WORKER_TEST_HOOK", "").split(":")
    if len(parts) < 2 or parts[1] != stage:
        return
    if len(parts) > 2 and int(parts[2]) not in (request.pages or []):
        return
    if parts[0] == "spin":
        while True:
            pass
    if parts[0] == "grow":
        held = []
        while True:
            held.append(bytearray(16 << 20))


# ---------------------------------------------------------------------------
# Settings and diagnostics


def _flag_on(value):
    return value in ("1", "true", "yes", "on")


def diagnostics_enabled():
    return _flag_on(os.environ.get("KESTRIN_PDF_DIAGNOSTICS", "").strip().lower())


def emit_diagnostic(name, **fields):
    if not diagnostics_enabled():
        return
    payload = {"event": name}
    payload.update(fields)
    sys.stderr.write("[kestrin-pdf-diagnostic] "
                     + json.dumps(payload, ensure_ascii=False, sort_keys=True, default=str) + "\n")
    sys.stderr.flush()


def prepare_cache_max_entries():
    try:
        value = int(os.environ.get("KESTRIN_PDF_PREPARE_CACHE_ENTRIES", "").strip())
    except ValueError:
        value = _DEFAULT_PREPARE_CACHE_ENTRIES
    return max(1, min(_MAX_PREPARE_CACHE_ENTRIES, value))


def jobs_root():
    return os.environ.get("KESTRIN_PDF_PREPARE_CACHE_JOBS_ROOT", "").strip()


def single_page_deflate_default():
    return _flag_on(os.environ.get("KESTRIN_PDF_SINGLE_PAGE_DEFLATE", "").lower())


def single_page_deflate_images_default():
    return os.environ.get("KESTRIN_PDF_SINGLE_PAGE_DEFLATE_IMAGES", "").lower() not in (
        "0", "false", "no", "off")


def _monotonic_ms():
    return time.perf_counter() * 1000.0


# ---------------------------------------------------------------------------
# Linux CPU session for the layout model


def physical_core_count():
    try:
        cpus = sorted(os.sched_getaffinity(0))
    except AttributeError:
        cpus = list(range(os.cpu_count() or 1))
    pairs = set()
    for cpu in cpus:
        base = "/sys/devices/system/cpu/cpu%d/topology" % cpu
        try:
            with open(os.path.join(base, "physical_package_id")) as handle:
                package = handle.read().strip()
            with open(os.path.join(base, "core_id")) as handle:
                core = handle.read().strip()
        except OSError:
            continue
        pairs.add((package, core))
    if pairs:
        return len(pairs)
    return max(1, len(cpus) // 2)


def _intra_op_threads():
    cores = physical_core_count()
    raw = os.environ.get("KESTRIN_PDF_ORT_INTRA_OP_THREADS", "").strip()
    try:
        value = int(raw) if raw else cores
    except ValueError:
        value = cores
    return max(1, min(64, value)), cores


def configure_linux_cpu_layout_session(model_path):
    if not sys.platform.startswith("linux"):
        return None
    getter = getattr(_engine, "get_layout_model", None)
    if not callable(getter):
        return None
    model = getter(model_path)
    session = getattr(model, "model", None)
    get_providers = getattr(session, "get_providers", None)
    if not callable(get_providers):
        return None
    before = list(get_providers())
    if any(p not in ("AzureExecutionProvider", "CPUExecutionProvider") for p in before):
        return None
    import onnxruntime

    threads, cores = _intra_op_threads()
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = threads
    options.add_session_config_entry("session.intra_op.allow_spinning", "1")
    optimized = model_path + ".optimized"
    path = optimized if os.path.isfile(optimized) else model_path
    model.model = onnxruntime.InferenceSession(path, sess_options=options,
                                               providers=["CPUExecutionProvider"])
    return {
        "providersBefore": before,
        "providersAfter": list(model.model.get_providers()),
        "intraOpThreads": threads,
        "physicalCoreCount": cores,
    }


# ---------------------------------------------------------------------------
# Persistent layout cache owners


def _read_json(path):
    with open(path, "r", encoding="utf-8") as handle:
        return json.load(handle)


def discover_persistent_cache_owner_keys(model_path):
    root = jobs_root()
    signature = getattr(_engine, "persistent_layout_model_signature", None)
    schema = getattr(_engine, "_PERSISTENT_LAYOUT_CACHE_SCHEMA", None)
    version = getattr(_engine, "ENGINE_VERSION", None)
    if not root or not callable(signature) or schema is None or not version:
        return []
    try:
        model = signature(model_path)
        jobs = os.listdir(root)
    except Exception:
        return []
    owners = set()
    for job in jobs:
        job_dir = os.path.join(root, job)
        if not os.path.isdir(job_dir):
            continue
        try:
            source = _read_json(os.path.join(job_dir, "pdf_source.json"))
            entries = os.listdir(os.path.join(job_dir, "pdf-prepare-cache", "v1"))
        except Exception:
            continue
        fingerprint = source.get("sourceFingerprint") if isinstance(source, dict) else None
        fingerprint = "" if fingerprint is None else str(fingerprint)
        for entry in entries:
            entry_dir = os.path.join(job_dir, "pdf-prepare-cache", "v1", entry)
            try:
                manifest = _read_json(os.path.join(entry_dir, "manifest.json"))
            except Exception:
                continue
            if (isinstance(manifest, dict)
                    and manifest.get("schemaVersion") == schema
                    and manifest.get("engineVersion") == version
                    and manifest.get("sourceFingerprint") == fingerprint
                    and manifest.get("model") == model
                    and manifest.get("layoutFile") == "layout.npz"
                    and os.path.isfile(os.path.join(entry_dir, "layout.npz"))):
                owners.add(job)
                break
    return sorted(owners)


def remember_persistent_cache_owner(owner_key, options):
    cache_dir = str(wire.PrepareOptions(options).persistent_layout_cache_dir or "").strip()
    if (owner_key and cache_dir
            and os.path.isfile(os.path.join(cache_dir, "manifest.json"))
            and os.path.isfile(os.path.join(cache_dir, "layout.npz"))):
        _persistent_cache_owner_keys.add(owner_key)


def cached_owner_keys():
    root = jobs_root()
    if root:
        for owner in list(_persistent_cache_owner_keys):
            if not os.path.isdir(os.path.join(root, owner, "pdf-prepare-cache", "v1")):
                _persistent_cache_owner_keys.discard(owner)
    keys = sorted(_persistent_cache_owner_keys)
    for entry in _prepare_cache.values():
        owner = entry.get("ownerKey")
        if owner and owner not in keys:
            keys.append(owner)
    return keys


# ---------------------------------------------------------------------------
# In-memory cache of prepared runs


def _internal_key(cache_key, run_id):
    return cache_key if cache_key else "prepared:%s" % run_id


def dispose_cached_run(run_id, ignore_errors):
    try:
        _engine.disposeRun(run_id)
    except Exception:
        if not ignore_errors:
            raise


def cache_prepared_run(entry):
    key = _internal_key(entry["cacheKey"], entry["preparedRunId"])
    old = _prepare_cache.pop(key, None)
    if old is not None and old["preparedRunId"] != entry["preparedRunId"]:
        dispose_cached_run(old["preparedRunId"], True)
    _prepare_cache[key] = entry
    capacity = prepare_cache_max_entries()
    while len(_prepare_cache) > capacity:
        oldest = next(iter(_prepare_cache))
        evicted = _prepare_cache.pop(oldest)
        dispose_cached_run(evicted["preparedRunId"], True)


def remove_cached_run(run_id):
    for key, entry in list(_prepare_cache.items()):
        if entry["preparedRunId"] == run_id:
            return _prepare_cache.pop(key)
    return None


def dispose_prepare_cache():
    entries = list(_prepare_cache.values())
    _prepare_cache.clear()
    first = None
    for entry in entries:
        try:
            _engine.disposeRun(entry["preparedRunId"])
        except Exception as error:
            if first is None:
                first = error
    if first is not None:
        raise first


# ---------------------------------------------------------------------------
# Prepare, render, dispose


def timed_prepare_run(job_id, args):
    buckets = {"fontAssets": 0.0, "prepareDocument": 0.0, "layout": 0.0, "unitCollection": 0.0}
    names = {
        "check_bundled_fonts": "fontAssets",
        "prepare_pdf_document": "prepareDocument",
        "build_layout_mask": "layout",
        "collect_page_units": "unitCollection",
    }
    originals = {}

    def wrap(name, bucket, function):
        def timed(*call_args, **call_kwargs):
            started = time.perf_counter()
            cpu_started = time.process_time() if bucket == "layout" else None
            try:
                return function(*call_args, **call_kwargs)
            finally:
                elapsed = (time.perf_counter() - started) * 1000.0
                buckets[bucket] += elapsed
                if bucket == "layout":
                    options = call_args[3] if len(call_args) > 3 and isinstance(call_args[3], dict) else {}
                    emit_diagnostic(
                        "layout_page",
                        jobId=job_id,
                        pageIndex=call_args[1] if len(call_args) > 1 else None,
                        durationMs=round(elapsed, 3),
                        processCpuMs=round((time.process_time() - cpu_started) * 1000.0, 3),
                        layoutImgsz=options.get("layoutImgsz"),
                    )
        return timed

    for name, bucket in names.items():
        function = getattr(_engine, name, None)
        if function is not None:
            originals[name] = function
            setattr(_engine, name, wrap(name, bucket, function))
    started = time.perf_counter()
    try:
        prepared = _engine.prepareRun(*args)
    finally:
        total = (time.perf_counter() - started) * 1000.0
        for name, function in originals.items():
            setattr(_engine, name, function)
    timings = wire.pdf_prepare_timings(
        total=int(total),
        font_assets=int(buckets["fontAssets"]),
        prepare_document=int(buckets["prepareDocument"]),
        layout=int(buckets["layout"]),
        unit_collection=int(buckets["unitCollection"]),
        other=max(0, int(total - sum(buckets.values()))),
        cache_reset=0)
    return prepared, timings


def _cpu_affinity():
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return None


def build_prepare_options(request, scratch_dir):
    options = dict(request.options or {})
    if scratch_dir:
        options["scratchDir"] = scratch_dir
        options.setdefault("cleanupScratchDir", False)
    model_path = os.environ.get("KESTRIN_DOCLAYOUT_MODEL")
    if model_path and "modelPath" not in options:
        options["modelPath"] = model_path
    if request.given("thread") and "thread" not in options:
        options["thread"] = int(request.thread or 1)
    if request.given("layout_imgsz") and "layoutImgsz" not in options:
        options["layoutImgsz"] = request.layout_imgsz
    if "singlePageDeflate" not in options:
        options["singlePageDeflate"] = single_page_deflate_default()
    if "singlePageDeflateImages" not in options:
        options["singlePageDeflateImages"] = single_page_deflate_images_default()
    return options


def run_prepare(job_id, request):
    started = time.perf_counter()
    run_test_hook("prepare", request)
    source = request.file
    output_dir = request.output_dir
    scratch_dir = request.tmp_dir or (os.path.join(output_dir, "tmp") if output_dir else None)
    options = build_prepare_options(request, scratch_dir)
    if scratch_dir:
        os.makedirs(scratch_dir, exist_ok=True)
    pages = request.pages
    emit_diagnostic(
        "prepare_request",
        jobId=job_id,
        pageCount=len(pages) if pages is not None else 0,
        langIn=request.lang_in,
        langOut=request.lang_out,
        threadCount=options.get("thread"),
        layoutImgsz=options.get("layoutImgsz"),
        cpuAffinity=_cpu_affinity(),
        processId=os.getpid(),
    )
    cache_key = str(request.cache_key or "")
    owner_key = str(request.cache_owner_key or "")
    capacity = prepare_cache_max_entries()
    hit = False
    tier = "miss"
    emit_stage(job_id, "preparePdfWindow", "started")

    prepared = None
    units = None
    timings = None
    reset = getattr(_engine, "resetRun", None)
    if cache_key and cache_key in _prepare_cache and callable(reset):
        entry = _prepare_cache[cache_key]
        reset_started = time.perf_counter()
        try:
            reset(entry["preparedRunId"])
        except Exception:
            _prepare_cache.pop(cache_key, None)
            dispose_cached_run(entry["preparedRunId"], True)
        else:
            reset_ms = int((time.perf_counter() - reset_started) * 1000.0)
            _prepare_cache.pop(cache_key)
            _prepare_cache[cache_key] = entry
            prepared = entry["prepared"]
            units = entry["units"]
            timings = wire.pdf_prepare_timings(
                total=reset_ms, font_assets=0, prepare_document=0, layout=0, unit_collection=0,
                other=0, cache_reset=reset_ms)
            hit = True
            tier = "memory"

    if prepared is None:
        if not callable(reset):
            dispose_prepare_cache()
        prepared, timings = timed_prepare_run(job_id, (
            source, pages, request.lang_in, request.lang_out, options))
        if prepared.get("persistentLayoutCacheHit") is True:
            hit = True
            tier = "disk"
        run_id = prepared["preparedRunId"]
        try:
            units = _engine.collectUnits(run_id)
        except BaseException:
            dispose_cached_run(run_id, True)
            raise
        cache_prepared_run({"cacheKey": cache_key, "ownerKey": owner_key, "preparedRunId": run_id,
                            "prepared": prepared, "units": units})
        remember_persistent_cache_owner(owner_key, options)

    duration_ms = int((time.perf_counter() - started) * 1000.0)
    emit_diagnostic("prepare_result", jobId=job_id, durationMs=duration_ms, timingsMs=timings,
                    pageCount=len(prepared.get("pages") or []), unitCount=len(units))
    owners = cached_owner_keys()
    emit_stage(job_id, "preparePdfWindow", "completed", duration_ms, {
        "preparedRunId": prepared.get("preparedRunId"),
        "pageCount": len(prepared.get("pages") or []),
        "unitCount": len(units),
        "sourceChars": sum(int(u.get("sourceChars") or 0) for u in units),
        "cacheHit": hit,
        "cacheTier": tier,
        "cacheEntryCount": len(_prepare_cache),
        "cacheMaxEntries": capacity,
        "cachedOwnerKeys": owners,
        "timingsMs": timings,
    })
    emit(wire.prepared_pdf_window_event(
        job_id, prepared_run=prepared, units=units, cache_hit=hit, cache_tier=tier,
        cached_owner_keys=owners, timings_ms=timings))


def run_render(job_id, request):
    started = time.perf_counter()
    run_test_hook("render", request)
    run_id = request.prepared_run_id
    output_dir = request.output_dir
    translations = request.translations_by_unit_id or {}
    emit_stage(job_id, "renderPdfWindow", "started")
    counts = {"pages": 0, "failed": 0}

    def on_page_result(result):
        counts["pages"] += 1
        if wire.PdfPageResult(result).status == "failed":
            counts["failed"] += 1
        emit(wire.page_result_event(job_id, page_result=result))

    results = _engine.renderPages(run_id, translations, output_dir, pages=request.pages,
                                  onPageResult=on_page_result)
    emit_stage(job_id, "renderPdfWindow", "completed", (time.perf_counter() - started) * 1000.0,
               {"pageCount": counts["pages"], "failedPageCount": counts["failed"]})
    emit(wire.done_event(job_id, result_count=len(results)))


def run_dispose(job_id, request):
    run_id = request.prepared_run_id
    if run_id:
        remove_cached_run(run_id)
        _engine.disposeRun(run_id)
    emit(wire.disposed_pdf_window_event(job_id, cached_owner_keys=cached_owner_keys()))


# ---------------------------------------------------------------------------
# Main


def main():
    global _protocol, _engine
    _protocol = make_protocol_channel()
    started = time.time()
    try:
        emit(wire.warming_event(step=1, total_steps=2, label="加载 PDF engine"))
        _engine = importlib.import_module("pdf2zh.kestrin_engine")
        model_path = os.environ.get("KESTRIN_DOCLAYOUT_MODEL")
        if not model_path or not os.path.isfile(model_path):
            raise RuntimeError("KESTRIN_DOCLAYOUT_MODEL is missing or does not point to a file; "
                               "update the Kestrin PDF component pack.")
        session = configure_linux_cpu_layout_session(model_path)
        emit(wire.warming_event(step=2, total_steps=2, label="预热版面模型"))
        capabilities = _engine.prewarm({"modelPath": model_path})
        if session is not None:
            capabilities["linuxCpuSession"] = session
        _persistent_cache_owner_keys.update(discover_persistent_cache_owner_keys(model_path))
    except Exception:
        emit(wire.fatal_event(message=traceback.format_exc(limit=8)))
        sys.exit(3)

    timings = capabilities.get("timingsMs") if isinstance(capabilities, dict) else None
    warmup = timings.get("syntheticLayoutPrediction") if isinstance(timings, dict) else None
    # The warm-up keys keep the names the application has always read.
    emit(wire.ready_event(
        import_ms=int((time.time() - started) * 1000),
        yolo_warmup_ms=warmup,
        yolo_warmup_status="completed",
        yolo_warmup_device="onnx",
        capabilities=capabilities,
        cached_owner_keys=cached_owner_keys(),
    ))

    for raw in sys.stdin:
        line = raw.strip()
        if not line:
            continue
        try:
            job = json.loads(line)
        except ValueError:
            emit(wire.error_event(message="invalid job json"))
            continue
        if not isinstance(job, dict):
            emit(wire.error_event(message="invalid job json"))
            continue
        job_id = wire.request_id(job)
        request = wire.read_request(job)
        out_of_memory = False
        try:
            if isinstance(request, wire.PingRequest):
                emit(wire.pong_event(job_id))
            elif isinstance(request, wire.ExitRequest):
                break
            elif isinstance(request, wire.PrepareRequest):
                run_prepare(job_id, request)
            elif isinstance(request, wire.RenderRequest):
                run_render(job_id, request)
            elif isinstance(request, wire.DisposeRequest):
                run_dispose(job_id, request)
            else:
                emit(wire.error_event(job_id, message="unknown cmd: %s" % job.get("cmd")))
        except BaseException as error:  # interpreter exit and interrupts inside the engine too
            if is_out_of_memory(error):
                out_of_memory = True
            else:
                emit(wire.error_event(job_id, message=safe_error(error),
                                      cached_owner_keys=cached_owner_keys()))
        if out_of_memory:
            # Reported once the exception, and what its frames held, is gone.
            # The process ends: memory a failed engine call left half-built is
            # not to be trusted, and the application starts a fresh worker.
            emit(wire.out_of_memory_event(job_id, message=out_of_memory_message(request)))
            os._exit(4)
    sys.exit(0)


if __name__ == "__main__":
    main()
