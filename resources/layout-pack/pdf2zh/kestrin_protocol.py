# -*- coding: utf-8 -*-
# Written by kestrin_worker_protocol from the layout worker's message
# declarations (src/managed_pdf2zh/protocol.h); do not edit. Rewrite it with
#   cmake --build --preset default --target update_worker_protocol
# Its length follows the declarations: a class or a builder for each declared
# message and record. It stays one module because the worker and the pack's
# engine, units and writer all import the messages as pdf2zh.kestrin_protocol,
# and it is compared whole with what the declarations print.
"""The layout worker's JSON-lines messages, as the application declares them.

A request arrives as an object with "id", "cmd" and its members; its class reads
the members by name (a required one raises KeyError when missing, any other
reads as None or its default). Events and the records inside them are built by
the functions below: keys come in the declared order, a member not given is
left out, and None is written as null.
"""

_ABSENT = object()


def _head(request_id, event):
    if request_id is _ABSENT:
        return {"event": event}
    return {"id": request_id, "event": event}


def _build(head, members):
    message = dict(head)
    for key, value in members:
        if value is not _ABSENT:
            message[key] = value
    return message


class Message(object):
    """An object received, read by its declared members."""

    __slots__ = ("raw",)
    KEYS = {}

    def __init__(self, raw):
        self.raw = raw

    def given(self, name):
        """Whether the object has the member `name` (null counts)."""
        return self.KEYS[name] in self.raw


class Request(Message):
    """A request; CMD is its "cmd"."""

    __slots__ = ()
    CMD = None


class Record(Message):
    """A record inside a message."""

    __slots__ = ()


def request_id(raw):
    """The "id" of a request object as text; "" when it has none."""
    value = raw.get("id")
    return "" if value is None else str(value)


def read_request(raw):
    """The request object as its class by "cmd", or None for an unknown "cmd"."""
    kind = REQUESTS.get(raw.get("cmd"))
    return kind(raw) if kind is not None else None


# ---------------------------------------------------------------------------
# Requests


class PrepareRequest(Request):
    __slots__ = ()
    CMD = "prepare_pdf_window"
    KEYS = {"file": "file", "pages": "pages", "output_dir": "outputDir", "tmp_dir": "tmpDir", "lang_in": "langIn", "lang_out": "langOut", "thread": "thread", "cache_key": "cacheKey", "cache_owner_key": "cacheOwnerKey", "options": "options", "layout_imgsz": "layoutImgsz"}

    @property
    def file(self):
        """"file": string, required."""
        return self.raw["file"]

    @property
    def pages(self):
        """"pages": list of integer, optional."""
        return self.raw.get("pages")

    @property
    def output_dir(self):
        """"outputDir": string, "" when missing."""
        return self.raw.get("outputDir", "")

    @property
    def tmp_dir(self):
        """"tmpDir": string, "" when missing."""
        return self.raw.get("tmpDir", "")

    @property
    def lang_in(self):
        """"langIn": string, "en" when missing."""
        return self.raw.get("langIn", "en")

    @property
    def lang_out(self):
        """"langOut": string, "zh" when missing."""
        return self.raw.get("langOut", "zh")

    @property
    def thread(self):
        """"thread": integer, 1 when missing."""
        return self.raw.get("thread", 1)

    @property
    def cache_key(self):
        """"cacheKey": string, "" when missing."""
        return self.raw.get("cacheKey", "")

    @property
    def cache_owner_key(self):
        """"cacheOwnerKey": string, "" when missing."""
        return self.raw.get("cacheOwnerKey", "")

    @property
    def options(self):
        """"options": PrepareOptions, optional."""
        return self.raw.get("options")

    @property
    def layout_imgsz(self):
        """"layoutImgsz": integer, optional."""
        return self.raw.get("layoutImgsz")


