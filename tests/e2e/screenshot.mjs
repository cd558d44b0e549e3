// One picture of one page as it is now: the page's own rendering set against the window on the
// screen, and its visible text checked for leaked values (cdp.mjs's screenshot).
//
//   node screenshot.mjs CDP_URL SCREENSHOT_DIR PAGE NAME     (PAGE: widget.html, settings.html, …)
import { pageOf, screenshot, script } from './cdp.mjs';

script(async (browser, shots, [file, name]) => {
  await screenshot(await pageOf(browser, file), shots, name);
});
