#!/usr/bin/python3
"""Learns a WordPiece vocabulary from pre-tokenized words (one message a line) and writes tokenizer.json.

Usage: build_vocab.py WORDS_FILE SIZE > tokenizer.json. Deterministic: ties are broken by the token text.
"""
import collections
import json
import sys

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]"]
PREFIX = "##"

def tokenizer_json(vocab):
    added = [{"id": i, "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for i, t in enumerate(SPECIALS)]
    specials = {t: {"id": t, "ids": [i], "tokens": [t]} for i, t in enumerate(SPECIALS) if t in ("[CLS]", "[SEP]")}
    return {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": 384, "strategy": "LongestFirst", "stride": 0},
        "padding": {"strategy": "BatchLongest", "direction": "Right", "pad_to_multiple_of": None, "pad_id": 0,
                    "pad_type_id": 0, "pad_token": "[PAD]"},
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": True, "lowercase": True},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": "[\\p{N}\\p{S}]"}, "behavior": "Isolated", "invert": False},
            {"type": "BertPreTokenizer"}]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}},
                                      {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
                           "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}},
                                    {"Sequence": {"id": "A", "type_id": 0}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 0}},
                                    {"Sequence": {"id": "B", "type_id": 1}},
                                    {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
                           "special_tokens": specials},
        "decoder": {"type": "WordPiece", "prefix": PREFIX, "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": PREFIX,
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(vocab)}},
    }

def main():
    path, size = sys.argv[1], int(sys.argv[2])
    words = collections.Counter()
    with open(path, encoding="utf-8") as f:
        for line in f:
            words.update(line.split())
    chars = collections.Counter()
    pieces = collections.Counter()
    for w, n in words.items():
        for i, c in enumerate(w):
            chars[c if i == 0 else PREFIX + c] += n
        # Word starts and endings let unseen words split into known parts.
        for k in range(2, min(6, len(w))):
            pieces[w[:k]] += n
            pieces[PREFIX + w[-k:]] += n
    base = "abcdefghijklmnopqrstuvwxyz0123456789"
    vocab = list(SPECIALS)
    seen = set(vocab)
    def add(t):
        if t not in seen and len(vocab) < size:
            seen.add(t)
            vocab.append(t)
    for c in base:
        add(c)
        add(PREFIX + c)
    for t, n in sorted(chars.items(), key=lambda x: (-x[1], x[0])):
        if n >= 3:
            add(t)
    whole = [(t, n) for t, n in words.items() if n >= 3]
    whole.sort(key=lambda x: (-x[1], x[0]))
    budget_words = int((size - len(vocab)) * 0.7)
    for t, _ in whole[:budget_words]:
        add(t)
    for t, n in sorted(pieces.items(), key=lambda x: (-x[1], x[0])):
        if n < 5:
            break
        add(t)
    json.dump(tokenizer_json(vocab), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")

if __name__ == "__main__":
    main()
