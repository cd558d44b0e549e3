import { deferred, installBridge } from './fake_bridge.js';
import { startWidget } from '../src/widget/page.js';

const SETTINGS = {
  widgetStyle: 'circle',
  previewEnabled: true,
  previewSeconds: 4,
  previewMaxLines: 3,
  previewFontPx: 13,
};

let page;
let bridge;
let root;

function start(handlers = {}, settings = SETTINGS) {
  root = document.createElement('div');
  root.id = 'root';
  document.body.replaceChildren(root);
  document.body.className = '';
  bridge = installBridge({
    handlers: {
      dev_mcp_enabled: () => false,
      get_settings: () => ({ ...settings }),
      ui_toggle: () => ({ ok: true }),
      widget_expand: ({ surface }) => ({
        anchorBottom: true,
        anchorRight: true,
        expanded: true,
        surface,
      }),
      widget_collapse: () => ({ collapsed: true, cursorInside: false }),
      widget_hide: () => ({ ok: true, visible: false }),
      'window:inner_position': () => ({ x: 200, y: 100 }),
      'window:set_position': () => null,
      save_widget_position: () => null,
      ...handlers,
    },
  });
  page = startWidget(root);
}

const flush = () => vi.advanceTimersByTimeAsync(0);
// The fake clock runs display frames on a 16 ms grid that need not start where the test does.
const frame = () => vi.advanceTimersByTimeAsync(32);
const $ = (selector) => root.querySelector(selector);
const shell = () => $('.shell');
const state = (payload) => bridge.emit('ql-state', payload);

function pointer(type, target, init = {}) {
  target.dispatchEvent(
    new PointerEvent(type, { bubbles: true, pointerId: 1, button: 0, ...init }),
  );
}

async function openRing() {
  pointer('pointerenter', document.documentElement);
  await vi.advanceTimersByTimeAsync(500);
  await frame(); // the one that shows the controls
}

