// The settings window's page in the running app, one step per run; the test checks what each step
// did to "settings.json", the hotkeys and the clipboard between runs.
//
//   node settings.mjs CDP_URL SCREENSHOT_DIR STEP [ARGS...]
//
// Steps:
//   loaded                 the page drew its sections and its action bar
//   shortcut KEYS          presses Change on the dictation shortcut, then KEYS (as playwright
//                          names them, e.g. Control+Alt+D); prints the chip's text
//   microphone N           chooses the N-th entry of the microphone list (0 = System default);
//                          prints its value
//   keep N                 types N into "Keep audio for"
//   cleanup TIER           chooses the clean-up tier (saved at once) and waits for its note
//   save                   presses Save and waits for the note "saved ✓"
//   download ID [MARKER]   presses the model row's Download, waits for "↓ n%" (prints it,
//                          shoots settings-picker-downloading, then writes MARKER so that the
//                          test can let the transfer go on) and then for "downloaded"
//   download-fails ID      presses the model row's Download, waits for the row's "failed" and
//                          the model box's "Last download failed: …" (prints it, then the
//                          reason under the row) and shoots settings-picker-failed
//   reset                  opens "Something is stuck", presses Reset and prints the result
//   copy-report            opens "Diagnostics", waits for its rows, presses Copy report and
//                          waits for "Copied to the clipboard."
//   shot NAME              shoots the page as it is (the page and the screen, compared)
//   warnings               prints the amber lines under the quick row, one a line
//   sections               shoots every section (settings-SECTION), the clean-up panel and the
//                          two boxes of the help section open
import { writeFileSync } from 'node:fs';
import { centre, clickOn, fail, pageOf, screenshot, script, sleep, until } from './cdp.mjs';

const note = (page) => page.evaluate(() => document.querySelector('#note')?.textContent ?? '');

async function waitNote(page, wanted, timeout = 30000) {
  let last = '';
  try {
    await until(`the note "${wanted}"`, async () => {
      last = await note(page);
      return last === wanted || last.startsWith(wanted);
    }, timeout);
  } catch (e) {
    fail(`${e.message}; the note reads "${last}"`);
  }
}

// Chooses a list's value as a user's pick does: the value set, then a change event.
const choose = (page, selector, value) =>
  page.evaluate(
    ([sel, v]) => {
      const list = document.querySelector(sel);
      list.value = v;
      list.dispatchEvent(new Event('change', { bubbles: true }));
      return list.value;
    },
    [selector, value],
  );

async function scrollTo(page, selector, block = 'start') {
  await page.evaluate(
    ([sel, where]) => document.querySelector(sel)?.scrollIntoView({ block: where }),
    [selector, block],
  );
  await sleep(150);
}

async function openBox(page, id) {
  const open = await page.evaluate((sel) => document.querySelector(sel)?.open, `#${id}`);
  if (!open) {
    await scrollTo(page, `#${id}`);
    await clickOn(page, `#${id} summary`);
  }
}

const rowState = (page, id) =>
  page.evaluate(
    (wanted) => document.querySelector(`.model-row[data-id="${wanted}"] .state`)?.textContent ?? null,
    id,
  );

// Presses the Download button in the row of the model `id`.
async function pressDownload(page, id) {
  await scrollTo(page, '#section-model');
  const at = await until(`the Download button of ${id}`, () =>
    page.evaluate((wanted) => {
      const b = [...document.querySelectorAll(`.model-row[data-id="${wanted}"] button`)].find(
        (x) => x.textContent === 'Download',
      );
      if (!b) return null;
      b.scrollIntoView({ block: 'center' });
      const r = b.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    }, id),
  );
  await page.mouse.click(at.x, at.y);
}

