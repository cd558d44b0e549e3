// The page tests: Vitest in a jsdom document, with the desktop bridge replaced by a stub
// (test/fake_bridge.js). Vitest is installed in the build tree, not beside these files, so the
// tests use its globals instead of importing it. The cache goes to the build tree as well.
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export default {
  cacheDir: process.env.QUILLET_PAGES_TEST_CACHE || join(tmpdir(), 'quillet-pages-vitest'),
  test: {
    globals: true,
    environment: 'jsdom',
    include: ['test/**/*.test.js'],
    setupFiles: ['test/leak_check_setup.js'],
    restoreMocks: true,
  },
};
