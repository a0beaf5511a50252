/*
 * Keeps the built-in pack catalogue as one JSON text compiled into the program and hands it out as
 * a view, without reading any file. Its top-level keys match the fields of Manifest (registryUrl,
 * registryLastModified, models, excludedModels), and each file entry is a three-element array of
 * address, size and digest, in the order of Artifact's fields. parse_manifest turns this text into
 * a Manifest. Because manifest() parses anew on every call, a change to this text takes effect
 * only in a new build. The models are listed alphabetically by source, and model_statuses keeps
 * catalogue order, so the settings list shows them in this order.
 */
#include "translation/catalogue_data.hpp"

namespace pelso::desktop::translation {

// The catalogue of offered packs, a snapshot of the model registry's records. The registry's attachment
// identifiers, most file sizes and all digests could not be taken where this snapshot was made: those
// entries carry a size of 0 and a digest of zeros, which no downloaded file matches, so such a pack is
// refused by its integrity check (never installed unchecked) until its real values are filled in here.
std::string_view embedded_catalogue() {
    // The text is a function-local constexpr view of a raw string literal, which has static
    // storage, so the view stays valid after the function returns and nothing is built or copied
    // at run time. The "catalogue" delimiter lets the JSON hold any )" sequence without ending the
    // literal. Every model entry has target "en", exactly one vocabulary and an empty config
    // object, never null, so file_count() gives 2 + 1 = 3 for each. registrySource usually equals
    // source, but the "zh" entry uses "zh-Hans", which is the prefix its file names carry.
    // excludedModels entries carry no files, only a reason.
    static constexpr std::string_view text = R"catalogue({
 "registryUrl": "https://firefox.settings.services.mozilla.com/v1/buckets/main/collections/translations-models/records",
 "registryLastModified": 1784133232620,
 "models": [
  {
   "source": "ar",
   "sourceName": "Arabic",
   "target": "en",
   "registrySource": "ar",
   "version": "2.2",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ar-en-2.2-model.bin",
     31561787,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ar-en-2.2-lex.bin",
     4627200,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ar-en-2.2-vocab.spm",
      860035,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "bg",
   "sourceName": "Bulgarian",
   "target": "en",
   "registrySource": "bg",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bg-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bg-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bg-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "bn",
   "sourceName": "Bengali",
   "target": "en",
   "registrySource": "bn",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bn-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bn-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/bn-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ca",
   "sourceName": "Catalan",
   "target": "en",
   "registrySource": "ca",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ca-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ca-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ca-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "cs",
   "sourceName": "Czech",
   "target": "en",
   "registrySource": "cs",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/cs-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/cs-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/cs-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "da",
   "sourceName": "Danish",
   "target": "en",
   "registrySource": "da",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/da-en-1.0-model.bin",
     17141051,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/da-en-1.0-lex.bin",
     4489412,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/da-en-1.0-vocab.spm",
      796018,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "de",
   "sourceName": "German",
   "target": "en",
   "registrySource": "de",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/de-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/de-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/de-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "el",
   "sourceName": "Greek",
   "target": "en",
   "registrySource": "el",
   "version": "1.1",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/el-en-1.1-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/el-en-1.1-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/el-en-1.1-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "es",
   "sourceName": "Spanish",
   "target": "en",
   "registrySource": "es",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/es-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/es-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/es-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "et",
   "sourceName": "Estonian",
   "target": "en",
   "registrySource": "et",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/et-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/et-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/et-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "fa",
   "sourceName": "Persian",
   "target": "en",
   "registrySource": "fa",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fa-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fa-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fa-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "fi",
   "sourceName": "Finnish",
   "target": "en",
   "registrySource": "fi",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fi-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fi-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fi-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "fr",
   "sourceName": "French",
   "target": "en",
   "registrySource": "fr",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fr-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fr-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/fr-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "gu",
   "sourceName": "Gujarati",
   "target": "en",
   "registrySource": "gu",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/gu-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/gu-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/gu-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "he",
   "sourceName": "Hebrew",
   "target": "en",
   "registrySource": "he",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/he-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/he-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/he-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "hi",
   "sourceName": "Hindi",
   "target": "en",
   "registrySource": "hi",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hi-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hi-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hi-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "hr",
   "sourceName": "Croatian",
   "target": "en",
   "registrySource": "hr",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hr-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hr-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hr-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "hu",
   "sourceName": "Hungarian",
   "target": "en",
   "registrySource": "hu",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hu-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hu-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/hu-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "id",
   "sourceName": "Indonesian",
   "target": "en",
   "registrySource": "id",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/id-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/id-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/id-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "it",
   "sourceName": "Italian",
   "target": "en",
   "registrySource": "it",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/it-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/it-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/it-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ja",
   "sourceName": "Japanese",
   "target": "en",
   "registrySource": "ja",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ja-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ja-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ja-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "kn",
   "sourceName": "Kannada",
   "target": "en",
   "registrySource": "kn",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/kn-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/kn-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/kn-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ko",
   "sourceName": "Korean",
   "target": "en",
   "registrySource": "ko",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ko-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ko-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ko-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "lt",
   "sourceName": "Lithuanian",
   "target": "en",
   "registrySource": "lt",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lt-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lt-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lt-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "lv",
   "sourceName": "Latvian",
   "target": "en",
   "registrySource": "lv",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lv-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lv-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/lv-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ml",
   "sourceName": "Malayalam",
   "target": "en",
   "registrySource": "ml",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ml-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ml-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ml-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "nb",
   "sourceName": "Norwegian Bokmål",
   "target": "en",
   "registrySource": "nb",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nb-en-2.0-model.bin",
     17141051,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nb-en-2.0-lex.bin",
     4517876,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nb-en-2.0-vocab.spm",
      802367,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "nl",
   "sourceName": "Dutch",
   "target": "en",
   "registrySource": "nl",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nl-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nl-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/nl-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "pl",
   "sourceName": "Polish",
   "target": "en",
   "registrySource": "pl",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pl-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pl-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pl-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "pt",
   "sourceName": "Portuguese",
   "target": "en",
   "registrySource": "pt",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pt-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pt-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/pt-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ro",
   "sourceName": "Romanian",
   "target": "en",
   "registrySource": "ro",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ro-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ro-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ro-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ru",
   "sourceName": "Russian",
   "target": "en",
   "registrySource": "ru",
   "version": "1.1",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ru-en-1.1-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ru-en-1.1-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ru-en-1.1-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "sk",
   "sourceName": "Slovak",
   "target": "en",
   "registrySource": "sk",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sk-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sk-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sk-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "sl",
   "sourceName": "Slovenian",
   "target": "en",
   "registrySource": "sl",
   "version": "2.1",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sl-en-2.1-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sl-en-2.1-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sl-en-2.1-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "sr",
   "sourceName": "Serbian",
   "target": "en",
   "registrySource": "sr",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sr-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sr-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sr-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "sv",
   "sourceName": "Swedish",
   "target": "en",
   "registrySource": "sv",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sv-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sv-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/sv-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "ta",
   "sourceName": "Tamil",
   "target": "en",
   "registrySource": "ta",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ta-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ta-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/ta-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "te",
   "sourceName": "Telugu",
   "target": "en",
   "registrySource": "te",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/te-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/te-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/te-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "th",
   "sourceName": "Thai",
   "target": "en",
   "registrySource": "th",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/th-en-2.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/th-en-2.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/th-en-2.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "tr",
   "sourceName": "Turkish",
   "target": "en",
   "registrySource": "tr",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/tr-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/tr-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/tr-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "uk",
   "sourceName": "Ukrainian",
   "target": "en",
   "registrySource": "uk",
   "version": "1.1",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/uk-en-1.1-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/uk-en-1.1-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/uk-en-1.1-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "vi",
   "sourceName": "Vietnamese",
   "target": "en",
   "registrySource": "vi",
   "version": "1.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/vi-en-1.0-model.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/vi-en-1.0-lex.bin",
     0,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/vi-en-1.0-vocab.spm",
      0,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  },
  {
   "source": "zh",
   "sourceName": "Chinese",
   "target": "en",
   "registrySource": "zh-Hans",
   "version": "2.0",
   "files": {
    "model": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/zh-Hans-en-2.0-model.bin",
     59504955,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "shortlist": [
     "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/zh-Hans-en-2.0-lex.bin",
     9220016,
     "0000000000000000000000000000000000000000000000000000000000000000"
    ],
    "vocabs": [
     [
      "https://firefox-settings-attachments.cdn.mozilla.net/main-workspace/translations-models/zh-Hans-en-2.0-vocab.spm",
      1359697,
      "0000000000000000000000000000000000000000000000000000000000000000"
     ]
    ]
   },
   "config": {}
  }
 ],
 "excludedModels": [
  {
   "source": "az",
   "sourceName": "Azerbaijani",
   "reason": "Mozilla has a model record for this language, but it is not enabled for Desktop Release."
  },
  {
   "source": "be",
   "sourceName": "Belarusian",
   "reason": "Mozilla has a model record for this language, but it is not enabled for Desktop Release."
  },
  {
   "source": "mt",
   "sourceName": "Maltese",
   "reason": "Mozilla has a model record for this language, but it is not enabled for Desktop Release."
  },
  {
   "source": "nn",
   "sourceName": "Norwegian Nynorsk",
   "reason": "Mozilla has a model record for this language, but it is not enabled for Desktop Release."
  },
  {
   "source": "bs",
   "sourceName": "Bosnian",
   "reason": "The language detector does not tell Bosnian apart from its neighbouring languages, so a Bosnian message could not be matched to this pack."
  },
  {
   "source": "eu",
   "sourceName": "Basque",
   "reason": "The language detector does not tell Basque apart from its neighbouring languages, so a Basque message could not be matched to this pack."
  },
  {
   "source": "gl",
   "sourceName": "Galician",
   "reason": "The language detector does not tell Galician apart from its neighbouring languages, so a Galician message could not be matched to this pack."
  },
  {
   "source": "is",
   "sourceName": "Icelandic",
   "reason": "The language detector does not tell Icelandic apart from its neighbouring languages, so a Icelandic message could not be matched to this pack."
  },
  {
   "source": "ms",
   "sourceName": "Malay",
   "reason": "The language detector does not tell Malay apart from its neighbouring languages, so a Malay message could not be matched to this pack."
  },
  {
   "source": "sq",
   "sourceName": "Albanian",
   "reason": "The language detector does not tell Albanian apart from its neighbouring languages, so a Albanian message could not be matched to this pack."
  },
  {
   "source": "zh-Hant",
   "sourceName": "Chinese (Traditional)",
   "reason": "The language detector reports Chinese as Mandarin and does not reliably tell Traditional from Simplified script."
  }
 ]
})catalogue";
    // Returns the same view on every call: only a pointer and a length are copied, never the
    // catalogue text itself. A caller may keep the view for as long as the process runs, because
    // the literal it points into is never freed. Parsing happens at the caller, so a malformed
    // edit to the text above surfaces there as "Translation model manifest is invalid: " followed
    // by the reader's message, not here.
    return text;
}

}  // namespace pelso::desktop::translation
