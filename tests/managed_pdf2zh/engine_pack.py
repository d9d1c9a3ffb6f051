"""The built layout pack, unpacked once for a test process.

`use(archive)` unpacks the pack's archive into a scratch folder removed at
exit, puts its modules first on the module path and points the engine at its
bundled fonts; answers the pack's directory.
"""

import atexit
import os
import shutil
import sys
import tarfile
import tempfile


def use(archive):
    scratch = tempfile.mkdtemp(prefix="kestrin-engine-test-")
    atexit.register(shutil.rmtree, scratch, True)
    # Everything the tests write goes below the same folder.
    tempfile.tempdir = scratch
    root = tempfile.mkdtemp(prefix="pack-")
    with tarfile.open(archive) as tar:
        tar.extractall(root)
    pack = os.path.join(root, "linux-x64")
    sys.path.insert(0, pack)
    os.environ["KESTRIN_BABELDOC_CACHE_DIR"] = os.path.join(pack, "assets", "babeldoc")
    return pack