class RenderRequest(Request):
    __slots__ = ()
    CMD = "render_pdf_window"
    KEYS = {"prepared_run_id": "preparedRunId", "output_dir": "outputDir", "translations_by_unit_id": "translationsByUnitId", "pages": "pages"}

    @property
    def prepared_run_id(self):
        """"preparedRunId": string, required."""
        return self.raw["preparedRunId"]

    @property
    def output_dir(self):
        """"outputDir": string, required."""
        return self.raw["outputDir"]

    @property
    def translations_by_unit_id(self):
        """"translationsByUnitId": object of strings, optional."""
        return self.raw.get("translationsByUnitId")

    @property
    def pages(self):
        """"pages": list of integer, optional."""
        return self.raw.get("pages")


class DisposeRequest(Request):
    __slots__ = ()
    CMD = "dispose_pdf_window"
    KEYS = {"prepared_run_id": "preparedRunId"}

    @property
    def prepared_run_id(self):
        """"preparedRunId": string, "" when missing."""
        return self.raw.get("preparedRunId", "")


class PingRequest(Request):
    __slots__ = ()
    CMD = "ping"
    KEYS = {}


class ExitRequest(Request):
    __slots__ = ()
    CMD = "exit"
    KEYS = {}


REQUESTS = {cls.CMD: cls for cls in (PrepareRequest, RenderRequest, DisposeRequest, PingRequest, ExitRequest)}


# ---------------------------------------------------------------------------
# Events


def warming_event(request_id=_ABSENT, *, step=_ABSENT, total_steps=_ABSENT, label=_ABSENT):
    """The event "warming"; `request_id` for an answer to a request.
    "step": integer, optional.
    "totalSteps": integer, optional.
    "label": string, optional.
    """
    return _build(_head(request_id, "warming"), (
        ("step", step),
        ("totalSteps", total_steps),
        ("label", label),
    ))


def ready_event(request_id=_ABSENT, *, import_ms=_ABSENT, yolo_warmup_ms=_ABSENT, yolo_warmup_status=_ABSENT, yolo_warmup_device=_ABSENT, capabilities=_ABSENT, cached_owner_keys=_ABSENT, mps=_ABSENT, mps_reason=_ABSENT, yolo_warmup_reason=_ABSENT):
    """The event "ready"; `request_id` for an answer to a request.
    "importMs": integer, optional.
    "yoloWarmupMs": integer, optional.
    "yoloWarmupStatus": string, optional.
    "yoloWarmupDevice": string, optional.
    "capabilities": any JSON value, optional.
    "cachedOwnerKeys": list of string, optional.
    "mps": boolean, optional.
    "mpsReason": string, optional.
    "yoloWarmupReason": string, optional.
    """
    return _build(_head(request_id, "ready"), (
        ("importMs", import_ms),
        ("yoloWarmupMs", yolo_warmup_ms),
        ("yoloWarmupStatus", yolo_warmup_status),
        ("yoloWarmupDevice", yolo_warmup_device),
        ("capabilities", capabilities),
        ("cachedOwnerKeys", cached_owner_keys),
        ("mps", mps),
        ("mpsReason", mps_reason),
        ("yoloWarmupReason", yolo_warmup_reason),
    ))


def fatal_event(request_id=_ABSENT, *, message=_ABSENT):
    """The event "fatal"; `request_id` for an answer to a request.
    "message": string, optional.
    """
    return _build(_head(request_id, "fatal"), (
        ("message", message),
    ))


def stage_event(request_id=_ABSENT, *, stage=_ABSENT, status=_ABSENT, duration_ms=_ABSENT, details=_ABSENT):
    """The event "stage"; `request_id` for an answer to a request.
    "stage": string, optional.
    "status": string, optional.
    "durationMs": integer, optional.
    "details": any JSON value, optional.
    """
    return _build(_head(request_id, "stage"), (
        ("stage", stage),
        ("status", status),
        ("durationMs", duration_ms),
        ("details", details),
    ))


