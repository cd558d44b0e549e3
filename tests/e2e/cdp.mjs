// What the page scripts share: the connection to the app's web views over the debugging port, the
// page of one window, pointer actions on an element, waits, screenshots and the X tools.
//
// The web engine is Chromium 102, older than what playwright's actionability checks assume (they
// call Element.prototype.checkVisibility), so these helpers act through mouse, evaluate and
// screenshot only, which need nothing newer.
import { execFileSync, spawnSync } from 'node:child_process';
import { chromium } from 'playwright-core';
import { leakedValues } from './leaked_values.js';

export const SCALE = Number(process.env.QUILLET_SCALE || '1');

export class Failure extends Error {}

export function fail(message) {
  throw new Failure(message);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` (an async function) until it answers something truthy; fails with `what`.
export async function until(what, probe, timeout = 15000, step = 25) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await probe();
    } catch (e) {
      last = undefined;
      if (Date.now() >= deadline) {
        fail(`${what}: ${e.message ?? e}`);
      }
    }
    if (last) {
      return last;
    }
    if (Date.now() >= deadline) {
      fail(`timed out after ${timeout} ms waiting for ${what}`);
    }
    await sleep(step);
  }
}

export async function connect(url) {
  return until(
    `the debugging port at ${url}`,
    () => chromium.connectOverCDP(url, { noDefaults: true }),
    30000,
    200,
  );
}

// The page of the app's own file `file` ("widget.html", ...), loaded to the end.
export async function pageOf(browser, file) {
  const page = await until(`a web view showing ${file}`, async () => {
    for (const context of browser.contexts()) {
      for (const p of context.pages()) {
        if (new URL(p.url()).pathname.endsWith(`/${file}`)) {
          return p;
        }
      }
    }
    return null;
  });
  await until(`${file} to finish loading`, () =>
    page.evaluate(() => document.readyState === 'complete'),
  );
  return page;
}

// The centre of the first element matching `selector`, in page pixels; nothing when there is no
// such element or it has no box.
export async function centre(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) {
      return null;
    }
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) {
      return null;
    }
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector);
}

export async function clickOn(page, selector) {
  const at = await until(`${selector} on the page`, () => centre(page, selector));
  await page.mouse.click(at.x, at.y);
  return at;
}

export async function hasElement(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel) !== null, selector);
}

export async function waitForElement(page, selector, timeout = 15000) {
  await until(`${selector} on the page`, () => hasElement(page, selector), timeout);
}

// The title of the window that shows each of the app's pages.
const WINDOW_TITLES = {
  'widget.html': 'Quillet',
  'settings.html': 'Quillet Settings',
  'history.html': 'Quillet History',
};

// Resolves after the page has made two more frames (or after a second, for a page that makes
// none): whatever was changing when a picture was taken has been drawn since.
const nextFrames = (page) =>
  page.evaluate(
    () =>
      new Promise((resolve) => {
        setTimeout(resolve, 1000);
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      }),
  );

// Fails when the page's visible text or its title, aria-label or placeholder attributes hold a
// leaked script value (leaked_values.js, shared with the page tests).
export async function checkNoLeakedValues(page, what, options = {}) {
  const findings = await page.evaluate(
    ([source, opts]) => new Function(`return (${source})`)()(document, opts),
    [leakedValues.toString(), options],
  );
  if (findings.length) {
    fail(`${what} shows leaked script values:\n  ${findings.join('\n  ')}`);
  }
}

// What makes the page wider than its window (a horizontal scrollbar): the words that stick out
// past the window's right edge and the elements that hold them; null when it fits.
async function widthProblem(page) {
  const wide = await page.evaluate(() => {
    const root = document.documentElement;
    if (root.scrollWidth <= root.clientWidth) {
      return null;
    }
    const edge = root.clientWidth + 0.5;
    const words = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node && words.length < 5; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const box = range.getBoundingClientRect();
        const holder = node.parentElement;
        if (box.width > 0 && box.right > edge && getComputedStyle(holder).visibility !== 'hidden') {
          const word = m[0].length > 60 ? `${m[0].slice(0, 57)}...` : m[0];
          words.push(`"${word}" in <${holder.tagName.toLowerCase()} class="${holder.className}"> to ${Math.round(box.right)}`);
          break;
        }
      }
    }
    // Boxes that stick out with no word in them (a fixed width, an image).
    const boxes = [...document.querySelectorAll('body *')]
      .filter((e) => e.childElementCount === 0 && e.getBoundingClientRect().right > edge)
      .slice(0, 5)
      .map((e) => `<${e.tagName.toLowerCase()} class="${e.className}"> to ${Math.round(e.getBoundingClientRect().right)}`);
    return { width: root.scrollWidth, window: root.clientWidth, out: words.length ? words : boxes };
  });
  return wide && `the page is ${wide.width} px wide in a ${wide.window} px window: ${wide.out.join('; ')}`;
}

// Waits until the page has taken the size of its window on the screen (both in physical pixels,
// within the comparison's tolerance): just after the window was resized (fitted into the screen's
// work area, a widget surface that grows) the window holds the page's picture at its old size
// until the page has been laid out anew, and the two pictures cannot match. Answers how long it
// waited; fails with both sizes when the page does not follow within `timeout`.
async function waitForWindowSize(page, title, what, timeout = 20000) {
  const started = Date.now();
  let last = null;
  const near = (a, b) => Math.abs(a - b) <= 2;
  try {
    await until(
      `the page to take the size of its window "${title}"`,
      async () => {
        const view = await page.evaluate(() => [innerWidth, innerHeight, devicePixelRatio]);
        const win = windowGeometry(title);
        last = {
          page: [Math.round(view[0] * view[2]), Math.round(view[1] * view[2])],
          window: [win.width, win.height],
        };
        return near(last.page[0], last.window[0]) && near(last.page[1], last.window[1]);
      },
      timeout,
      50,
    );
  } catch (e) {
    const sizes = last
      ? `the page is ${last.page.join('x')} px in a ${last.window.join('x')} px window`
      : e.message;
    fail(`${what}: ${sizes} after ${timeout} ms`);
  }
  return Date.now() - started;
}

// Two pictures of the same moment: NAME.png, the page's own rendering over the debugging port,
// and NAME.screen.png, the window as the X server holds it (`screen_check grab`, xwd), or for the
// see-through widget the screen where it is (`grab-screen`, against the page laid over the
// desktop's colour). They are
// compared by `screen_check compare` (tests/testkit/screen_grab.h): the mean brightness of both
// within a tolerance, and a 12 x 12 grid of cells each within a tolerance of the page's cell,
// so that a blank, black, stale or half-painted window fails while font smoothing does not. A
// mismatch is taken again after the page's next frames (a state may change between the two
// pictures); one that stays fails with the comparison's figures. The pictures are taken once the
// page has its window's size. The visible text is checked for leaked script values as well, and
// the page for a width beyond its window's (a failure once the page's picture is kept, to be
// looked at).
//
// A state that lasts less than the two pictures take (the busy orb of a fast transcription) is
// named by `holds`, which answers whether it is still on show: once it has ended, the page's
// picture of it is kept, and the screen's picture is that of the state that followed.
export async function screenshot(page, dir, name, { allowNull = false, holds = null } = {}) {
  const path = `${dir}/${name}.png`;
  const screenPath = `${dir}/${name}.screen.png`;
  const file = new URL(page.url()).pathname.split('/').pop();
  const title = WINDOW_TITLES[file];
  await checkNoLeakedValues(page, `${file} (${name})`, { allowNull });
  const compare = title && process.env.QUILLET_SCREEN_CHECK;
  // The widget is see-through: what shows of it is the screen where it is, its page laid over
  // the desktop's colour.
  const seeThrough = file === 'widget.html' && Boolean(process.env.QUILLET_DESKTOP_COLOUR);
  let verdict = '';
  for (let attempt = 1; ; attempt++) {
    if (attempt > 1 && holds && !(await holds())) {
      verdict = `not compared: the state ended before the screen showed it (${verdict})`;
      break;
    }
    const waited = compare ? await waitForWindowSize(page, title, `${file} (${name})`) : 0;
    const tooWide = await widthProblem(page);
    await page.screenshot({ path, omitBackground: true, animations: 'allow', timeout: 15000 });
    if (tooWide) {
      fail(`${file} (${name}): ${tooWide} (${path})`);
    }
    if (!compare) {
      break;
    }
    if (waited > 100) {
      console.log(`${name}: the page took its window's size after ${waited} ms`);
    }
    const grab = spawnSync(process.env.QUILLET_SCREEN_CHECK, [seeThrough ? 'grab-screen' : 'grab', title, screenPath], {
      encoding: 'utf8',
    });
    if (grab.status !== 0) {
      fail(`could not grab the window "${title}" for ${name}: ${grab.stderr}`);
    }
    const compared = spawnSync(
      process.env.QUILLET_SCREEN_CHECK,
      ['compare', screenPath, path, ...(seeThrough ? [process.env.QUILLET_DESKTOP_COLOUR] : [])],
      { encoding: 'utf8' },
    );
    verdict = compared.stdout.trim();
    if (compared.status === 0) {
      break;
    }
    if (compared.status !== 1 || attempt === 4) {
      fail(
        `the window "${title}" on the screen does not show its page (${name}): ${verdict || compared.stderr}` +
          ` — compared ${screenPath} (the screen) with ${path} (the page)`,
      );
    }
    await nextFrames(page);
  }
  console.log(`screenshot ${path}${verdict ? ` — screen ${verdict}` : ''}`);
  return path;
}

