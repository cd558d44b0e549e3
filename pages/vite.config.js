// The three pages are bundled for Chromium 102 (the web engine the desktop framework ships) and
// embedded into the executable. Scripts and style sheets get content-hashed names under assets/,
// and the pages refer to them by absolute paths that the embedded table answers.
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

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
      },
    },
  },
};
