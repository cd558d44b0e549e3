// Listens to "ql-setup" in the widget's page until a setup run ends, then prints every payload
// it saw as one JSON line each. It writes MARKER_FILE once it listens, so the test knows when to
// let the run go on.
//
//   node setup_events.mjs CDP_URL SCREENSHOT_DIR MARKER_FILE
import { writeFileSync } from 'node:fs';
import { fail, pageOf, script, until } from './cdp.mjs';

script(async (browser, shots, [marker]) => {
  if (!marker) {
    fail('no marker file given');
  }
  const page = await pageOf(browser, 'widget.html');
  await page.evaluate(async () => {
    window.__setupEvents = [];
    await window.__QUILLET__.listen('ql-setup', (payload) => window.__setupEvents.push(payload));
  });
  writeFileSync(marker, 'listening\n');
  const events = await until(
    'the end of the setup run',
    () =>
      page.evaluate(() =>
        window.__setupEvents.some((p) => p.running === false) ? window.__setupEvents : null,
      ),
    120000,
    100,
  );
  for (const event of events) {
    console.log(JSON.stringify(event));
  }
});
