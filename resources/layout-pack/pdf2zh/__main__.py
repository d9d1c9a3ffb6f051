"""Command line of the pack: reports the engine and what it can do."""

import json
import sys


def main(argv):
    from pdf2zh import kestrin_engine

    if len(argv) > 1 and argv[1] in ("--version", "-V"):
        print(kestrin_engine.ENGINE_VERSION)
        return 0
    print(json.dumps({
        "engineVersion": kestrin_engine.ENGINE_VERSION,
        "contractVersion": kestrin_engine.ENGINE_CONTRACT_VERSION,
        "engineRevision": kestrin_engine.ENGINE_REVISION,
        "capabilities": kestrin_engine.ENGINE_CAPABILITIES,
    }, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
