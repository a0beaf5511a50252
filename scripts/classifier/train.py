#!/usr/bin/python3
"""Trains the classifier with numpy: embedding, masked mean, one hidden layer, six-way softmax.

Usage: train.py IDS_FILE WORDS_FILE TOKENIZER_JSON CORPUS_JSONL VOCAB_SIZE SEED OUT.npz
IDS_FILE holds the program's own token ids of each message and WORDS_FILE its pre-tokenized words. Mail
the model has never seen is full of words the vocabulary lacks, which the tokenizer splits into pieces;
training mail, whose words the vocabulary was learnt from, rarely is. So each epoch splits a share of the
words of every message as if they were unknown (WordPiece without the whole word), and the pieces learn
what they say too. The words reproduce the program's ids exactly before any is split.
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
# Share of a message's words split into pieces each epoch; words in more than COMMON_SHARE of the messages
# (the model text's fixed labels such as "subject" or "sender") stay whole.
SPLIT_SHARE, COMMON_SHARE = 0.3, 0.2
CLS, SEP, UNK, MAX_TOKENS, MAX_WORD = 2, 3, 1, 384, 100


class WordPiece:
    """Greedy longest-match-first WordPiece over the tokenizer's vocabulary, as the program's reader does."""

    def __init__(self, vocab):
        self.vocab = vocab

    def pieces(self, word, whole=True):
        if len(word) > MAX_WORD:
            return [UNK]
        out, start = [], 0
        while start < len(word):
            end = len(word) if (whole or start > 0) else len(word) - 1
            found = None
            while end > start:
                piece = word[start:end] if start == 0 else "##" + word[start:end]
                if piece in self.vocab:
                    found = self.vocab[piece]
                    break
                end -= 1
            if found is None:
                return [UNK] if whole or start > 0 else self.pieces(word)
            out.append(found)
            start = end
        return out


def encode(words, wp, split):
    ids = [CLS]
    for w, s in zip(words, split):
        ids.extend(wp.pieces(w, whole=not s))
    return np.array(ids[:MAX_TOKENS - 1] + [SEP], dtype=np.int64)

def main():
    ids_path, words_path, tokenizer_path, corpus_path = sys.argv[1:5]
    vocab, seed, out = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
    program_rows = [[int(t) for t in line.split()] for line in open(ids_path)]
    messages = [line.split() for line in open(words_path, encoding="utf-8")]
    labels = np.array([POSITION[json.loads(l)["label"]] for l in open(corpus_path, encoding="utf-8")])
    assert len(program_rows) == len(labels) == len(messages)
    wp = WordPiece(json.load(open(tokenizer_path, encoding="utf-8"))["model"]["vocab"])
    mismatches = sum(encode(words, wp, [False] * len(words)).tolist() != row
                     for words, row in zip(messages, program_rows))
    if mismatches:
        sys.exit(f"train.py: {mismatches} messages tokenize differently from the program")
    document_count = {}
    for words in messages:
        for w in set(words):
            document_count[w] = document_count.get(w, 0) + 1
    common = {w for w, n in document_count.items() if n > COMMON_SHARE * len(messages)}
    splittable = [np.array([w not in common for w in words]) for words in messages]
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
    total_steps = EPOCHS * ((len(messages) + BATCH - 1) // BATCH)
    for epoch in range(EPOCHS):
        rows = [encode(words, wp, (rng.random(len(words)) < SPLIT_SHARE) & ok) for words, ok in zip(messages, splittable)]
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
            # The rate falls linearly to a tenth, so that the last epochs settle instead of wandering.
            rate = LR * (1.0 - 0.9 * step / total_steps)
            for k in params:
                g = grads[k].astype(np.float32) + WEIGHT_DECAY * params[k]
                m[k] = 0.9 * m[k] + 0.1 * g
                v[k] = 0.999 * v[k] + 0.001 * g * g
                mh = m[k] / (1 - 0.9 ** step)
                vh = v[k] / (1 - 0.999 ** step)
                params[k] = (params[k] - rate * mh / (np.sqrt(vh) + 1e-8)).astype(np.float32)
        print(f"epoch {epoch + 1}: loss {total / len(rows):.4f} train accuracy {correct / len(rows):.4f}", file=sys.stderr)
    np.savez(out, **params)

if __name__ == "__main__":
    main()
