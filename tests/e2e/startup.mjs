// When the widget's page of the running app finished loading, by the page's own clock: prints one
// JSON line {"navigationStart": ms, "domContentLoaded": ms, "loadEventEnd": ms} (Unix ms), for the
// start-up benchmark (bench/app) to set against the moment it started the process.
//
//   node startup.mjs CDP_URL SCREENSHOT_DIR
import { pageOf, script, until } from './cdp.mjs';

script(async (browser) => {
  const page = await pageOf(browser, 'widget.html');
  const timing = await until('the load event to end', () =>
    page.evaluate(() => {
      const t = performance.timing;
      return t.loadEventEnd > 0
        ? {
            navigationStart: t.navigationStart,
            domContentLoaded: t.domContentLoadedEventEnd,
            loadEventEnd: t.loadEventEnd,
          }
        : null;
    }),
  );
  console.log(JSON.stringify(timing));
});