beforeEach(() => {
  vi.useFakeTimers({
    toFake: [
      'setTimeout',
      'clearTimeout',
      'setInterval',
      'clearInterval',
      'Date',
      'requestAnimationFrame',
      'cancelAnimationFrame',
    ],
  });
  vi.setSystemTime(new Date(2025, 4, 14, 10, 0, 0));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  page?.stop();
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('states', () => {
  test('start-up says hello, asks for the settings and draws the idle orb', async () => {
    start();
    await flush();
    expect(bridge.calls.map((c) => c.command).slice(0, 2)).toEqual([
      'dev_mcp_enabled',
      'get_settings',
    ]);
    expect(bridge.listening('ql-state')).toBe(1);
    expect(root.className).toBe('mode-circle');
    expect($('.orb').className).toBe('orb idle');
    expect($('.orb').dataset.window).toBe('widget');
    expect($('.panel-title').textContent).toBe('Quillet');
  });

  test('the clock ticks; a recording payload without its start keeps the earlier one', async () => {
    start();
    await flush();
    state({ phase: 'recording', startedMs: Date.now() - 59_000 });
    expect($('.orb .clock').textContent).toBe('0:59');
    await vi.advanceTimersByTimeAsync(1000);
    expect($('.orb .clock').textContent).toBe('1:00');
    state({ phase: 'recording' });
    expect($('.orb .clock').textContent).toBe('1:00');
    state({ phase: 'idle' });
    state({ phase: 'recording' });
    expect($('.orb .clock').textContent).toBe('0:00');
    expect($('.ring-btn.dictate').title).toBe('Stop dictation');
  });

  test.each([
    ['ctrl-v', 'copied — press Ctrl+V'],
    ['ctrl-shift-v', 'copied — press Ctrl+Shift+V'],
  ])('a copied dictation with %s says which keys paste it', async (pasteCombo, verdict) => {
    start({}, { ...SETTINGS, pasteCombo });
    await flush();
    state({ phase: 'done', text: 'left on the clipboard', delivered: 'copied', seconds: 2 });
    await flush();
    expect($('.preview .verdict').textContent).toBe(verdict);
  });

  test('an empty transcript reads "(no speech)", muted, and heard nothing', async () => {
    start();
    await flush();
    state({ phase: 'done', text: '', delivered: 'nothing', seconds: 2 });
    await flush();
    expect(bridge.sent('widget_expand')).toEqual([{ surface: 'preview' }]);
    expect(shell().classList.contains('s-preview')).toBe(true);
    expect($('.preview-text').textContent).toBe('(no speech)');
    expect($('.preview-text').classList.contains('muted')).toBe(true);
    expect($('.preview .verdict').textContent).toBe('heard nothing');
    expect($('.panel-text').textContent).toBe('(no speech)');
    expect($('.orb').textContent).toBe('✓');
    // Any other state takes the preview away again.
    state({ phase: 'idle' });
    await flush();
    expect(bridge.sent('widget_collapse')).toHaveLength(1);
    expect(shell().classList.contains('s-orb')).toBe(true);
    expect($('.panel-title').textContent).toBe('Last transcript');
  });

  test('a dictation History could not keep says why, in the preview and in the panel after it', async () => {
    start();
    await flush();
    const unsaved = 'not saved in History: history.json: No space left on device';
    state({ phase: 'done', text: 'hello', delivered: 'copied', historyError: 'history.json: No space left on device' });
    await flush();
    expect($('.preview .verdict').textContent).toBe(`copied — press Ctrl+V — ${unsaved}`);
    expect($('.preview .verdict').classList.contains('warn')).toBe(true);
    expect($('.preview').classList.contains('unsaved')).toBe(true);
    state({ phase: 'idle' });
    await flush();
    expect($('.panel-title').textContent).toBe('Last transcript');
    expect($('.panel .verdict').textContent).toBe(`copied — press Ctrl+V — ${unsaved}`);
    // The next dictation that History keeps says nothing of the kind.
    state({ phase: 'done', text: 'again', delivered: 'pasted' });
    await flush();
    expect($('.preview .verdict').textContent).toBe('pasted ✓');
    expect($('.preview .verdict').classList.contains('warn')).toBe(false);
  });

  test('a failed setup: a click on the "!" says why; a model in place ends it for good', async () => {
    start();
    await flush();
    const why =
      'Could not download the speech model: no internet connection (huggingface.co could not be found). Connect and press Retry, or put a model file in /home/u/.local/share/quillet/models.';
    bridge.emit('ql-setup', { running: false, step: 'failed', error: why });
    await flush();
    expect($('.orb').textContent).toBe('!');
    $('.orb').click();
    await flush();
    expect(bridge.sent('ui_toggle')).toEqual([]);
    expect(bridge.sent('widget_expand')).toEqual([{ surface: 'panel' }]);
    expect(shell().classList.contains('s-panel')).toBe(true);
    expect($('.panel-title').textContent).toBe('Setup failed');
    expect($('.panel-text').textContent).toBe(why);
    // The model was put in place by hand and picked: the back end says the setup is over.
    bridge.emit('ql-setup', { running: false, step: 'ready', error: null });
    await flush();
    expect($('.orb').classList.contains('error')).toBe(false);
    state({ phase: 'done', text: 'hello', delivered: 'pasted' });
    await flush();
    state({ phase: 'idle' });
    await flush();
    expect($('.orb').classList.contains('error')).toBe(false);
    expect($('.orb').textContent).not.toBe('!');
  });

  test('markup in a transcript or a message is shown as written', async () => {
    start();
    await flush();
    const text = '<img src=x onerror="window.__hit=1"><b>bold</b> & co';
    state({ phase: 'done', text, delivered: 'pasted' });
    expect($('.preview-text').textContent).toBe(text);
    expect($('.panel-text').textContent).toBe(text);
    state({ phase: 'error', message: '<i>disk</i> full' });
    expect($('.panel-text').textContent).toBe('<i>disk</i> full');
    expect(root.querySelector('img, b, i')).toBeNull();
    expect(window.__hit).toBeUndefined();
  });

  test('with the preview off a done state only shows the tick on the orb', async () => {
    start({}, { ...SETTINGS, previewEnabled: false });
    await flush();
    state({ phase: 'done', text: 'hello', delivered: 'copied' });
    await flush();
    expect(bridge.sent('widget_expand')).toEqual([]);
    expect($('.orb').className).toBe('orb done');
    expect($('.orb').textContent).toBe('✓');
  });

  test('"ql-settings" switches to the pill at once, with no command for the ring', async () => {
    start();
    await flush();
    await openRing();
    expect(shell().className).toContain('s-ring');
    bridge.emit('ql-settings', { ...SETTINGS, widgetStyle: 'pill' });
    expect(root.className).toBe('mode-pill');
    expect($('.pill').className).toBe('pill idle');
    expect($('.pill .sub').textContent).toBe('hotkey or click to dictate');
    expect(bridge.sent('widget_collapse')).toEqual([]);
    // The pill never expands.
    pointer('pointerenter', document.documentElement);
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.sent('widget_expand')).toHaveLength(1);
  });
});

describe('the pill', () => {
  test.each([
    ['top-left', null, 'pill idle at-top'],
    ['top-right', null, 'pill idle at-top'],
    ['bottom-left', null, 'pill idle'],
    ['top-left', 300, 'pill idle'],
  ])('in the %s corner (saved x %s) keeps to that edge of its window', async (corner, x, classes) => {
    start({}, { ...SETTINGS, widgetStyle: 'pill', widgetCorner: corner, widgetX: x, widgetY: x });
    await flush();
    expect($('.pill').className).toBe(classes);
  });
});

describe('hiding', () => {
  test.each([
    [3900, 1],
    [4100, 0],
  ])('a second click %i ms after the first sends widget_hide %i times', async (gap, hides) => {
    start();
    await flush();
    await openRing();
    $('.ring-btn.hide').click();
    expect($('.ring-btn.hide').classList.contains('armed')).toBe(true);
    expect($('.ring-btn.hide').title).toMatch(/^Click again to hide the widget\./);
    await vi.advanceTimersByTimeAsync(gap);
    $('.ring-btn.hide').click();
    await flush();
    expect(bridge.sent('widget_hide')).toHaveLength(hides);
    if (hides) {
      // Hidden: back to the orb locally, the back end has shrunk the window itself.
      expect(shell().classList.contains('s-orb')).toBe(true);
      expect(bridge.sent('widget_collapse')).toEqual([]);
    } else {
      expect($('.ring-btn.hide').classList.contains('armed')).toBe(true);
    }
  });
});

describe('the ring', () => {
  test('opens after a 500 ms rest and reveals its controls a frame later', async () => {
    start();
    await flush();
    pointer('pointerenter', document.documentElement);
    await vi.advanceTimersByTimeAsync(499);
    expect(bridge.sent('widget_expand')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.sent('widget_expand')).toEqual([{ surface: 'ring' }]);
    expect(shell().className).toBe('shell s-ring a-right a-bottom');
    await frame();
    expect(shell().classList.contains('ring-open')).toBe(true);
  });

  test('a pointer that leaves the window, told only by the mouse event, closes it too', async () => {
    start();
    await flush();
    await openRing();
    document.documentElement.dispatchEvent(new MouseEvent('mouseleave'));
    await vi.advanceTimersByTimeAsync(300);
    expect(bridge.sent('widget_collapse')).toHaveLength(1);
  });

  test('leaving and coming back within 300 ms keeps it; 300 ms away closes it', async () => {
    start({ widget_collapse: () => ({ collapsed: true, cursorInside: false }) });
    await flush();
    await openRing();
    await vi.advanceTimersByTimeAsync(200);
    pointer('pointerleave', document.documentElement);
    expect(shell().classList.contains('ring-open')).toBe(false); // fades out at once
    await vi.advanceTimersByTimeAsync(250);
    pointer('pointerenter', document.documentElement);
    await frame();
    expect(shell().classList.contains('ring-open')).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.sent('widget_collapse')).toEqual([]);

    pointer('pointerleave', document.documentElement);
    await vi.advanceTimersByTimeAsync(299);
    expect(bridge.sent('widget_collapse')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.sent('widget_collapse')).toHaveLength(1);
    expect(shell().classList.contains('s-orb')).toBe(true);
  });

  test('a pointer still on the orb after a collapse reopens the ring after the dwell', async () => {
    start({ widget_collapse: () => ({ collapsed: true, cursorInside: true }) });
    await flush();
    await openRing();
    $('.ring-btn.open-panel').click();
    await flush();
    expect(shell().classList.contains('s-panel')).toBe(true);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await flush();
    expect(shell().classList.contains('s-orb')).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(bridge.sent('widget_expand').map((a) => a.surface)).toEqual(['ring', 'panel', 'ring']);
  });

  test('an expansion overtaken by a reset is undone when its reply comes', async () => {
    const reply = deferred();
    start({ widget_expand: () => reply.promise });
    await flush();
    pointer('pointerenter', document.documentElement);
    await vi.advanceTimersByTimeAsync(500);
    bridge.emit('ql-widget-reset', null);
    reply.resolve({ anchorBottom: false, anchorRight: false, expanded: true, surface: 'ring' });
    await flush();
    expect(bridge.sent('widget_collapse')).toHaveLength(1);
    expect(shell().classList.contains('s-orb')).toBe(true);
  });

  test('a done state while the ring is growing does not open the preview', async () => {
    const reply = deferred();
    start({ widget_expand: () => reply.promise });
    await flush();
    pointer('pointerenter', document.documentElement);
    await vi.advanceTimersByTimeAsync(500);
    state({ phase: 'done', text: 'hi', delivered: 'pasted' });
    reply.resolve({ anchorBottom: true, anchorRight: true, expanded: true, surface: 'ring' });
    await flush();
    expect(bridge.sent('widget_expand')).toEqual([{ surface: 'ring' }]);
  });
});

