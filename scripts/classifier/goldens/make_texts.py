#!/usr/bin/python3
"""Writes texts.json, the inputs of the tokenizer goldens: hand-picked edge cases, the model texts of the
evaluation set (read from stdin, one JSON string a line) and seeded random mixtures of scripts."""
import json
import random
import sys

CASES = [
    "", " ", "Hello, world!", "HELLO World", "Crème brûlée à la française, naïve café", "Größe Straße ÄÖÜ",
    "Ünnepi ajánlat: árvíztűrő tükörfúrógép", "Tere tulemast! Õun, äädikas, šokolaad, žürii",
    "ΟΔΥΣΣΕΥΣ και η Πηνελόπη· ΣΟΦΟΣ σοφός", "Σ", "İstanbul IŞIK ıi", "ﬁnance ﬀ ﬃ", "Ǆ ǅ ǆ", "K Å Ω",
    "東京都の天気は晴れです。", "北京欢迎你", "한국어 텍스트입니다", "𠀀𠀁 𪜀 𫝀 𬺰 astral CJK", "ｆｕｌｌｗｉｄｔｈ　ｓｐａｃｅ",
    "Sale🔥 50% off 🎉🎉", "👩‍👩‍👧‍👦 family 👍🏽 thumbs 🏳️‍🌈 flag", "🫠 🥹 🪿 🫎 new emoji", "❤️ ♥ ☺ ✓ ✔ ☑",
    "€100, £50, $20, ¥3000, 5 ₽, ₿0.5", "© 2024 Acme™ ® §12 ¶3 °C ±5 ×2 ÷3 ½ ¾ ²³", "1,234.56 and 1.234,56 and 10:45",
    "https://example.com/path?query=1&x=y#frag www.example.org mailto:someone@example.com",
    "user.name+tag@sub.example.co.uk <a@b.c>", "C:\\Users\\me\\file.txt /usr/bin/env", "#hashtag @mention $var %p ^c &a *s",
    "tab\there\nnew line\r\ncarriage\x0bvt\x0cff", "nul\x00byte bell\x07 esc\x1b[0m del\x7f", "zero\u200bwidth\u200cnon\u200djoiner\u2060wj",
    "soft\u00adhyphen\ufeffbom", "bidi \u202eevil\u202c \u2066isolate\u2069 \u200fRLM", "private \ue000\uf8ff use",
    "nbsp\u00a0here\u2009thin\u3000ideographic\u2028line\u2029para", "combining e\u0301 a\u0308 n\u0303 o\u0338",
    "Hangul jamo \u1100\u1161\u11a8", "Thai ภาษาไทย", "Arabic العربية مرحبا", "Hebrew שלום עולם", "Hindi नमस्ते दुनिया",
    "Cyrillic Привет, мир! ЁЖИК", "Armenian Բարեւ", "Georgian გამარჯობა", "Ethiopic ሰላም",
    "a" * 100, "b" * 101, "supercalifragilistic" * 6, "x" * 250 + " tail",
    "[CLS] literal [SEP] tokens [PAD] and [UNK] and [MASK]", "[SEP][SEP]x[CLS]", "[sep] lower [Cls]",
    "unsubscribe UNSUBSCRIBE Unsubscribe", "don't won't it's l'été aujourd'hui", "e-mail co-operate — dash – en ‒ fig",
    "«guillemets» „Anführung“ “quotes” ‘single’ ‹›", "…ellipsis… ·middle· •bullet•", "¿Qué? ¡Hola! ‽ ⁇",
    "math ∑ ∫ √ ∞ ≠ ≤ ≥ → ⇒ ∀ ∃", "box ─│┌┐ ▲▼ ◆ ■ □", "music ♪ ♫ 𝄞", "𝐁𝐨𝐥𝐝 𝕕𝕠𝕦𝕓𝕝𝕖 𝔣𝔯𝔞𝔨", "Ⅻ ⅻ ① ⑳ ⓐ",
    "roman numerals Ⅰ Ⅱ Ⅲ and superscript x² y³ and fractions ⅓", "digits ٠١٢ ۴۵ ०१२ ๑๒",
    # Punctuation, format characters and marks assigned after Unicode 8.0 beside older ones.
    "ab\u061dcd ef\u2e43gh ij\U0001da87kl a\u0890b c\u08e2d x\U0001e94ay e\u0301f q\u2e3bp",
    "lone surrogate replacement \ufffd char", "noncharacter \ufdd0 \uffff", "unassigned \u0378 \U000e0080",
    " ".join(["word%d" % i for i in range(500)]), "long " + "é" * 400,
]

def random_texts(r, count):
    pools = [
        (0x20, 0x7e), (0xa0, 0x17f), (0x370, 0x3ff), (0x400, 0x4ff), (0x4e00, 0x4f00), (0x3040, 0x30ff),
        (0x1f300, 0x1f64f), (0x2000, 0x206f), (0x0, 0x1f), (0x20000, 0x20100), (0x300, 0x36f), (0xac00, 0xac80),
        (0x600, 0x6ff), (0x2190, 0x23ff), (0xff00, 0xffef), (0x1d400, 0x1d4ff),
    ]
    out = []
    for _ in range(count):
        n = r.randrange(1, 80)
        chars = []
        for _ in range(n):
            if r.random() < 0.5:
                chars.append(r.choice("abcdefghijklmnopqrstuvwxyz ABCDEFGH.,!?-'0123456789  "))
            else:
                lo, hi = r.choice(pools)
                c = r.randrange(lo, hi + 1)
                if 0xd800 <= c <= 0xdfff:
                    continue
                chars.append(chr(c))
        out.append("".join(chars))
    return out

def main():
    r = random.Random(17)
    texts = list(CASES)
    texts += [json.loads(line) for line in sys.stdin if line.strip()]
    texts += random_texts(r, 400)
    json.dump(texts, sys.stdout, ensure_ascii=True, indent=0)
    sys.stdout.write("\n")

if __name__ == "__main__":
    main()
