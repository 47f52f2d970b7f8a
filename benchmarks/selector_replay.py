"""The selector's rule replayed on recorded candidates, beside the best peer of low_label_rates.py.

A change to how AutoClustering chooses (not to what it chooses among) is judged in seconds: every
candidate's holdout accuracy and its labelling fitted on all the labels are recorded once per
row, labels per class and draw (the fits are most of the selector's time), and the selector of
this tree then runs on them: its fit with the candidates' scores and final labellings taken from
the records. The accuracy it reaches is set beside the best peer column of the cache that
benchmarks/low_label_rates.py keeps (peers only; run that script first with --cache and the
same --draws), with the goal of 3 and 10 labels per class: within 1 point on every row. Draws are
reported in halves (e.g. 0-9 and 10-19): a rule tuned on one half should hold on the other.

    .venv/bin/python benchmarks/selector_replay.py --peers build/llr_cache.json [--draws 20]
        [--per-class 3,10] [--sets wine,iris] [--records build/selector_records]

Records are kept in --records (one file per row, labels per class and draw) and made when
missing; remove them after a change to the candidates or to the holdout's folds. Recording all
14 rows at 3 and 10 labels per class for 20 draws takes about 20 minutes on one core; a replay
about a minute.
"""

import argparse
import json
import os
import pickle
import sys
import warnings
from unittest import mock

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.preprocessing import StandardScaler

from low_label_rates import PEERS, SETS, draw_labels, key, load

import sorvane.model_selection as selection
from sorvane import AutoClustering

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class RecordedFit(BaseEstimator):
    """Stands in for a candidate: its fit hands back the labelling recorded for it."""

    def __init__(self, labels=None, score=None):
        self.labels = labels
        self.score = score

    def fit(self, X, y):
        self.labels_ = self.transduction_ = self._fitted_codes = np.asarray(self.labels)
        self.classes_ = np.unique(np.asarray(y)[np.asarray(y) >= 0])
        self.label_distributions_ = (self.labels_[:, None] == self.classes_).astype(float)
        return self


def features_of(name, standardized):
    X, y = load(name)
    X = StandardScaler().fit_transform(X) if standardized else X
    return np.ascontiguousarray(X, dtype=np.float64), y


def record(path, name, standardized, per_class, seed):
    """Every candidate's holdout accuracy and full-fit labelling, as the selector computes them."""
    X, y = features_of(name, standardized)
    partial = draw_labels(y, per_class, seed)
    auto = AutoClustering(n_jobs=1)
    splits, _ = selection.selector_splits(partial, auto.n_splits, auto.random_state)
    groups = []
    for scaler in auto._scalings(X):
        features = X if scaler is None else np.ascontiguousarray(scaler.transform(X))
        group = []
        for method, setting, candidate in auto._candidates(features):
            score = selection.holdout_accuracy(candidate, features, partial, splits)
            labels = np.asarray(selection.fit_quietly(candidate, features, partial).labels_)
            group.append((method, setting, score, labels))
        groups.append(group)
    with open(path, "wb") as handle:
        pickle.dump(groups, handle)


def replay(groups, X, partial):
    """The labelling this tree's selector returns when the candidates do what the records say."""
    remaining = iter(groups)

    def candidates(self, features):
        return [(method, setting, RecordedFit(labels, score)) for method, setting, score, labels in next(remaining)]

    with mock.patch.object(AutoClustering, "_candidates", candidates), \
            mock.patch.object(selection, "holdout_accuracy", lambda candidate, *args: candidate.score), \
            warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return AutoClustering(n_jobs=1).fit(X, partial).labels_


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peers", required=True, help="the --cache file of low_label_rates.py")
    parser.add_argument("--draws", type=int, default=20)
    parser.add_argument("--halves", type=int, default=2, help="report the draws in this many parts")
    parser.add_argument("--per-class", default="3,10")
    parser.add_argument("--sets", default=",".join(SETS))
    parser.add_argument("--records", default=os.path.join(ROOT, "build", "selector_records"))
    args = parser.parse_args()
    with open(args.peers) as handle:
        peers = json.load(handle)
    os.makedirs(args.records, exist_ok=True)
    sets = [s.strip() for s in args.sets.split(",")]
    per_classes = [int(p) for p in args.per_class.split(",")]
    parts = np.array_split(np.arange(args.draws), args.halves)
    for per_class in per_classes:
        print(f"\n## {per_class} labels per class: selector (replayed) and best peer, by draws\n")
        print("| data | " + " | ".join(f"auto {p[0]}-{p[-1]} | best peer {p[0]}-{p[-1]}" for p in parts) + " |")
        print("|---|" + "---|---|" * len(parts))
        missed = {i: [] for i in range(len(parts))}
        for name in sets:
            for standardized in (False, True):
                X, y = features_of(name, standardized)
                accuracy = []
                for seed in range(args.draws):
                    path = os.path.join(args.records, f"{key(name, standardized, per_class, seed, 'candidates')}.pkl"
                                        .replace("|", "_").replace(" ", "-"))
                    if not os.path.exists(path):
                        print(f"recording {name} {'std' if standardized else 'raw'} {per_class} {seed}",
                              file=sys.stderr, flush=True)
                        record(path, name, standardized, per_class, seed)
                    with open(path, "rb") as handle:
                        groups = pickle.load(handle)
                    partial = draw_labels(y, per_class, seed)
                    hidden = partial == -1
                    accuracy.append(float(np.mean(replay(groups, X, partial)[hidden] == y[hidden])))
                row = f"{name} ({'std' if standardized else 'raw'})"
                cells = []
                for i, part in enumerate(parts):
                    best = max(np.mean([peers[key(name, standardized, per_class, int(s), p)] for s in part])
                               for p in PEERS)
                    auto = float(np.mean([accuracy[s] for s in part]))
                    cells += [f"{auto:.3f}", f"{best:.3f}"]
                    if auto - best < -0.01:
                        missed[i].append(f"{row} {100 * (auto - best):+.1f}")
                print(f"| {row} | " + " | ".join(cells) + " |", flush=True)
        for i, part in enumerate(parts):
            print(f"\ndraws {part[0]}-{part[-1]}: rows more than 1 point below the best peer: "
                  f"{', '.join(missed[i]) or 'none'}")


if __name__ == "__main__":
    main()
