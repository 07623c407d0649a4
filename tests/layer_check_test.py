#!/usr/bin/env python3
"""The layer check passes on the tree and catches a planted upward include."""
import pathlib
import subprocess
import sys
import tempfile

script = pathlib.Path(sys.argv[1])
source = pathlib.Path(sys.argv[2])

tree = subprocess.run([sys.executable, script, source], capture_output=True, text=True)
if tree.returncode != 0:
    print(tree.stdout)
    sys.exit("the source tree includes against the layer order")

with tempfile.TemporaryDirectory() as planted:
    (pathlib.Path(planted) / "base").mkdir()
    (pathlib.Path(planted) / "services").mkdir()
    (pathlib.Path(planted) / "services" / "worker.h").write_text('#include "base/ok.h"\n')
    (pathlib.Path(planted) / "base" / "ok.h").write_text("#pragma once\n")
    (pathlib.Path(planted) / "base" / "bad.cpp").write_text('#include "base/ok.h"\n#include "services/worker.h"\n')
    run = subprocess.run([sys.executable, script, planted], capture_output=True, text=True)
    if run.returncode == 0 or 'src/base/bad.cpp: base includes "services/worker.h"' not in run.stdout:
        print(run.stdout)
        sys.exit("a planted upward include was not reported")
    if "worker.h: " in run.stdout:
        sys.exit("a downward include was reported")
print("layer check: tree clean, planted include caught")