def prepared_pdf_window_event(request_id=_ABSENT, *, prepared_run=_ABSENT, units=_ABSENT, cache_hit=_ABSENT, cache_tier=_ABSENT, cached_owner_keys=_ABSENT, timings_ms=_ABSENT):
    """The event "prepared_pdf_window"; `request_id` for an answer to a request.
    "preparedRun": PreparedPdfRun, optional.
    "units": list of PdfTranslationUnit, optional.
    "cacheHit": boolean, optional.
    "cacheTier": string, optional.
    "cachedOwnerKeys": list of string, optional.
    "timingsMs": PdfPrepareTimings, optional.
    """
    return _build(_head(request_id, "prepared_pdf_window"), (
        ("preparedRun", prepared_run),
        ("units", units),
        ("cacheHit", cache_hit),
        ("cacheTier", cache_tier),
        ("cachedOwnerKeys", cached_owner_keys),
        ("timingsMs", timings_ms),
    ))


def page_result_event(request_id=_ABSENT, *, page_result=_ABSENT):
    """The event "page_result"; `request_id` for an answer to a request.
    "pageResult": PdfPageResult, optional.
    """
    return _build(_head(request_id, "page_result"), (
        ("pageResult", page_result),
    ))


def done_event(request_id=_ABSENT, *, result_count=_ABSENT):
    """The event "done"; `request_id` for an answer to a request.
    "resultCount": integer, optional.
    """
    return _build(_head(request_id, "done"), (
        ("resultCount", result_count),
    ))


def disposed_pdf_window_event(request_id=_ABSENT, *, cached_owner_keys=_ABSENT):
    """The event "disposed_pdf_window"; `request_id` for an answer to a request.
    "cachedOwnerKeys": list of string, optional.
    """
    return _build(_head(request_id, "disposed_pdf_window"), (
        ("cachedOwnerKeys", cached_owner_keys),
    ))


def error_event(request_id=_ABSENT, *, message=_ABSENT, cached_owner_keys=_ABSENT):
    """The event "error"; `request_id` for an answer to a request.
    "message": string, optional.
    "cachedOwnerKeys": list of string, optional.
    """
    return _build(_head(request_id, "error"), (
        ("message", message),
        ("cachedOwnerKeys", cached_owner_keys),
    ))


def out_of_memory_event(request_id=_ABSENT, *, message=_ABSENT):
    """The event "out_of_memory"; `request_id` for an answer to a request.
    "message": string, optional.
    """
    return _build(_head(request_id, "out_of_memory"), (
        ("message", message),
    ))


def pong_event(request_id=_ABSENT):
    """The event "pong"; `request_id` for an answer to a request."""
    return _head(request_id, "pong")


# ---------------------------------------------------------------------------
# Records


class PreparedPdfRun(Record):
    __slots__ = ()
    KEYS = {"prepared_run_id": "preparedRunId", "source_page_count": "sourcePageCount", "pages": "pages", "unit_count": "unitCount", "source_chars": "sourceChars"}

    @property
    def prepared_run_id(self):
        """"preparedRunId": string, required."""
        return self.raw["preparedRunId"]

    @property
    def source_page_count(self):
        """"sourcePageCount": integer, required."""
        return self.raw["sourcePageCount"]

    @property
    def pages(self):
        """"pages": list of integer, required."""
        return self.raw["pages"]

    @property
    def unit_count(self):
        """"unitCount": integer, required."""
        return self.raw["unitCount"]

    @property
    def source_chars(self):
        """"sourceChars": integer, required."""
        return self.raw["sourceChars"]


def prepared_pdf_run(*, prepared_run_id, source_page_count, pages, unit_count, source_chars):
    """A PreparedPdfRun object.
    "preparedRunId": string, required.
    "sourcePageCount": integer, required.
    "pages": list of integer, required.
    "unitCount": integer, required.
    "sourceChars": integer, required.
    """
    return _build({}, (
        ("preparedRunId", prepared_run_id),
        ("sourcePageCount", source_page_count),
        ("pages", pages),
        ("unitCount", unit_count),
        ("sourceChars", source_chars),
    ))


