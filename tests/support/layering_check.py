#!/usr/bin/python3
"""Fails when a source file includes a header of a layer above its own.

The layers, lowest first, are the folders of the project's layout; a file belongs to
the longest folder of the list that holds it. libuxpls (plugin/, installer/) shares
no code with the daemon proper: of the daemon's layers it may include support/ and the
configuration library (config/), whose value types check what the plug-in writes.
"""
import os
import re
import sys

LAYERS = [
    "support", "config/types", "config/library", "daemon/core", "scanner",
    "urlrating", "urlrating/localdb", "urlrating/cloud", "urlrating/category",
    "urlrating/urlcheck",
    "daemon/net", "daemon/dns", "daemon/notify", "daemon/pages", "daemon/verdict",
    "daemon/policy", "daemon/progress", "daemon/ftpclient", "daemon/http",
    "protocols/icap", "protocols/ftp", "daemon",
    "plugin/soap", "plugin", "installer/archive", "installer/archive/formats", "installer",
]
DAEMON_ONLY = ("daemon", "scanner", "urlrating", "protocols")
PLUGIN_SIDE = ("plugin", "installer")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path):
    best = None
    for i, layer in enumerate(LAYERS):
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(LAYERS[best]):
                best = i
    return best


def violations(root):
    found = []
    for top in {layer.split("/")[0] for layer in LAYERS}:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                own = layer_of(path)
                if own is None:
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for target in INCLUDE.findall(text):
                    if not os.path.exists(os.path.join(root, target)):
                        continue  # a header beside the file or generated at build time
                    theirs = layer_of(target)
                    if theirs is None:
                        continue
                    first = path.split("/")[0]
                    if first in PLUGIN_SIDE and target.split("/")[0] in DAEMON_ONLY:
                        found.append(f"{path}: includes {target} (libuxpls shares no code with the daemon)")
                    elif theirs > own:
                        found.append(f"{path}: includes {target}, a layer above {LAYERS[own]}")
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    found = violations(os.path.abspath(root))
    for line in found:
        print(line)
    print(f"{0 if found else 1} passed, {1 if found else 0} failed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