// An X tool on the test's display (DISPLAY is inherited); its standard output.
export function xtool(tool, args) {
  return execFileSync(tool, args, { encoding: 'utf8', timeout: 20000 });
}

// The client area of the one viewable window titled exactly `title` (the one a screen grab
// takes): {x, y, width, height} in physical pixels.
export function windowGeometry(title) {
  const ids = xtool('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`]).trim().split('\n');
  if (ids.length !== 1 || !ids[0]) {
    fail(`expected one window named ${title}, found ${ids.length}`);
  }
  const info = xtool('xwininfo', ['-id', ids[0]]);
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return {
    x: number('Absolute upper-left X'),
    y: number('Absolute upper-left Y'),
    width: number('Width'),
    height: number('Height'),
  };
}

// Runs `main(browser, screenshotDir, args)` against the app at the URL of the command line and
// exits 0 when it succeeds; a failure prints its reason and exits 1.
export async function script(main) {
  const [url, shots, ...args] = process.argv.slice(2);
  if (!url || !shots) {
    console.error('usage: node SCRIPT.mjs CDP_URL SCREENSHOT_DIR [STEP ARGS...]');
    process.exit(2);
  }
  let browser;
  try {
    browser = await connect(url);
    await main(browser, shots, args);
    await browser.close();
    process.exit(0);
  } catch (e) {
    console.error(e instanceof Failure ? `FAILED: ${e.message}` : e);
    process.exit(1);
  }
}
