"""Peak memory of the graph method's approximate path on embeddings, where linking meets hubs.

Data as in embeddings.py (20 Gaussian centres in d dimensions, noise 1, unit length, 1% labeled),
float32. One fit of GraphClustering(algorithm="approximate", random_state=0, n_jobs=-1) in a fresh
child process; printed: the peak RSS of the child in GB of 10^9 bytes before the fit (the data) and
at its end, the fit's wall time and a digest of the labels and votes (equal digests: the same
result bit for bit). Kernel-style nearest-neighbour graphs in hundreds of dimensions have hubs: the
vertices that the edges joining unlabeled components to labeled ones gather on. --package-from runs the child from another
directory, e.g. one where an older sorvane is importable, to compare two versions:

    .venv/bin/python benchmarks/linking_memory.py --n 200000 --dims 384
    .venv/bin/python benchmarks/linking_memory.py --n 200000 --dims 384 --package-from /tmp   # the installed one
"""

import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import hashlib, json, resource, sys, time
import numpy as np
import sorvane
from sorvane import GraphClustering

def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e9

n, d = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
centres = rng.standard_normal((20, d))
classes = rng.integers(0, 20, n)
X = np.empty((n, d), dtype=np.float32)
for start in range(0, n, 65536):
    stop = min(n, start + 65536)
    block = centres[classes[start:stop]] + rng.standard_normal((stop - start, d))
    X[start:stop] = block / np.linalg.norm(block, axis=1, keepdims=True)
y = np.full(n, -1)
labeled = rng.choice(n, max(1, n // 100), replace=False)
y[labeled] = classes[labeled]
data_peak = peak()
model = GraphClustering(algorithm="approximate", random_state=0, n_jobs=-1)
start = time.perf_counter()
model.fit(X, y)
seconds = time.perf_counter() - start
digest = hashlib.sha256(np.ascontiguousarray(model.labels_).tobytes())
digest.update(np.ascontiguousarray(model.label_distributions_).tobytes())
print(json.dumps({"package": sorvane.__file__, "data_gb": round(data_peak, 3), "peak_gb": round(peak(), 3),
                  "seconds": round(seconds, 1), "digest": digest.hexdigest()[:16]}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=200000)
    parser.add_argument("--dims", type=int, default=384)
    parser.add_argument("--package-from", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                        help="the directory the child runs in (its sorvane is imported first)")
    args = parser.parse_args()
    out = subprocess.run([sys.executable, "-c", CHILD, str(args.n), str(args.dims)], cwd=args.package_from,
                         capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(out.stderr)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    with open("/proc/loadavg") as load:
        result["load"] = load.read().split()[0]
    print(f"n={args.n} d={args.dims} float32 approximate: " + json.dumps(result))


if __name__ == "__main__":
    main()
