// How long one of the app's hidden windows takes from being asked to open to its first complete
// frame: the page is told to note the moment it turns visible and has painted twice, then the
// window is opened through the app's endpoint. Prints one JSON line {"label": …, "ms": …}.
//
//   node window_open.mjs CDP_URL SCREENSHOT_DIR ENDPOINT_PORT LABEL
import { fail, pageOf, script, until } from './cdp.mjs';

script(async (browser, shots, [port, label]) => {
  const page = await pageOf(browser, `${label}.html`);
  const hidden = await page.evaluate(() => {
    window.__quilletShownAt = null;
    document.addEventListener(
      'visibilitychange',
      () => {
        if (document.visibilityState === 'visible') {
          // The second frame callback runs once the first frame with the page on show was made.
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              window.__quilletShownAt = performance.timeOrigin + performance.now();
            }),
          );
        }
      },
      { once: false },
    );
    return document.visibilityState === 'hidden';
  });
  if (!hidden) {
    fail(`the ${label} window is already on show`);
  }
  const asked = Date.now();
  const reply = await fetch(`http://127.0.0.1:${port}/windows/${label}`, { method: 'POST' });
  if (!reply.ok) {
    fail(`POST /windows/${label} answered ${reply.status}`);
  }
  const shown = await until(`the ${label} page on show`, () =>
    page.evaluate(() => window.__quilletShownAt),
  );
  console.log(JSON.stringify({ label, ms: Math.round(shown - asked) }));
});
