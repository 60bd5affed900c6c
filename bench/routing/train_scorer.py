#!/usr/bin/env python3
"""Trains the careful router's scorer on the tuning part and writes
src/intent/scorer_model.cpp.

The features come from the program itself (routing_features, built beside
bench_routing), so training and routing read a request the same way. The
model is a softmax regression over five classes (remote, shell, small code,
meta, everyday) with hashed features; plain SGD in a fixed order, so the same
tuning part gives the same table. The probability threshold is chosen by
five-fold cross-validation on the tuning part: the lowest threshold at which
the requests the scorer sends local in the held folds are at least
--precision local. The held-out part is never read.

  python3 bench/routing/train_scorer.py build/bench/routing/routing_features
"""

import argparse
import collections
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)

import cases_train  # noqa: E402

CLASSES = ["remote", "shell", "simple_code", "meta", "general"]
CATEGORY_CLASS = {"shell": 1, "one-liner": 1, "regex": 2, "syntax": 2, "howto": 2, "small-code": 2,
                  "meta": 3, "greeting": 3, "general": 4}
BUCKET_MASK = (1 << 16) - 1
UNIT = 4096  # weights are stored in units of 1/UNIT
EPOCHS = int(os.environ.get("EPOCHS", "30"))
L2 = float(os.environ.get("L2", "1e-4"))
# The threshold never goes below this: on a tuning part this small, the
# cross-validated choice alone can fall to the plain argmax.
FLOOR = float(os.environ.get("FLOOR", "0.8"))


def target(entry):
    return 0 if entry["label"] == "remote" else CATEGORY_CLASS[entry["category"]]


def read_features(tool, bodies):
    out = subprocess.run([tool], input="\n".join(json.dumps(b) for b in bodies) + "\n", capture_output=True,
                         text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        intent, confidence, reason, open_, features = line.split("\t")
        counts = collections.Counter(int(h) & BUCKET_MASK for h in features.split(",") if h)
        rows.append({"intent": intent, "reason": reason, "open": open_ == "1", "features": counts})
    return rows


def train(examples):
    """examples: (Counter of buckets, class). Returns (weights dict, bias)."""
    weights = {}
    bias = [0.0] * len(CLASSES)
    order = list(range(len(examples)))
    step = 0
    for epoch in range(EPOCHS):
        # A fixed interleaving per epoch instead of a random shuffle.
        order = order[epoch % 7::7] + [i for k in range(7) if k != epoch % 7 for i in order[k::7]]
        rate = 0.5 / (1.0 + 0.2 * epoch)
        for i in order:
            features, y = examples[i]
            logits = list(bias)
            rows = []
            for f, n in features.items():
                row = weights.get(f)
                if row is None:
                    row = weights[f] = [0.0] * len(CLASSES)
                rows.append((row, n))
                for c in range(len(CLASSES)):
                    logits[c] += row[c] * n
            top = max(logits)
            exps = [math.exp(v - top) for v in logits]
            total = sum(exps)
            grad = [e / total - (1.0 if c == y else 0.0) for c, e in enumerate(exps)]
            for row, n in rows:
                for c in range(len(CLASSES)):
                    row[c] -= rate * (grad[c] * n + L2 * row[c])
            for c in range(len(CLASSES)):
                bias[c] -= rate * grad[c] * 0.1
            step += 1
    return weights, bias


def predict(model, features):
    weights, bias = model
    logits = list(bias)
    for f, n in features.items():
        row = weights.get(f)
        if row:
            for c in range(len(CLASSES)):
                logits[c] += row[c] * n
    best = max(range(len(CLASSES)), key=lambda c: logits[c])
    total = sum(math.exp(v - logits[best]) for v in logits)
    return best, 1.0 / total


def choose_threshold(scored, precision):
    """scored: (probability, predicted class, true class) of the open tuning
    requests in their held folds."""
    local = sorted(((p, t) for p, c, t in scored if c != 0), reverse=True)
    best = 1.01
    good = bad = 0
    for p, t in local:
        good += t != 0
        bad += t == 0
        if good / (good + bad) >= precision:
            best = p
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("routing_features", help="path of the routing_features program")
    parser.add_argument("--precision", type=float, default=0.93,
                        help="precision of the scorer's local routes in cross-validation (default 0.93)")
    parser.add_argument("--output", default=os.path.join(ROOT, "src", "intent", "scorer_model.cpp"))
    args = parser.parse_args()

    with open(os.path.join(HERE, "tuning.jsonl"), encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    # Agents' side requests are the rules' (HOUSEKEEPING), not the scorer's.
    entries = [e for e in entries if not e["category"].startswith("side-")]
    rows = read_features(args.routing_features, [e["body"] for e in entries])
    extra = cases_train.bodies()
    extra_rows = read_features(args.routing_features, [b for b, _ in extra])

    examples = [(r["features"], target(e)) for e, r in zip(entries, rows) if r["features"]]
    examples += [(r["features"], y) for r, (_, y) in zip(extra_rows, extra) if r["features"]]
    opened = [k for k, (e, r) in enumerate(zip(entries, rows)) if r["open"] and r["features"]]

    # Five folds of the tuning requests; the extra sentences always train.
    tuning_examples = [(r["features"], target(e)) for e, r in zip(entries, rows)]
    scored = []
    for fold in range(5):
        train_set = [x for k, x in enumerate(tuning_examples) if k % 5 != fold and x[0]]
        train_set += [(r["features"], y) for r, (_, y) in zip(extra_rows, extra) if r["features"]]
        model = train(train_set)
        for k in opened:
            if k % 5 == fold:
                c, p = predict(model, tuning_examples[k][0])
                scored.append((p, c, tuning_examples[k][1]))
    threshold = max(FLOOR, choose_threshold(scored, args.precision))
    sent = [(p, c, t) for p, c, t in scored if c != 0 and p >= threshold]
    print("cross-validation on %d open tuning requests: threshold %.3f, %d sent local, %d of them labelled remote, "
          "%d of %d labelled local found" % (len(scored), threshold, len(sent), sum(t == 0 for _, _, t in sent),
                                             sum(t != 0 for _, _, t in sent), sum(t != 0 for _, _, t in scored)))

    weights, bias = train(examples)
    write_model(args.output, weights, bias, threshold, len(examples))


def quantize(v):
    return max(-32767, min(32767, int(round(v * UNIT))))


def write_model(path, weights, bias, threshold, count):
    rows = []
    for bucket in sorted(weights):
        q = [quantize(v) for v in weights[bucket]]
        if any(q):
            rows.append("    {%d, {%s}}," % (bucket, ", ".join(str(v) for v in q)))
    text = ["// Generated by bench/routing/train_scorer.py from the tuning part (%d examples); do not edit." % count,
            '#include "intent/scorer.hpp"', "", "namespace wardline::intent::scorer_model {", "", "namespace {",
            "// clang-format off", "constexpr Weight kTable[] = {"] + rows + [
            "};", "// clang-format on", "}  // namespace", "",
            "const float kUnit = 1.0F / %d.0F;" % UNIT,
            "const std::array<std::int32_t, kScoredClasses> kBias = {%s};" % ", ".join(
                str(int(round(b * UNIT))) for b in bias),
            "const float kThreshold = %.4fF;" % threshold,
            "const std::span<const Weight> kWeights(kTable);", "",
            "}  // namespace wardline::intent::scorer_model", ""]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    print("%d weight rows written to %s" % (len(rows), path))


if __name__ == "__main__":
    main()