class PdfTranslationUnit(Record):
    __slots__ = ()
    KEYS = {"unit_id": "unitId", "page_number": "pageNumber", "order_on_page": "orderOnPage", "source_text": "sourceText", "source_chars": "sourceChars", "kind": "kind", "requires_translation": "requiresTranslation"}

    @property
    def unit_id(self):
        """"unitId": string, required."""
        return self.raw["unitId"]

    @property
    def page_number(self):
        """"pageNumber": integer, required."""
        return self.raw["pageNumber"]

    @property
    def order_on_page(self):
        """"orderOnPage": integer, required."""
        return self.raw["orderOnPage"]

    @property
    def source_text(self):
        """"sourceText": string, required."""
        return self.raw["sourceText"]

    @property
    def source_chars(self):
        """"sourceChars": integer, required."""
        return self.raw["sourceChars"]

    @property
    def kind(self):
        """"kind": string, required."""
        return self.raw["kind"]

    @property
    def requires_translation(self):
        """"requiresTranslation": boolean, required."""
        return self.raw["requiresTranslation"]


def pdf_translation_unit(*, unit_id, page_number, order_on_page, source_text, source_chars, kind, requires_translation):
    """A PdfTranslationUnit object.
    "unitId": string, required.
    "pageNumber": integer, required.
    "orderOnPage": integer, required.
    "sourceText": string, required.
    "sourceChars": integer, required.
    "kind": string, required.
    "requiresTranslation": boolean, required.
    """
    return _build({}, (
        ("unitId", unit_id),
        ("pageNumber", page_number),
        ("orderOnPage", order_on_page),
        ("sourceText", source_text),
        ("sourceChars", source_chars),
        ("kind", kind),
        ("requiresTranslation", requires_translation),
    ))


class PdfPageResult(Record):
    __slots__ = ()
    KEYS = {"page_number": "pageNumber", "status": "status", "artifact_path": "artifactPath", "source_unit_count": "sourceUnitCount", "translated_unit_count": "translatedUnitCount", "source_chars": "sourceChars", "translated_chars": "translatedChars", "fallback_unit_count": "fallbackUnitCount", "empty_translation_count": "emptyTranslationCount", "placeholder_mismatch_count": "placeholderMismatchCount", "artifact_bytes": "artifactBytes", "error": "error"}

    @property
    def page_number(self):
        """"pageNumber": integer, required."""
        return self.raw["pageNumber"]

    @property
    def status(self):
        """"status": string, required."""
        return self.raw["status"]

    @property
    def artifact_path(self):
        """"artifactPath": string, optional."""
        return self.raw.get("artifactPath")

    @property
    def source_unit_count(self):
        """"sourceUnitCount": integer, required."""
        return self.raw["sourceUnitCount"]

    @property
    def translated_unit_count(self):
        """"translatedUnitCount": integer, required."""
        return self.raw["translatedUnitCount"]

    @property
    def source_chars(self):
        """"sourceChars": integer, required."""
        return self.raw["sourceChars"]

    @property
    def translated_chars(self):
        """"translatedChars": integer, required."""
        return self.raw["translatedChars"]

    @property
    def fallback_unit_count(self):
        """"fallbackUnitCount": integer, 0 when missing."""
        value = self.raw.get("fallbackUnitCount")
        return 0 if value is None else value

    @property
    def empty_translation_count(self):
        """"emptyTranslationCount": integer, required."""
        return self.raw["emptyTranslationCount"]

    @property
    def placeholder_mismatch_count(self):
        """"placeholderMismatchCount": integer, required."""
        return self.raw["placeholderMismatchCount"]

    @property
    def artifact_bytes(self):
        """"artifactBytes": integer, optional."""
        return self.raw.get("artifactBytes")

    @property
    def error(self):
        """"error": string, optional."""
        return self.raw.get("error")


def pdf_page_result(*, page_number, status, source_unit_count, translated_unit_count, source_chars, translated_chars, empty_translation_count, placeholder_mismatch_count, artifact_path=_ABSENT, fallback_unit_count=_ABSENT, artifact_bytes=_ABSENT, error=_ABSENT):
    """A PdfPageResult object.
    "pageNumber": integer, required.
    "status": string, required.
    "artifactPath": string, optional.
    "sourceUnitCount": integer, required.
    "translatedUnitCount": integer, required.
    "sourceChars": integer, required.
    "translatedChars": integer, required.
    "fallbackUnitCount": integer, 0 when missing.
    "emptyTranslationCount": integer, required.
    "placeholderMismatchCount": integer, required.
    "artifactBytes": integer, optional.
    "error": string, optional.
    """
    return _build({}, (
        ("pageNumber", page_number),
        ("status", status),
        ("artifactPath", artifact_path),
        ("sourceUnitCount", source_unit_count),
        ("translatedUnitCount", translated_unit_count),
        ("sourceChars", source_chars),
        ("translatedChars", translated_chars),
        ("fallbackUnitCount", fallback_unit_count),
        ("emptyTranslationCount", empty_translation_count),
        ("placeholderMismatchCount", placeholder_mismatch_count),
        ("artifactBytes", artifact_bytes),
        ("error", error),
    ))