describe('dragging', () => {
  afterEach(() => {
    delete window.devicePixelRatio;
  });

  test('a drag scaled by the device pixel ratio moves the window and saves the spot', async () => {
    Object.defineProperty(window, 'devicePixelRatio', { value: 1.5, configurable: true });
    start();
    await flush();
    await openRing();
    const handle = $('.ring-btn.move');
    pointer('pointerdown', handle, { screenX: 500, screenY: 400 });
    await flush();
    pointer('pointermove', handle, { screenX: 502, screenY: 401 });
    await frame();
    expect(document.body.classList.contains('dragging')).toBe(false); // |dx| + |dy| = 3
    pointer('pointermove', handle, { screenX: 510, screenY: 400 });
    await frame();
    expect(document.body.classList.contains('dragging')).toBe(true);
    expect(bridge.sent('window:set_position')).toEqual([
      { x: 203, y: 102 },
      { x: 215, y: 100 },
    ]);
    pointer('pointerup', handle, { screenX: 510, screenY: 400 });
    handle.click();
    $('.orb').click();
    await flush();
    expect(document.body.classList.contains('dragging')).toBe(false);
    expect(bridge.sent('save_widget_position')).toEqual([{ x: 215, y: 100 }]);
    // Only the click that ended the drag is swallowed.
    expect(bridge.sent('ui_toggle')).toHaveLength(1);
  });

  test('on the pill a press without moving dictates, a drag does not', async () => {
    start({}, { ...SETTINGS, widgetStyle: 'pill' });
    await flush();
    const pill = $('.pill');
    pointer('pointerdown', pill, { screenX: 50, screenY: 50 });
    pointer('pointermove', pill, { screenX: 52, screenY: 51 });
    pointer('pointerup', pill, { screenX: 52, screenY: 51 });
    pill.click();
    await flush();
    expect(bridge.sent('ui_toggle')).toHaveLength(1);
    expect(bridge.sent('save_widget_position')).toEqual([]);

    pointer('pointerdown', pill, { screenX: 50, screenY: 50 });
    await flush();
    pointer('pointermove', pill, { screenX: 46, screenY: 50 });
    pointer('pointerup', pill, { screenX: 46, screenY: 50 });
    pill.click();
    await flush();
    expect(bridge.sent('ui_toggle')).toHaveLength(1);
    expect(bridge.sent('save_widget_position')).toEqual([{ x: 196, y: 100 }]);
  });

  test('a spot that cannot be saved shows the problem for 6 s', async () => {
    start({
      save_widget_position: () => {
        throw 'write settings: disk full';
      },
    });
    await flush();
    await openRing();
    const handle = $('.ring-btn.move');
    pointer('pointerdown', handle, { screenX: 0, screenY: 0 });
    await flush();
    pointer('pointermove', handle, { screenX: 0, screenY: 20 });
    pointer('pointerup', handle, { screenX: 0, screenY: 20 });
    await flush();
    expect($('.orb').className).toBe('orb error');
    expect($('.panel-text').textContent).toBe(
      'Could not save this spot — the widget goes back to its corner next launch.',
    );
    await vi.advanceTimersByTimeAsync(5999);
    expect($('.orb').className).toBe('orb error');
    await vi.advanceTimersByTimeAsync(1);
    expect($('.orb').className).toBe('orb idle');
  });
});

