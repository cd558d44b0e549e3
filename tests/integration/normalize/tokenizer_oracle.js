// The yardstick of our tokenizer: the JavaScript tokenizer of the npm package the clean-up
// model's tokenizer.json ships in. Reads {"texts": [...], "idLists": [[...]]} from the file
// named first and writes what that tokenizer answers to the file named second.
// Usage: node tokenizer_oracle.js PACKAGE_DIR IN.json OUT.json
// With "--time TEXT_FILE ROUNDS" in place of the two files it encodes the text once to warm up,
// then ROUNDS times, and prints one line of JSON per round: {"ms": …, "ids": …} (the benchmark).
'use strict';
const fs = require('fs');
const vm = require('vm');

const [packageDir, inPath, outPath, rounds] = process.argv.slice(2);
// The package's self-contained build assigns its exports to a variable; run it in a context of
// its own and pick them up there, without installing the package's dependencies.
const bundle = fs.readFileSync(`${packageDir}/dist/main.global.js`, 'utf8')
  .replace(/^"use strict";var undefined=/, '"use strict";globalThis.__tokenizerPackage=');
const context = { console, TextEncoder, TextDecoder };
context.globalThis = context;
vm.createContext(context);
vm.runInContext(bundle, context);
const tokenizer = context.__tokenizerPackage.fromPreTrained();

if (inPath === '--time') {
  const text = fs.readFileSync(outPath, 'utf8');
  tokenizer.encode(text, { add_special_tokens: false });
  for (let i = 0; i < Number(rounds); ++i) {
    const start = performance.now();
    const ids = tokenizer.encode(text, { add_special_tokens: false });
    console.log(JSON.stringify({ ms: performance.now() - start, ids: ids.length }));
  }
  process.exit(0);
}

const input = JSON.parse(fs.readFileSync(inPath, 'utf8'));
const encode = (text, on) => Array.from(tokenizer.encode(text, { add_special_tokens: on }));
// It refuses an empty list, which stands for the empty text.
const decode = (ids, skip) =>
  ids.length === 0 ? '' : tokenizer.decode(ids, { skip_special_tokens: skip });
const output = {
  withSpecial: input.texts.map((t) => encode(t, true)),
  withoutSpecial: input.texts.map((t) => encode(t, false)),
  isNfc: input.texts.map((t) => t === t.normalize('NFC')),
  decodedSkip: input.idLists.map((ids) => decode(ids, true)),
  decodedKeep: input.idLists.map((ids) => decode(ids, false)),
};
fs.writeFileSync(outPath, JSON.stringify(output));
