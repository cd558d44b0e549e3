// The history window's page in the running app.
//
//   node history.mjs CDP_URL SCREENSHOT_DIR STEP [ARGS...]
//
// Steps:
//   copy TEXT    waits for the card showing TEXT, presses its Copy button and waits for the
//                "Copied to clipboard" toast; takes history.png of the list first
//   paste TEXT TOAST  presses the Paste button of the card showing TEXT and waits for the toast
//                TOAST
//   shot NAME    shoots the page as it is (the page and the screen, compared)
import { fail, pageOf, screenshot, script, sleep, until } from './cdp.mjs';

// The card that shows `text`, and the centre of its button labelled `label` (scrolled into view
// with `scroll`).
const buttonOfCard = (page, text, label, scroll = false) =>
  page.evaluate(
    ([wanted, name, into]) => {
      for (const card of document.querySelectorAll('article.card')) {
        if (!card.querySelector('.text')?.textContent.includes(wanted)) {
          continue;
        }
        const b = [...card.querySelectorAll('button')].find((x) => x.textContent.trim() === name);
        if (!b) {
          return null;
        }
        if (b.disabled) {
          return { disabled: true };
        }
        if (into) {
          b.scrollIntoView({ block: 'center' });
        }
        const r = b.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }
      return null;
    },
    [text, label, scroll],
  );

const toastShown = (page, text) =>
  page.evaluate((wanted) => {
    for (const el of document.querySelectorAll('body *')) {
      if (el.children.length === 0 && el.textContent.trim() === wanted) {
        const style = getComputedStyle(el);
        const r = el.getBoundingClientRect();
        return style.visibility !== 'hidden' && Number(style.opacity) > 0 && r.width > 0;
      }
    }
    return false;
  }, text);

const steps = {
  async shot(page, shots, name) {
    await screenshot(page, shots, name);
  },

  async copy(page, shots, text) {
    const at = await until(`a card showing "${text}" with a Copy button`, () =>
      buttonOfCard(page, text, 'Copy'),
    );
    if (at.disabled) {
      fail(`the Copy button of "${text}" is disabled`);
    }
    await screenshot(page, shots, 'history');
    const button = await buttonOfCard(page, text, 'Copy', true);
    await page.mouse.click(button.x, button.y);
    await until('the toast "Copied to clipboard"', () => toastShown(page, 'Copied to clipboard'), 5000);
    // The toast's look, while it shows.
    await sleep(100);
    await screenshot(page, shots, 'history-copied');
  },

  async paste(page, shots, text, toast) {
    const at = await until(`a card showing "${text}" with a Paste button`, () =>
      buttonOfCard(page, text, 'Paste', true),
    );
    if (at.disabled) {
      fail(`the Paste button of "${text}" is disabled`);
    }
    await page.mouse.click(at.x, at.y);
    await until(`the toast "${toast}"`, () => toastShown(page, toast), 10000);
  },
};

script(async (browser, shots, [step, ...args]) => {
  const run = steps[step];
  if (!run) {
    fail(`unknown step ${step}`);
  }
  const page = await pageOf(browser, 'history.html');
  await run(page, shots, ...args);
});