class PdfPrepareTimings(Record):
    __slots__ = ()
    KEYS = {"total": "total", "font_assets": "fontAssets", "prepare_document": "prepareDocument", "layout": "layout", "unit_collection": "unitCollection", "other": "other", "cache_reset": "cacheReset"}

    @property
    def total(self):
        """"total": integer, required."""
        return self.raw["total"]

    @property
    def font_assets(self):
        """"fontAssets": integer, required."""
        return self.raw["fontAssets"]

    @property
    def prepare_document(self):
        """"prepareDocument": integer, required."""
        return self.raw["prepareDocument"]

    @property
    def layout(self):
        """"layout": integer, required."""
        return self.raw["layout"]

    @property
    def unit_collection(self):
        """"unitCollection": integer, required."""
        return self.raw["unitCollection"]

    @property
    def other(self):
        """"other": integer, required."""
        return self.raw["other"]

    @property
    def cache_reset(self):
        """"cacheReset": integer, required."""
        return self.raw["cacheReset"]


def pdf_prepare_timings(*, total, font_assets, prepare_document, layout, unit_collection, other, cache_reset):
    """A PdfPrepareTimings object.
    "total": integer, required.
    "fontAssets": integer, required.
    "prepareDocument": integer, required.
    "layout": integer, required.
    "unitCollection": integer, required.
    "other": integer, required.
    "cacheReset": integer, required.
    """
    return _build({}, (
        ("total", total),
        ("fontAssets", font_assets),
        ("prepareDocument", prepare_document),
        ("layout", layout),
        ("unitCollection", unit_collection),
        ("other", other),
        ("cacheReset", cache_reset),
    ))


class PrepareOptions(Record):
    __slots__ = ()
    KEYS = {"cleanup_scratch_dir": "cleanupScratchDir", "persistent_layout_cache_dir": "persistentLayoutCacheDir", "persistent_layout_cache_key": "persistentLayoutCacheKey", "persistent_source_fingerprint": "persistentSourceFingerprint"}

    @property
    def cleanup_scratch_dir(self):
        """"cleanupScratchDir": boolean, False when missing."""
        return self.raw.get("cleanupScratchDir", False)

    @property
    def persistent_layout_cache_dir(self):
        """"persistentLayoutCacheDir": string, "" when missing."""
        return self.raw.get("persistentLayoutCacheDir", "")

    @property
    def persistent_layout_cache_key(self):
        """"persistentLayoutCacheKey": string, "" when missing."""
        return self.raw.get("persistentLayoutCacheKey", "")

    @property
    def persistent_source_fingerprint(self):
        """"persistentSourceFingerprint": string, "" when missing."""
        return self.raw.get("persistentSourceFingerprint", "")


def prepare_options(*, cleanup_scratch_dir=_ABSENT, persistent_layout_cache_dir=_ABSENT, persistent_layout_cache_key=_ABSENT, persistent_source_fingerprint=_ABSENT):
    """A PrepareOptions object.
    "cleanupScratchDir": boolean, False when missing.
    "persistentLayoutCacheDir": string, "" when missing.
    "persistentLayoutCacheKey": string, "" when missing.
    "persistentSourceFingerprint": string, "" when missing.
    """
    return _build({}, (
        ("cleanupScratchDir", cleanup_scratch_dir),
        ("persistentLayoutCacheDir", persistent_layout_cache_dir),
        ("persistentLayoutCacheKey", persistent_layout_cache_key),
        ("persistentSourceFingerprint", persistent_source_fingerprint),
    ))
