// The widget's page in the running app, one step per run; the test checks what the step did to
// the window and the settings between runs.
//
//   node widget.mjs CDP_URL SCREENSHOT_DIR STEP [ARGS...]
//
// Steps:
//   loaded              the page came from the app's own embedded pages and drew its orb
//   click               one click on the orb
//   hover               rests the pointer on the orb until the ring is open
//   away                moves the pointer off the page and waits for the orb again
//   controls            waits for the open ring's controls (the pointer is left alone)
//   drag DX DY          drags the ring's move handle by DX, DY page pixels and lets go
//   panel NAME          opens the ring, presses its panel button, waits for the panel and
//                       takes NAME.png
//   pill NAME           waits for the pill and takes NAME.png
//   box SELECTOR STATE  waits for the look of STATE (a class of the orb or the pill) and prints
//                       the element's box in page pixels as JSON {left, top, width, height}
//   shot NAME STATE [POST_URL [NAME2 STATE2 [SPEECH]]]
//                       waits for the orb in STATE (idle, recording, busy, done, error) and takes
//                       NAME.png; STATE done also waits for the preview beside the orb. With
//                       POST_URL, the script first sends that request to the app's endpoint (so
//                       that a short state is not missed) and waits for its answer at the end
//                       (which must be a failure for STATE error, a success otherwise);
//                       NAME2 STATE2 then shoots the state that follows in the same run. A busy
//                       orb or a preview that ended before both of its pictures were taken is
//                       looked at again after another dictation (POST_URL's /start, the sound
//                       file SPEECH played into the virtual microphone, POST_URL)
import { spawnSync } from 'node:child_process';
import {
  SCALE,
  centre,
  clickOn,
  fail,
  pageOf,
  screenshot,
  script,
  sleep,
  until,
  waitForElement,
} from './cdp.mjs';

const ORB = '[title="click to dictate — hover for the controls"]';
const MOVE_HANDLE = '[title="Drag to move the widget"]';

const orbClass = (page) =>
  page.evaluate((sel) => {
    const orb = document.querySelector(sel);
    return orb ? [...orb.classList] : [];
  }, ORB);

const surface = (page) =>
  page.evaluate(() => {
    const shell = document.querySelector('.shell');
    if (!shell) {
      return null;
    }
    const s = [...shell.classList].find((c) => c.startsWith('s-'));
    return { surface: s ? s.slice(2) : null, ringOpen: shell.classList.contains('ring-open') };
  });

async function waitSurface(page, wanted, timeout = 5000) {
  return until(`the ${wanted} surface`, async () => (await surface(page))?.surface === wanted, timeout);
}

// The dictation that a shot step stops itself: the stop request goes out at once (so that a short
// state is not missed) and its answer is read at the end. `again` makes another one, for a state
// that ended before the script could look at it: the last one's answer first, then a start, the
// speech played into the virtual microphone (or three seconds of what it hears), the stop.
function stopping(page, postUrl, speech) {
  const send = () => {
    dictation.answered = false;
    dictation.answer = fetch(postUrl, { method: 'POST' })
      .then((r) => r.json())
      .finally(() => {
        dictation.answered = true;
      });
  };
  const dictation = {
    async again() {
      await dictation.answer;
      await until('the orb idle again', async () => !(await orbClass(page)).includes('busy'), 30000, 50);
      await fetch(postUrl.replace(/\/stop$/, '/start'), { method: 'POST' });
      if (speech) {
        const played = spawnSync('paplay', ['--device=vmic_sink', speech], { encoding: 'utf8', timeout: 60000 });
        if (played.status !== 0) {
          fail(`paplay ${speech}: ${played.stderr || played.error}`);
        }
      } else {
        await sleep(3000);
      }
      send();
    },
  };
  send();
  return dictation;
}

// Waits for the orb in `state` and takes its two pictures (the page's and the screen's).
async function shootState(page, shots, name, state, dictation) {
  if (state === 'busy' && dictation) {
    // The busy orb lasts as long as the transcription, which a fast model can finish before a
    // loaded machine lets this script look. Missed: dictate again and look again.
    for (let attempt = 1; ; attempt++) {
      try {
        await until('the busy orb', async () => (await orbClass(page)).includes('busy'), 15000, 5);
        break;
      } catch (e) {
        if (attempt === 4) {
          throw e;
        }
        await dictation.again();
      }
    }
  }
  // The busy orb lasts only as long as the transcription, the preview as long as the settings'
  // preview time, which the pictures of a loaded machine (and of the busy orb before them) can
  // outlast: the screen's picture is then of what followed.
  const holds = {
    busy: async () => (await orbClass(page)).includes('busy'),
    done: async () => (await orbClass(page)).includes('done') && (await surface(page))?.surface === 'preview',
  }[state];
  for (let attempt = 1; ; attempt++) {
    // A preview already over: the stop has answered and the orb is idle again.
    const seen = await until(
      `the orb in state ${state}`,
      async () => {
        const orb = await orbClass(page);
        if (orb.includes(state)) {
          return 'shown';
        }
        return state === 'done' && dictation?.answered && orb.includes('idle') ? 'over' : null;
      },
      60000,
      10,
    );
    if (seen === 'shown') {
      if (state === 'done') {
        await waitSurface(page, 'preview', 5000);
        // The preview slides in over 0.14 s.
        await sleep(250);
      }
      await screenshot(page, shots, name, { holds: state === 'busy' ? holds : null });
    }
    // Both pictures are of the preview only if it still shows after them: it shows once a
    // dictation, and nothing but another brings it back.
    if (state !== 'done' || (seen === 'shown' && (await holds()))) {
      return;
    }
    if (!dictation || attempt === 3) {
      fail(`${name}: the preview ended before its pictures were taken, ${attempt} times`);
    }
    console.log(`${name}: the preview ended before its pictures were taken; dictating again`);
    await dictation.again();
  }
}

