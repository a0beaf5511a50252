// Encodes texts.json with the reference tokenizer (the Rust library's Node binding) and writes the goldens
// the C++ reader is compared with: each text alone (the file's truncation applies), and padded batches.
// Usage: node make_goldens.js TOKENIZER_JSON TEXTS_JSON > goldens.json
const fs = require("fs");
const crypto = require("crypto");
const { Tokenizer } = require("tokenizers");

const BATCH = 16;

async function main() {
  const [tokenizerPath, textsPath] = process.argv.slice(2);
  const bytes = fs.readFileSync(tokenizerPath);
  const tokenizer = Tokenizer.fromFile(tokenizerPath);
  const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
  const single = [];
  for (const text of texts) {
    const enc = await tokenizer.encode(text);
    single.push(enc.getIds());
  }
  const batches = [];
  for (let start = 0; start < texts.length; start += BATCH * 5) {
    const chunk = texts.slice(start, start + BATCH);
    const encs = await tokenizer.encodeBatch(chunk);
    batches.push({ start, ids: encs.map((e) => e.getIds()), attention_mask: encs.map((e) => e.getAttentionMask()) });
  }
  const out = {
    tokenizer_sha256: crypto.createHash("sha256").update(bytes).digest("hex"),
    reference: "tokenizers " + require("tokenizers/package.json").version,
    texts,
    ids: single,
    batches,
  };
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
