// A first start whose model download failed, as a person meets it: the widget's "!" and the
// panel a click on it opens, the sentence at the top of Settings, and the widget once a model
// file is in place and Settings saved.
//
//   node setup_failed.mjs CDP_URL SCREENSHOT_DIR STEP
//   widget        waits for the "!" orb, clicks it, waits for the panel, prints its text and
//                 shoots widget-setup-failed
//   settings      waits for the sentence at the top of Settings, prints it and shoots
//                 settings-setup-failed
//   save          presses Save in Settings and waits for "saved ✓"
//   widget-ready  waits for the orb to leave the failed look and prints its classes
import { clickOn, pageOf, screenshot, script, until } from './cdp.mjs';

const steps = {
  async widget(browser, shots) {
    const page = await pageOf(browser, 'widget.html');
    await until('the "!" orb', () => page.evaluate(() => document.querySelector('.orb.error') !== null), 60000);
    await clickOn(page, '.orb');
    await until('the panel', () => page.evaluate(() => document.querySelector('.shell.s-panel') !== null));
    console.log(await page.evaluate(() => document.querySelector('.panel-text')?.textContent ?? ''));
    await screenshot(page, shots, 'widget-setup-failed');
  },

  async settings(browser, shots) {
    const page = await pageOf(browser, 'settings.html');
    const said = await until('the sentence at the top', () =>
      page.evaluate(() => document.querySelector('#setup-banner p')?.textContent ?? null),
    );
    console.log(said);
    await screenshot(page, shots, 'settings-setup-failed');
  },

  async save(browser) {
    const page = await pageOf(browser, 'settings.html');
    await clickOn(page, '#save');
    await until('"saved ✓"', () => page.evaluate(() => document.querySelector('#note')?.textContent === 'saved ✓'));
  },

  async 'widget-ready'(browser) {
    const page = await pageOf(browser, 'widget.html');
    await until('the orb without the failed look', () =>
      page.evaluate(() => document.querySelector('.orb:not(.error)') !== null),
    );
    console.log(await page.evaluate(() => document.querySelector('.orb').className));
  },
};

script(async (browser, shots, [step]) => {
  await steps[step](browser, shots);
});
