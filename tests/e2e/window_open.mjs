// How long one of the app's hidden windows takes from being asked to open to its first complete
// frame, then opens it through the app's endpoint. Prints one JSON line {"label": …, "ms": …}.
//
// A page in a window that was never shown still calls itself visible (the web view is only
// hidden, not told so), but it gets no animation frames: those start once the window is on show.
// So an animation frame is asked for before the window is opened; the second one, which runs
// once the first frame on show was made, marks the complete draw.
//
//   node window_open.mjs CDP_URL SCREENSHOT_DIR ENDPOINT_PORT LABEL
import { fail, pageOf, script, sleep, until } from './cdp.mjs';

// How long a hidden page is watched for frames it should not get.
const QUIET_MS = 300;

// Asks for two animation frames in a row; the second notes when it ran.
const arm = (page) =>
  page.evaluate(() => {
    window.__quilletFrames = 0;
    window.__quilletShownAt = null;
    requestAnimationFrame(() => {
      window.__quilletFrames = 1;
      requestAnimationFrame(() => {
        window.__quilletFrames = 2;
        window.__quilletShownAt = performance.timeOrigin + performance.now();
      });
    });
  });

script(async (browser, shots, [port, label]) => {
  const page = await pageOf(browser, `${label}.html`);
  // A window just closed may still draw a last frame or two: wait for a quiet spell, with the
  // frames asked for in it still pending.
  const deadline = Date.now() + 10000;
  for (;;) {
    await arm(page);
    await sleep(QUIET_MS);
    if (await page.evaluate(() => window.__quilletFrames === 0)) {
      break;
    }
    if (Date.now() >= deadline) {
      fail(`the ${label} window is on show (its page keeps getting animation frames)`);
    }
  }
  const asked = Date.now();
  const reply = await fetch(`http://127.0.0.1:${port}/windows/${label}`, { method: 'POST' });
  if (!reply.ok) {
    fail(`POST /windows/${label} answered ${reply.status}`);
  }
  const shown = await until(`the ${label} page's first frame on show`, () =>
    page.evaluate(() => window.__quilletShownAt),
  );
  console.log(JSON.stringify({ label, ms: Math.round(shown - asked) }));
});