describe('the catch-up poll', () => {
  test('repairs a lost done event and returns to idle after the hold time', async () => {
    let status = { phase: 'busy', last: null };
    start({ get_status: () => status });
    await flush();
    state({ phase: 'busy' });
    const busyAt = Date.now();
    await vi.advanceTimersByTimeAsync(2500);
    expect(bridge.sent('get_status')).toHaveLength(1);
    expect($('.orb').className).toBe('orb busy');

    // The done event never arrives; the status has it.
    status = {
      phase: 'idle',
      last: { phase: 'done', text: 'found <it>', delivered: 'pasted', atMs: busyAt + 900 },
    };
    await vi.advanceTimersByTimeAsync(2500);
    expect($('.orb').className).toBe('orb done');
    expect($('.preview-text').textContent).toBe('found <it>');
    await vi.advanceTimersByTimeAsync(3999);
    expect($('.orb').className).toBe('orb done');
    await vi.advanceTimersByTimeAsync(1);
    expect($('.orb').className).toBe('orb idle');
    // Nothing polls while nothing is running.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(bridge.sent('get_status')).toHaveLength(2);
  });

  test.each([
    [
      'an outcome older than the busy start',
      { phase: 'idle', last: { phase: 'error', message: 'x', atMs: 1 } },
      'orb idle',
    ],
    ['no outcome', { phase: 'idle', last: null }, 'orb idle'],
    [
      'an error',
      { phase: 'idle', last: { phase: 'error', message: 'engine', atMs: 2e12 } },
      'orb error',
    ],
    ['a new recording', { phase: 'recording', startedMs: null }, 'orb recording'],
  ])('after %s the poll shows the matching state', async (_, status, orbClass) => {
    start({ get_status: () => status });
    await flush();
    state({ phase: 'busy' });
    await vi.advanceTimersByTimeAsync(2500);
    expect($('.orb').className).toBe(orbClass);
    if (orbClass === 'orb error') {
      await vi.advanceTimersByTimeAsync(8000);
      expect($('.orb').className).toBe('orb idle');
    }
  });

  test('an event that arrives while the question is out wins over the answer', async () => {
    const reply = deferred();
    start({ get_status: () => reply.promise });
    await flush();
    state({ phase: 'busy' });
    await vi.advanceTimersByTimeAsync(2500);
    state({ phase: 'done', text: 'from the event', delivered: 'copied' });
    reply.resolve({ phase: 'idle', last: null });
    await flush();
    expect($('.orb').className).toBe('orb done');
  });
});