const steps = {
  async loaded(page) {
    const facts = await page.evaluate(() => ({
      href: location.href,
      scripts: [...document.querySelectorAll('script[src]')].map((s) => s.src),
      styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href),
      bridge: typeof window.__QUILLET__ === 'object' && window.__QUILLET__.label,
    }));
    if (facts.href !== 'quillet://localhost/widget.html') {
      fail(`the widget shows ${facts.href}`);
    }
    if (facts.bridge !== 'widget') {
      fail(`the page's bridge names the window ${facts.bridge}`);
    }
    const assets = [...facts.scripts, ...facts.styles];
    if (assets.length === 0 || !assets.every((a) => a.startsWith('quillet://localhost/assets/'))) {
      fail(`the page's scripts and styles are not the embedded ones: ${assets.join(', ')}`);
    }
    // The styles arrived whole from the table (the script did: it drew the orb).
    const emptySheets = await page.evaluate(() =>
      [...document.styleSheets].filter((sheet) => sheet.cssRules.length === 0).map((sheet) => sheet.href),
    );
    if (emptySheets.length) {
      fail(`style sheets without rules: ${emptySheets.join(', ')}`);
    }
    await waitForElement(page, ORB);
    console.log(`loaded ${facts.href} with ${assets.join(' ')}`);
  },

  async click(page) {
    await clickOn(page, ORB);
  },

  async hover(page) {
    const at = await until('the orb', () => centre(page, ORB));
    const started = Date.now();
    // Two moves: an enter, then a move inside, as a real pointer makes.
    await page.mouse.move(at.x - 4, at.y - 4);
    await page.mouse.move(at.x, at.y);
    await waitSurface(page, 'ring', 5000);
    const opened = Date.now() - started;
    if (opened < 450) {
      fail(`the ring opened after ${opened} ms, before the 500 ms dwell`);
    }
    await until('the ring controls shown', async () => (await surface(page)).ringOpen, 3000);
    console.log(`ring opened after ${opened} ms`);
  },

  async controls(page) {
    await waitSurface(page, 'ring', 5000);
    await until('the ring controls shown', async () => (await surface(page)).ringOpen, 3000);
  },

  async away(page) {
    await page.mouse.move(-50, -50);
    await waitSurface(page, 'orb', 5000);
  },

  async drag(page, dx, dy) {
    if ((await surface(page)).surface !== 'ring') {
      await steps.hover(page);
    }
    const handle = await until('the move handle', () => centre(page, MOVE_HANDLE));
    await page.mouse.move(handle.x, handle.y);
    await page.mouse.down();
    // One move: the window follows the pointer, so the page's own coordinates of a later event
    // would already include the first move.
    await page.mouse.move(handle.x + Number(dx), handle.y + Number(dy));
    await sleep(300);
    await page.mouse.up();
    await sleep(300);
    console.log(`dragged by ${dx}, ${dy} page pixels at scale ${SCALE}`);
  },

  async panel(page, shots, name) {
    if ((await surface(page))?.surface !== 'ring') {
      await steps.hover(page);
    }
    await clickOn(page, '[title="Recordings & settings"]');
    await waitSurface(page, 'panel', 5000);
    await screenshot(page, shots, name);
  },

  async box(page, selector, state) {
    await until(`${selector} in state ${state}`, () =>
      page.evaluate(([sel, cls]) => document.querySelector(sel)?.classList.contains(cls), [selector, state]),
    );
    const box = await page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    }, selector);
    console.log(JSON.stringify(box));
  },

  async pill(page, shots, name) {
    await waitForElement(page, '.pill');
    await screenshot(page, shots, name);
  },

  async shot(page, shots, name, state, postUrl, nextName, nextState, speech) {
    const dictation = postUrl ? stopping(page, postUrl, speech) : null;
    await shootState(page, shots, name, state, dictation);
    if (nextName) {
      // The state that follows, in the same run: attaching a new script could take longer than
      // it lasts.
      await shootState(page, shots, nextName, nextState, dictation);
    }
    if (dictation) {
      const reply = await dictation.answer;
      // A dictation shot in its error state was meant to fail; any other must have worked.
      if (reply.ok !== (state !== 'error')) {
        fail(`${postUrl} answered ${JSON.stringify(reply)}`);
      }
    }
  },
};

script(async (browser, shots, [step, ...args]) => {
  const run = steps[step];
  if (!run) {
    fail(`unknown step ${step}`);
  }
  const page = await pageOf(browser, 'widget.html');
  if (['shot', 'panel', 'pill'].includes(step)) {
    await run(page, shots, ...args);
  } else {
    await run(page, ...args);
  }
});