const steps = {
  async loaded(page) {
    await until('the settings page', () =>
      page.evaluate(() => document.querySelectorAll('section').length === 8 && !!document.querySelector('#save')),
    );
  },

  async shortcut(page, shots, keys) {
    await scrollTo(page, '#section-shortcuts');
    await clickOn(page, '#change-shortcut');
    await until('the capture', () =>
      page.evaluate(() => document.querySelector('#change-shortcut').textContent === 'Press keys…'),
    );
    await page.keyboard.press(keys);
    await until('the capture to end', () =>
      page.evaluate(() => document.querySelector('#change-shortcut').textContent === 'Change'),
    );
    console.log(await page.evaluate(() => document.querySelector('.chip-slot').textContent));
  },

  async microphone(page, shots, n) {
    const value = await page.evaluate((i) => document.querySelector('#microphone').options[Number(i)]?.value ?? null, n);
    if (value === null) {
      fail(`the microphone list has no entry ${n}`);
    }
    console.log(await choose(page, '#microphone', value));
  },

  async keep(page, shots, n) {
    await scrollTo(page, '#section-history');
    await clickOn(page, '#keep-audio');
    await page.keyboard.press('Control+A');
    await page.keyboard.type(String(n));
  },

  async cleanup(page, shots, tier) {
    await scrollTo(page, '#section-text');
    await choose(page, '#cleanup-tier', tier);
    const label = { raw: 'Raw', lite: 'Lite' }[tier];
    await waitNote(page, tier === 'pro' ? 'Cleanup: Pro' : `Cleanup: ${label}`);
  },

  async save(page) {
    await clickOn(page, '#save');
    await waitNote(page, 'saved ✓');
  },

  async download(page, shots, id, marker) {
    await pressDownload(page, id);
    const progress = await until(`"↓ n%" on ${id}`, async () => {
      const s = await rowState(page, id);
      return s && /^↓ \d+%$/.test(s) ? s : null;
    }, 60000, 10);
    console.log(progress);
    await screenshot(page, shots, 'settings-picker-downloading');
    if (marker) {
      writeFileSync(marker, `${progress}\n`);
    }
    await until(`${id} downloaded`, async () => (await rowState(page, id)) === 'downloaded', 300000);
  },

  async 'download-fails'(page, shots, id) {
    await pressDownload(page, id);
    await until(`"failed" on ${id}`, async () => (await rowState(page, id)) === 'failed', 120000);
    const said = await until('the reason in the model box', () =>
      page.evaluate(() => {
        const line = document.querySelector('.model-info .warn-text');
        if (!line) return null;
        line.scrollIntoView({ block: 'center' });
        return line.textContent;
      }),
    );
    console.log(said);
    console.log(
      await page.evaluate((row) => document.querySelector(`${row} .row-error`)?.textContent ?? '(none under the row)', `.model-row[data-id="${id}"]`),
    );
    await screenshot(page, shots, 'settings-picker-failed');
  },

  async reset(page, shots) {
    await openBox(page, 'stuck-box');
    await scrollTo(page, '#recover-now', 'center');
    await clickOn(page, '#recover-now');
    const text = await until('the reset result', () =>
      page.evaluate(() => {
        const out = document.querySelector('#stuck-box .output');
        return out && !out.hidden && document.querySelector('#recover-now').textContent === 'Reset'
          ? out.textContent
          : null;
      }),
      60000,
    );
    await screenshot(page, shots, 'settings-recovery');
    console.log(text);
  },

  async 'copy-report'(page, shots) {
    await openBox(page, 'diagnostics-box');
    await until('the report rows', () =>
      page.evaluate(() => document.querySelectorAll('#report-rows .report-row').length > 3),
    );
    await scrollTo(page, '#copy-report', 'center');
    await clickOn(page, '#copy-report');
    await until('the copy', () =>
      page.evaluate(() =>
        document.querySelector('#diagnostics-box .output')?.textContent.startsWith('Copied to the clipboard.'),
      ),
    );
    await screenshot(page, shots, 'settings-diagnostics');
  },

  async shot(page, shots, name) {
    await steps.loaded(page);
    await screenshot(page, shots, name);
  },

  async warnings(page) {
    await steps.loaded(page);
    const lines = await page.evaluate(() =>
      [...document.querySelectorAll('.quick-warn')].map((w) => w.textContent),
    );
    console.log(lines.join('\n'));
  },

  async sections(page, shots) {
    for (const id of ['shortcuts', 'model', 'text', 'recording', 'widget', 'history', 'app', 'help']) {
      await scrollTo(page, `#section-${id}`);
      await screenshot(page, shots, `settings-${id}`);
    }
    await scrollTo(page, '#cleanup-panel');
    await screenshot(page, shots, 'settings-cleanup-panel');
    for (const box of ['stuck-box', 'diagnostics-box']) {
      await openBox(page, box);
    }
    await until('the report rows', () =>
      page.evaluate(() => document.querySelectorAll('#report-rows .report-row').length > 3),
    );
    await scrollTo(page, '#stuck-box');
    await screenshot(page, shots, 'settings-help-open');
    if (!(await centre(page, '#save'))) {
      fail('the Save button has no box');
    }
  },
};

script(async (browser, shots, [step, ...args]) => {
  const run = steps[step];
  if (!run) {
    fail(`unknown step ${step}`);
  }
  const page = await pageOf(browser, 'settings.html');
  await run(page, shots, ...args);
});
