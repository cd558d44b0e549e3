// @vitest-environment node
// Every character the pages can show has a glyph in the fonts the app installs (the fonts-*
// packages of scripts/packages.txt): the web engine draws a character that no installed font
// has as an empty box. Icons beyond those fonts are drawn as inline SVG instead.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const pagesRoot = join(here, '..');
const packagesFile = join(pagesRoot, '..', 'scripts', 'packages.txt');

function filesUnder(dir, wanted) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return filesUnder(path, wanted);
    return wanted.test(name) ? [path] : [];
  });
}

// "20-7e a0-17f ..." as fc-query prints a font's character set.
function parseCharset(text) {
  return text
    .trim()
    .split(/\s+/)
    .filter(Boolean)
    .map((range) => {
      const [from, to = from] = range.split('-').map((h) => parseInt(h, 16));
      return [from, to];
    });
}

test('the fonts the app installs cover every character of the pages', () => {
  const fontPackages = readFileSync(packagesFile, 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.startsWith('fonts-'));
  expect(fontPackages.length).toBeGreaterThan(0);
  const fontFiles = fontPackages.flatMap((pkg) =>
    execFileSync('dpkg', ['-L', pkg], { encoding: 'utf8' })
      .split('\n')
      .filter((f) => /\.(ttf|otf)$/.test(f)),
  );
  expect(fontFiles.length).toBeGreaterThan(0);
  const covered = fontFiles.flatMap((file) =>
    parseCharset(execFileSync('fc-query', ['--format', '%{charset}', file], { encoding: 'utf8' })),
  );
  const has = (cp) => covered.some(([from, to]) => cp >= from && cp <= to);

  const sources = [...filesUnder(join(pagesRoot, 'src'), /\.(js|css)$/), ...filesUnder(pagesRoot, /^[a-z]+\.html$/)];
  const missing = [];
  for (const file of sources) {
    for (const ch of new Set(readFileSync(file, 'utf8'))) {
      const cp = ch.codePointAt(0);
      if (cp > 0x7e && !has(cp)) {
        missing.push(`U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${ch} in ${file.slice(pagesRoot.length + 1)}`);
      }
    }
  }
  expect(missing).toEqual([]);
});
