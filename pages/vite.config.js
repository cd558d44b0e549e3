// The three pages are bundled for Chromium 102 (the web engine the desktop framework ships) and
// embedded into the executable. Scripts and style sheets get content-hashed names under assets/,
// and the pages refer to them by absolute paths that the embedded table answers.
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

// Two shared chunks, whatever imports what: "event" (the bridge, the page helpers and the shared
// style sheet, used by every page) and "preview" (window access and the preview rules, used by
// the widget and settings pages). Everything else belongs to the one page that imports it.
const SHARED_CHUNKS = [
  ['event', ['src/api/event.js', 'src/shared/', 'src/shared.css']],
  ['preview', ['src/api/window.js', 'src/api/preview.js']],
];

function manualChunks(id) {
  const path = id.split('?')[0];
  if (!path.startsWith(here)) {
    return undefined;
  }
  const inside = path.slice(here.length);
  for (const [chunk, prefixes] of SHARED_CHUNKS) {
    if (prefixes.some((p) => inside === p || (p.endsWith('/') && inside.startsWith(p)))) {
      return chunk;
    }
  }
  return undefined;
}

export default {
  root: here,
  base: '/',
  publicDir: false,
  logLevel: 'warn',
  build: {
    target: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // Chromium 102 knows modulepreload; the polyfill would only add bytes.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        widget: here + 'widget.html',
        settings: here + 'settings.html',
        history: here + 'history.html',
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        manualChunks,
      },
    },
  },
};
