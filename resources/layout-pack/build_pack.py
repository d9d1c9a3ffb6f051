#!/usr/bin/python3
"""Builds the Linux PDF layout pack archive reproducibly.

The archive holds one top directory, linux-x64/, with the launchers, the
engine module, the capability file, the placeholder layout model and the
fonts (the Simplified Chinese faces of Debian's Noto Sans CJK, Noto Sans in its
four styles, Noto Sans Math, Noto Sans Symbols 2 and Noto Sans Mono).
Entries are sorted, owners and times are fixed and the gzip header carries no
name or time, so the same inputs always give the same bytes. The archive's
digest, size, unpacked size and file count are written as a C++ header that
the application compiles into its pack profile.
"""

import argparse
import gzip
import hashlib
import io
import os
import shutil
import stat
import sys
import tarfile

PACK_DIRECTORY = "linux-x64"
# 2026-07-30 00:00:00 UTC, the date of the pack's release tag.
FIXED_MTIME = 1785369600
PACK_FILES = [
    "bin/pdf2zh",
    "python/bin/python",
    "pdf2zh/__init__.py",
    "pdf2zh/__main__.py",
    "pdf2zh/kestrin_classes.py",
    "pdf2zh/kestrin_content.py",
    "pdf2zh/kestrin_engine.py",
    "pdf2zh/kestrin_font_metrics.py",
    "pdf2zh/kestrin_fonts.py",
    "pdf2zh/kestrin_model_text.py",
    "pdf2zh/kestrin_page.py",
    "pdf2zh/kestrin_pdf_syntax.py",
    "pdf2zh/kestrin_placement.py",
    "pdf2zh/kestrin_typeset.py",
    "pdf2zh/kestrin_orientation.py",
    "pdf2zh/kestrin_units.py",
    "pdf2zh/kestrin_writer.py",
    "pdf2zh/kestrin_protocol.py",
    "engine-capabilities.json",
    "models/doclayout_yolo_docstructbench_imgsz1024.onnx",
]
FONTS_DIR = "assets/babeldoc/fonts"


def extract_cjk_face(collection, family, target):
    from fontTools.ttLib import TTCollection

    fonts = TTCollection(collection, lazy=True)
    for font in fonts.fonts:
        if font["name"].getDebugName(1) == family:
            font.recalcTimestamp = False
            buffer = io.BytesIO()
            font.save(buffer)
            with open(target, "wb") as handle:
                handle.write(buffer.getvalue())
            return
    raise SystemExit("font family %r not found in %s" % (family, collection))


def stage(source_dir, stage_dir, cjk_regular, cjk_bold, latin, extra_fonts=()):
    if os.path.isdir(stage_dir):
        shutil.rmtree(stage_dir)
    root = os.path.join(stage_dir, PACK_DIRECTORY)
    for relative in PACK_FILES:
        target = os.path.join(root, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(source_dir, relative), target)
        executable = os.stat(os.path.join(source_dir, relative)).st_mode & stat.S_IXUSR
        os.chmod(target, 0o755 if executable else 0o644)
    fonts = os.path.join(root, FONTS_DIR)
    os.makedirs(fonts, exist_ok=True)
    extract_cjk_face(cjk_regular, "Noto Sans CJK SC", os.path.join(fonts, "SourceHanSansCN-Regular.ttf"))
    extract_cjk_face(cjk_bold, "Noto Sans CJK SC", os.path.join(fonts, "SourceHanSansCN-Bold.ttf"))
    shutil.copyfile(latin, os.path.join(fonts, "GoNotoKurrent-Regular.ttf"))
    for path in extra_fonts:
        shutil.copyfile(path, os.path.join(fonts, os.path.basename(path)))
    for name in os.listdir(fonts):
        os.chmod(os.path.join(fonts, name), 0o644)
    return root


def normalised(info):
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.mtime = FIXED_MTIME
    if info.isdir():
        info.mode = 0o755
    elif info.isfile():
        info.mode = 0o755 if info.mode & stat.S_IXUSR else 0o644
    return info


def write_archive(stage_dir, archive):
    entries = []
    for current, dirs, files in os.walk(stage_dir):
        dirs.sort()
        for name in dirs + sorted(files):
            entries.append(os.path.relpath(os.path.join(current, name), stage_dir))
    entries.sort()
    unpacked = 0
    files = 0
    tmp = archive + ".tmp"
    with open(tmp, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0, compresslevel=9) as zipped:
            with tarfile.open(fileobj=zipped, mode="w", format=tarfile.USTAR_FORMAT) as tar:
                for relative in entries:
                    path = os.path.join(stage_dir, relative)
                    info = normalised(tar.gettarinfo(path, arcname=relative))
                    if info.isfile():
                        unpacked += info.size
                        files += 1
                        with open(path, "rb") as handle:
                            tar.addfile(info, handle)
                    else:
                        tar.addfile(info)
    os.replace(tmp, archive)
    digest = hashlib.sha256()
    with open(archive, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest(), os.path.getsize(archive), unpacked, files


def write_if_changed(path, text):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            if handle.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--archive", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--cjk-regular", required=True)
    parser.add_argument("--cjk-bold", required=True)
    parser.add_argument("--latin", required=True)
    parser.add_argument("--extra-fonts", nargs="*", default=[])
    args = parser.parse_args()

    stage_dir = os.path.join(args.work, "stage")
    stage(args.source, stage_dir, args.cjk_regular, args.cjk_bold, args.latin, args.extra_fonts)
    os.makedirs(os.path.dirname(os.path.abspath(args.archive)), exist_ok=True)
    sha256, size, unpacked, files = write_archive(stage_dir, args.archive)
    write_if_changed(args.header, (
        "// Generated by resources/layout-pack/build_pack.py; do not edit.\n"
        "#pragma once\n\n"
        "#include <cstdint>\n\n"
        "namespace managed_pdf2zh::pack_identity {\n\n"
        "inline constexpr const char* kLinuxX64Sha256 = \"%s\";\n"
        "inline constexpr std::uint64_t kLinuxX64SizeBytes = %dULL;\n"
        "inline constexpr std::uint64_t kLinuxX64UnpackedSizeBytes = %dULL;\n"
        "inline constexpr std::uint64_t kLinuxX64FileCount = %dULL;\n\n"
        "}  // namespace managed_pdf2zh::pack_identity\n") % (sha256, size, unpacked, files))
    print("[layout-pack] %s sha256=%s size=%d unpacked=%d files=%d"
          % (os.path.basename(args.archive), sha256, size, unpacked, files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
