#!/usr/bin/python3
"""Trains the classifier with numpy: embedding, masked mean, one hidden layer, six-way softmax.

Usage: train.py IDS_FILE CORPUS_JSONL VOCAB_SIZE SEED OUT.npz
Deterministic for a seed: one BLAS thread, seeded generator, fixed order of operations.
"""
import os
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"
import json
import sys

import numpy as np

# Output positions: notifications 0, newsletters 1, people 2, transactions 5 (3 and 4 repeat 1 and 0).
POSITION = {"notifications": 0, "newsletters": 1, "people": 2, "transactions": 5}
DIM, HIDDEN, OUT = 32, 64, 6
EPOCHS, BATCH, LR = 10, 32, 0.004
TOKEN_DROPOUT, SMOOTHING, WEIGHT_DECAY = 0.15, 0.05, 1e-5

def main():
    ids_path, corpus_path, vocab, seed, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    rows = [np.array([int(t) for t in line.split()], dtype=np.int64) for line in open(ids_path)]
    labels = np.array([POSITION[json.loads(l)["label"]] for l in open(corpus_path, encoding="utf-8")])
    assert len(rows) == len(labels)
    rng = np.random.default_rng(seed)
    params = {
        "embedding": (rng.standard_normal((vocab, DIM)) * 0.1).astype(np.float32),
        "w1": (rng.standard_normal((DIM, HIDDEN)) * np.sqrt(2.0 / DIM)).astype(np.float32),
        "b1": np.zeros(HIDDEN, np.float32),
        "w2": (rng.standard_normal((HIDDEN, OUT)) * np.sqrt(1.0 / HIDDEN)).astype(np.float32),
        "b2": np.zeros(OUT, np.float32),
    }
    m = {k: np.zeros_like(v) for k, v in params.items()}
    v = {k: np.zeros_like(v) for k, v in params.items()}
    step = 0
    for epoch in range(EPOCHS):
        order = rng.permutation(len(rows))
        total = 0.0
        correct = 0
        for start in range(0, len(order), BATCH):
            idx = order[start:start + BATCH]
            length = max(len(rows[i]) for i in idx)
            x = np.zeros((len(idx), length), np.int64)
            mask = np.zeros((len(idx), length), np.float32)
            for r, i in enumerate(idx):
                x[r, :len(rows[i])] = rows[i]
                mask[r, :len(rows[i])] = 1.0
            keep = (rng.random(mask.shape) >= TOKEN_DROPOUT).astype(np.float32)
            keep[:, 0] = 1.0
            mask *= keep
            y = np.full((len(idx), OUT), SMOOTHING / OUT, np.float32)
            y[np.arange(len(idx)), labels[idx]] += 1.0 - SMOOTHING
            # forward
            e = params["embedding"][x]
            count = np.maximum(mask.sum(1, keepdims=True), 1.0)
            h0 = (e * mask[..., None]).sum(1) / count
            z1 = h0 @ params["w1"] + params["b1"]
            a1 = np.maximum(z1, 0)
            z2 = a1 @ params["w2"] + params["b2"]
            z2 = z2 - z2.max(1, keepdims=True)
            p = np.exp(z2)
            p /= p.sum(1, keepdims=True)
            total += float(-(y * np.log(p + 1e-9)).sum())
            correct += int((p.argmax(1) == labels[idx]).sum())
            # backward
            dz2 = (p - y) / len(idx)
            grads = {"w2": a1.T @ dz2, "b2": dz2.sum(0)}
            dz1 = (dz2 @ params["w2"].T) * (z1 > 0)
            grads["w1"] = h0.T @ dz1
            grads["b1"] = dz1.sum(0)
            dh0 = dz1 @ params["w1"].T
            de = dh0[:, None, :] * (mask / count)[..., None]
            demb = np.zeros_like(params["embedding"])
            np.add.at(demb, x.reshape(-1), de.reshape(-1, DIM))
            grads["embedding"] = demb
            step += 1
            for k in params:
                g = grads[k].astype(np.float32) + WEIGHT_DECAY * params[k]
                m[k] = 0.9 * m[k] + 0.1 * g
                v[k] = 0.999 * v[k] + 0.001 * g * g
                mh = m[k] / (1 - 0.9 ** step)
                vh = v[k] / (1 - 0.999 ** step)
                params[k] = (params[k] - LR * mh / (np.sqrt(vh) + 1e-8)).astype(np.float32)
        print(f"epoch {epoch + 1}: loss {total / len(rows):.4f} train accuracy {correct / len(rows):.4f}", file=sys.stderr)
    np.savez(out, **params)

if __name__ == "__main__":
    main()
