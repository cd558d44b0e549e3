// The yardstick of our tokenizer: the JavaScript tokenizer of the npm package the clean-up
// model's tokenizer.json ships in. Reads {"texts": [...], "idLists": [[...]]} from the file
// named first and writes what that tokenizer answers to the file named second.
// Usage: node tokenizer_oracle.js PACKAGE_DIR IN.json OUT.json
'use strict';
const fs = require('fs');
const vm = require('vm');

const [packageDir, inPath, outPath] = process.argv.slice(2);
// The package's self-contained build assigns its exports to a variable; run it in a context of
// its own and pick them up there, without installing the package's dependencies.
const bundle = fs.readFileSync(`${packageDir}/dist/main.global.js`, 'utf8')
  .replace(/^"use strict";var undefined=/, '"use strict";globalThis.__tokenizerPackage=');
const context = { console, TextEncoder, TextDecoder };
context.globalThis = context;
vm.createContext(context);
vm.runInContext(bundle, context);
const tokenizer = context.__tokenizerPackage.fromPreTrained();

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
