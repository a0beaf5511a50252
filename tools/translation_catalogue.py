#!/usr/bin/env python3
"""Writes apps/desktop/backend/src/translation/catalogue_data.cpp, the catalogue of language packs the
desktop embeds, from the registry values gathered in translation-catalogue.json (each pack file's
attachment location, exact size and SHA-256). Run it again only when those values change; the generated
file is committed, so neither the build nor the program reads the JSON file.

    tools/translation_catalogue.py [path/to/translation-catalogue.json]

Without an argument it reads ../shared/data/translation-catalogue.json beside the source tree."""

import json
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUTPUT = ROOT / "apps/desktop/backend/src/translation/catalogue_data.cpp"

# The registry's last-modified stamp of the record list these packs were chosen from.
REGISTRY_LAST_MODIFIED = 1784133232620
ATTACHMENT_PATH = "/main-workspace/translations-models/"

# The offered packs in the order every list shows them, with the English name of each source language.
PACKS = [
    ("ar", "Arabic", "2.2"), ("bg", "Bulgarian", "2.0"), ("bn", "Bengali", "1.0"), ("ca", "Catalan", "2.0"),
    ("cs", "Czech", "2.0"), ("da", "Danish", "1.0"), ("de", "German", "2.0"), ("el", "Greek", "1.1"),
    ("es", "Spanish", "2.0"), ("et", "Estonian", "2.0"), ("fa", "Persian", "1.0"), ("fi", "Finnish", "2.0"),
    ("fr", "French", "2.0"), ("gu", "Gujarati", "1.0"), ("he", "Hebrew", "1.0"), ("hi", "Hindi", "1.0"),
    ("hr", "Croatian", "1.0"), ("hu", "Hungarian", "1.0"), ("id", "Indonesian", "1.0"), ("it", "Italian", "2.0"),
    ("ja", "Japanese", "2.0"), ("kn", "Kannada", "1.0"), ("ko", "Korean", "2.0"), ("lt", "Lithuanian", "1.0"),
    ("lv", "Latvian", "1.0"), ("ml", "Malayalam", "1.0"), ("nb", "Norwegian Bokmål", "2.0"), ("nl", "Dutch", "2.0"),
    ("pl", "Polish", "2.0"), ("pt", "Portuguese", "2.0"), ("ro", "Romanian", "1.0"), ("ru", "Russian", "1.1"),
    ("sk", "Slovak", "1.0"), ("sl", "Slovenian", "2.1"), ("sr", "Serbian", "1.0"), ("sv", "Swedish", "1.0"),
    ("ta", "Tamil", "2.0"), ("te", "Telugu", "1.0"), ("th", "Thai", "2.0"), ("tr", "Turkish", "1.0"),
    ("uk", "Ukrainian", "1.1"), ("vi", "Vietnamese", "1.0"), ("zh", "Chinese", "2.0"),
]
REGISTRY_SOURCE = {"zh": "zh-Hans"}

NOT_ENABLED = "Mozilla has a model record for this language, but it is not enabled for Desktop Release."
EXCLUDED = [
    ("az", "Azerbaijani", NOT_ENABLED),
    ("be", "Belarusian", NOT_ENABLED),
    ("mt", "Maltese", NOT_ENABLED),
    ("nn", "Norwegian Nynorsk", NOT_ENABLED),
] + [
    (code, name, f"The language detector does not detect {name} as a distinct language, so a message in it "
                 "could not be matched to this pack.")
    for code, name in [("bs", "Bosnian"), ("eu", "Basque"), ("gl", "Galician"), ("is", "Icelandic"),
                       ("ms", "Malay"), ("sq", "Albanian")]
] + [
    ("zh-Hant", "Chinese (Traditional)",
     "The language detector reports Chinese as Mandarin and does not reliably tell Traditional from "
     "Simplified script."),
]

DIGEST = re.compile(r"[0-9a-f]{64}")


def fail(message):
    sys.exit(f"translation_catalogue: {message}")


def artifact(base, pack, role, entry):
    location = entry["location"]
    url = base.rstrip("/") + "/" + location.lstrip("/")
    extension = ".spm" if role == "vocab" else ".bin"
    if not url.startswith("https://") or ATTACHMENT_PATH not in url or not url.endswith(extension):
        fail(f"{pack} {role}: unexpected location {location!r}")
    if not isinstance(entry["bytes"], int) or entry["bytes"] <= 0:
        fail(f"{pack} {role}: size {entry['bytes']!r}")
    if not DIGEST.fullmatch(entry["sha256"]):
        fail(f"{pack} {role}: digest {entry['sha256']!r}")
    return [url, entry["bytes"], entry["sha256"]]


def catalogue(data):
    base = data["attachmentsBase"]
    registry_url = data["registryUrl"]
    if not registry_url.startswith("https://") or not registry_url.endswith(
            "/v1/buckets/main/collections/translations-models/records"):
        fail(f"unexpected registry address {registry_url!r}")
    by_source = {p["source"]: p for p in data["packs"]}
    if sorted(by_source) != sorted(code for code, _, _ in PACKS):
        fail("the data's packs differ from the offered packs")
    models = []
    for code, name, version in PACKS:
        pack = by_source[code]
        if pack["version"] != version:
            fail(f"{code}: version {pack['version']} instead of {version}")
        registry_source = REGISTRY_SOURCE.get(code, code)
        if pack.get("registrySource", code) != registry_source:
            fail(f"{code}: registry code {pack.get('registrySource')}")
        files = pack["files"]
        models.append({
            "source": code,
            "sourceName": name,
            "target": "en",
            "registrySource": registry_source,
            "version": version,
            "files": {
                "model": artifact(base, code, "model", files["model"]),
                "shortlist": artifact(base, code, "shortlist", files["shortlist"]),
                "vocabs": [artifact(base, code, "vocab", files["vocab"])],
            },
            "config": {},
        })
    return {
        "registryUrl": registry_url,
        "registryLastModified": REGISTRY_LAST_MODIFIED,
        "models": models,
        "excludedModels": [{"source": c, "sourceName": n, "reason": r} for c, n, r in EXCLUDED],
    }


def main():
    source = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT.parent / "shared/data/translation-catalogue.json"
    text = json.dumps(catalogue(json.loads(source.read_text(encoding="utf-8"))), ensure_ascii=False, indent=1)
    if ")catalogue\"" in text:
        fail("the catalogue text would end the raw string")
    OUTPUT.write_text(
        "// Generated by tools/translation_catalogue.py from the registry's values; edit that script, not this file.\n"
        "#include \"translation/catalogue_data.hpp\"\n"
        "\n"
        "namespace pelso::desktop::translation {\n"
        "\n"
        "// The catalogue of offered packs, a snapshot of the model registry's records: each file's address on the\n"
        "// registry's attachments host, its exact size and the SHA-256 of its content.\n"
        "std::string_view embedded_catalogue() {\n"
        f"    static constexpr std::string_view text = R\"catalogue({text})catalogue\";\n"
        "    return text;\n"
        "}\n"
        "\n"
        "}  // namespace pelso::desktop::translation\n",
        encoding="utf-8")


if __name__ == "__main__":
    main()
