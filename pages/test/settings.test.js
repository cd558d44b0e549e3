import { installBridge } from './fake_bridge.js';
import { startSettings } from '../src/settings/page.js';
import { leakedValues } from './leaked_values.js';

const STORED = {
  shortcut: '<Control>space',
  autoPaste: true,
  pasteCombo: 'ctrl-v',
  restoreClipboard: true,
  widgetCorner: 'bottom-right',
  widgetMargin: 24,
  widgetStyle: 'circle',
  widgetX: null,
  widgetY: null,
  widgetHidden: false,
  widgetShortcut: '',
  model: 'small.en',
  language: 'auto',
  vocabulary: '',
  port: 7423,
  soundCues: true,
  vad: true,
  inputDeviceId: null,
  inputDeviceLabel: null,
  cleanup: 'raw',
  cleanupStyling: 'semi-formal',
  keepAudioCount: 25,
  previewEnabled: true,
  previewSeconds: 4,
  previewMaxLines: 3,
  previewFontPx: 13,
  settingsVersion: 1,
};

const STATUS = {
  phase: 'idle',
  engine: { model: 'small.en', modelReady: true },
  setup: { running: false, step: '', error: null },
  hotkey: { state: 'registered', note: 'registered (<Control>space)' },
  wayland: false,
  port: 7423,
};

const model = (fields) => ({
  tier: 'fast',
  multilingual: false,
  sizeBytes: 487_601_967,
  ramMb: 852,
  state: 'ready',
  good: 'g',
  tradeoff: 't',
  bestFor: 'b',
  ...fields,
});

const MODELS = {
  activeId: 'small.en',
  modelsDir: '/models',
  modelsDiskBytes: 600_000_000,
  probe: { recommendedId: 'small.en', why: 'fits' },
  entries: [
    model({ id: 'base.en', label: 'Base (EN)', tier: 'instant', sizeBytes: 147_964_211 }),
    model({ id: 'small.en', label: 'Small (EN)' }),
    model({ id: 'medium', label: 'Medium', tier: 'quality', multilingual: true, state: 'absent' }),
  ],
};

const CLEANUP = {
  name: 'S1-mini',
  vendor: 'Brannoc',
  sizeBytes: 484_000_000,
  state: 'ready',
  onDiskBytes: 484_000_000,
  error: null,
  english: true,
  licences: true,
  calibration: null,
};

let bridge;
let root;
let saved;

async function start(stored = STORED, handlers = {}) {
  root = document.createElement('div');
  root.id = 'root';
  document.body.replaceChildren(root);
  saved = [];
  let current = { ...stored };
  bridge = installBridge({
    label: 'settings',
    handlers: {
      dev_mcp_enabled: () => false,
      get_settings: () => ({ ...current }),
      get_status: () => STATUS,
      get_autostart: () => false,
      models_overview: () => MODELS,
      list_input_devices: () => [
        { id: 'alsa-1', label: 'Built-in', default: true },
        { id: 'usb-2', label: 'USB Mic', default: false },
      ],
      cleanup_overview: () => CLEANUP,
      set_settings: ({ newSettings }) => {
        saved.push(newSettings);
        current = { ...newSettings };
        return {
          ok: true,
          hotkeyOk: true,
          hotkeyNote: '',
          audioDropped: 0,
          shortcut: newSettings.shortcut,
          widgetShortcut: newSettings.widgetShortcut,
        };
      },
      ...handlers,
    },
  });
  const page = startSettings(root);
  await page.ready;
  await flush();
  return page;
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const $ = (selector) => root.querySelector(selector);
const note = () => $('#note');
const rowOf = (id) => $(`.model-row[data-id="${id}"]`);
const buttonIn = (node, text) => [...node.querySelectorAll('button')].find((b) => b.textContent === text);

async function clickSave() {
  $('#save').click();
  await flush();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
});

describe('load', () => {
  test('every section is drawn, starting with the start-up call', async () => {
    await start();
    expect(bridge.calls[0].command).toBe('dev_mcp_enabled');
    const headings = [...root.querySelectorAll('section h2')].map((h) => h.textContent);
    expect(headings).toEqual([
      'Shortcuts',
      'Speech model',
      'Text output',
      'Recording',
      'The widget',
      'History & storage',
      'App',
      'If something is wrong',
    ]);
    expect($('.banner')).toBeNull();
    expect($('#engine-panel').textContent).toContain('whisper.cpp (small.en) — ready, and offline from here on');
  });

  test('without the settings the page shows the defaults, the overview’s model and the banner', async () => {
    await start(STORED, {
      get_settings: () => {
        throw 'settings unreadable';
      },
      models_overview: () => ({ ...MODELS, activeId: 'base.en' }),
    });
    expect($('.banner').textContent).toBe('Could not read your settings. Showing defaults — saving will overwrite them.');
    expect(rowOf('base.en').classList.contains('active')).toBe(true);
  });

  test('on Wayland a hotkey that could not be had says under the quick row what to bind instead, and the session is named', async () => {
    const unavailable =
      'unavailable on this Wayland desktop — bind a key to quillet --toggle in its keyboard settings';
    const cases = [
      [true, `failed (Control+Space): ${unavailable}`, [`Hotkey: ${unavailable}`]],
      [true, 'registered (Control+Space)', []],
      // On X11 the reason stays in the tooltip, as before.
      [false, 'failed (Control+Space): Control+Space is already taken by another application', []],
    ];
    for (const [wayland, text, lines] of cases) {
      const state = text.startsWith('failed') ? 'failed' : 'registered';
      await start(STORED, { get_status: () => ({ ...STATUS, wayland, hotkey: { state, note: text } }) });
      expect([...root.querySelectorAll('.quick-warn')].map((w) => w.textContent)).toEqual(lines);
      expect($('.facts').title).toBe(text);
      expect([...root.querySelectorAll('.status-box')].map((b) => b.textContent).join('\n')).toContain(
        wayland ? 'Session: Wayland (hotkey held by the desktop)' : 'Session: X11/Windows (native hotkey)',
      );
    }
  });

  test('a disconnected microphone stays chosen with its label and "(not connected)"', async () => {
    await start({ ...STORED, inputDeviceId: 'usb-9', inputDeviceLabel: 'Old Headset' });
    const options = [...$('#microphone').options].map((o) => o.textContent);
    expect(options).toEqual(['System default', 'Built-in (default)', 'USB Mic', 'Old Headset (not connected)']);
    expect($('#microphone').value).toBe('usb-9');
    await clickSave();
    expect(saved[0].inputDeviceId).toBe('usb-9');
    expect(saved[0].inputDeviceLabel).toBe('Old Headset');
  });
});

describe('save', () => {
  test.each([
    ['a stored 5 shows 10 and saves 10', 5, null, 10, 10],
    ['typing 250 saves 100', 25, '250', 25, 100],
    ['typing 5 saves 10', 25, '5', 25, 10],
    ['an emptied field saves the stored value', 25, '', 25, 25],
  ])('keep audio: %s, and then shows what it saved', async (_, stored, typed, shown, sent) => {
    await start({ ...STORED, keepAudioCount: stored });
    expect($('#keep-audio').value).toBe(String(shown));
    if (typed !== null) {
      $('#keep-audio').value = typed;
    }
    await clickSave();
    expect(saved[0].keepAudioCount).toBe(sent);
    expect($('#keep-audio').value).toBe(String(sent));
  });

  test('"saved ✓" stays when the end of a setup redraws the page', async () => {
    await start();
    await clickSave();
    bridge.emit('ql-setup', { running: false, step: 'ready', error: null });
    await flush();
    await flush();
    expect(note().textContent).toBe('saved ✓');
    expect(note().className).toBe('note ok');
  });

  test('"saved ✓" goes when a field or a shortcut is changed after the save', async () => {
    await start();
    const edits = [
      () => {
        $('#vocabulary').value = 'Lisbon';
        $('#vocabulary').dispatchEvent(new Event('input', { bubbles: true }));
      },
      () => {
        $('#sound-cues').checked = false;
        $('#sound-cues').dispatchEvent(new Event('change', { bubbles: true }));
      },
      () => $('#clear-widget-shortcut').click(),
    ];
    for (const edit of edits) {
      await clickSave();
      expect(note().textContent).toBe('saved ✓');
      edit();
      expect(note().textContent).toBe('');
    }
  });

  test('the record keeps the stored position and visibility unless the box was touched', async () => {
    let widgetX = null;
    let hidden = false;
    await start(STORED, {
      get_settings: () => ({ ...STORED, widgetX, widgetY: widgetX, widgetHidden: hidden }),
    });
    widgetX = 40; // the widget was dragged and hidden meanwhile
    hidden = true;
    await clickSave();
    expect(saved[0]).toMatchObject({ widgetX: 40, widgetY: 40, widgetHidden: true });
    $('#widget-hidden').checked = false;
    $('#widget-hidden').dispatchEvent(new Event('change'));
    await clickSave();
    expect(saved[1].widgetHidden).toBe(false);
  });

  test('one dropped recording reads in the singular; a refused hotkey in amber', async () => {
    await start(STORED, {
      set_settings: ({ newSettings }) => {
        saved.push(newSettings);
        return { ok: true, hotkeyOk: true, hotkeyNote: '', audioDropped: 1, shortcut: newSettings.shortcut, widgetShortcut: '' };
      },
    });
    await clickSave();
    expect(note().textContent).toBe('saved ✓ — deleted the recording for 1 older dictation (transcripts kept)');
    expect(note().className).toBe('note ok');

    bridge.handlers.set_settings = () => ({
      ok: false,
      hotkeyOk: false,
      hotkeyNote: 'The show/hide widget shortcut is the same as the dictation shortcut — one combo cannot do both. Pick a different one.',
      shortcut: '<Control>space',
      widgetShortcut: '',
    });
    await clickSave();
    expect(note().textContent).toMatch(/^The show\/hide widget shortcut/);
    expect(note().className).toBe('note warn');

    bridge.handlers.set_settings = () => {
      throw 'write settings: disk full';
    };
    await clickSave();
    expect(note().textContent).toBe('write settings: disk full');
    expect($('#save').disabled).toBe(false);
  });

  test('a captured shortcut is shown as it reads and sent as stored; a bare letter is ignored', async () => {
    await start();
    $('#change-shortcut').click();
    expect($('#change-shortcut').textContent).toBe('Press keys…');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'k' }));
    expect($('#change-shortcut').textContent).toBe('Press keys…');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', ctrlKey: true, altKey: true }));
    expect($('#change-shortcut').textContent).toBe('Change');
    expect($('.chip-slot').textContent).toBe('Ctrl + Alt + F5');
    $('#clear-widget-shortcut').click();
    await clickSave();
    expect(saved[0].shortcut).toBe('<Control><Alt>F5');
    expect(saved[0].widgetShortcut).toBe('');
  });
});

describe('model picker', () => {
  test.each([
    [2900, true],
    [3100, false],
  ])('Delete clicked twice %i ms apart deletes: %s', async (gap, deletes) => {
    await start(STORED, { model_delete: () => null });
    buttonIn(rowOf('base.en'), 'Delete').click();
    await flush();
    expect(buttonIn(rowOf('base.en'), 'Sure?')).toBeDefined();
    await vi.advanceTimersByTimeAsync(gap);
    const second = buttonIn(rowOf('base.en'), deletes ? 'Sure?' : 'Delete');
    expect(second).toBeDefined();
    second.click();
    await flush();
    expect(bridge.sent('model_delete')).toEqual(deletes ? [{ id: 'base.en' }] : []);
    if (deletes) {
      expect(note().textContent).toBe("deleted 'base.en' — Small (EN) is still the active model");
    }
  });

  test('a download in progress is polled every second until it lands', async () => {
    let progress = null;
    const downloading = () => ({
      ...MODELS,
      entries: MODELS.entries.map((e) =>
        e.id === 'medium'
          ? progress === null
            ? e
            : { ...e, state: progress >= 100 ? 'ready' : 'downloading', progressBytes: (e.sizeBytes * progress) / 100 }
          : e,
      ),
    });
    await start(STORED, { models_overview: downloading, model_download: () => 'download started' });
    buttonIn(rowOf('medium'), 'Download').click();
    progress = 40;
    await flush();
    expect(note().textContent).toBe('download started');
    expect(rowOf('medium').querySelector('.state').textContent).toBe('↓ 40%');
    progress = 100;
    await vi.advanceTimersByTimeAsync(1000);
    expect(rowOf('medium').querySelector('.state').textContent).toBe('downloaded');
    const polls = bridge.sent('models_overview').length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.sent('models_overview').length).toBe(polls);
  });
});

describe('clean-up panel', () => {
  test('Delete is disabled while "pro" is saved, and enabled once "lite" is', async () => {
    await start({ ...STORED, cleanup: 'pro' });
    expect($('#cleanup-delete').disabled).toBe(true);
    expect($('#cleanup-delete').title).toBe('Switch cleanup to Raw or Lite first');
    const tier = $('#cleanup-tier');
    tier.value = 'lite';
    tier.dispatchEvent(new Event('change'));
    await flush();
    await flush();
    expect(saved.at(-1)).toMatchObject({ cleanup: 'lite' });
    expect(note().textContent).toBe('Cleanup: Lite');
    expect($('#cleanup-delete').disabled).toBe(false);
  });

  test('without an overview the "pro" foot names the model, its publisher and its size', async () => {
    await start({ ...STORED, cleanup: 'pro' }, {
      cleanup_overview: () => {
        throw 'no overview';
      },
    });
    expect($('#cleanup-panel .foot').textContent).toMatch(/^"S1-mini" by "Brannoc" — a 484 MB download /);
  });

  test('a refused clean-up save puts the previous tier back', async () => {
    await start(STORED, {
      set_settings: () => ({ ok: false, hotkeyOk: false, hotkeyNote: 'no', shortcut: '<Control>space', widgetShortcut: '' }),
    });
    const tier = $('#cleanup-tier');
    tier.value = 'pro';
    tier.dispatchEvent(new Event('change'));
    await flush();
    await flush();
    expect($('#cleanup-tier').value).toBe('raw');
    expect($('#quick-cleanup').value).toBe('raw');
  });
});

describe('a failed setup', () => {
  test('a failed download\'s row says why under it, the active one\'s too', async () => {
    const why = 'Could not download the speech model: huggingface.co answered 404. Press Retry later, or put a model file in /m.';
    await start({ ...STORED, model: 'medium' }, {
      models_overview: () => ({
        ...MODELS,
        activeId: 'medium',
        entries: MODELS.entries.map((e) =>
          e.id === 'base.en' ? { ...e, state: 'absent', error: why } : e.id === 'medium' ? { ...e, error: why } : e,
        ),
      }),
    });
    for (const [id, state] of [
      ['base.en', 'failed'],
      ['medium', 'active — no file'],
    ]) {
      expect(rowOf(id).querySelector('.state').textContent).toBe(state);
      expect(rowOf(id).querySelector('.row-error').textContent).toBe(why);
      expect(buttonIn(rowOf(id), 'Retry')).toBeTruthy();
    }
    expect(rowOf('small.en').querySelector('.row-error')).toBeNull();
  });

  test('says why at the top of the page, with Retry, until the model is ready', async () => {
    const why =
      'Could not download the speech model: no internet connection (huggingface.co could not be found). Connect and press Retry, or put a model file in /m.';
    let status = {
      ...STATUS,
      engine: { model: 'small.en', modelReady: false },
      setup: { running: false, step: 'failed', error: why },
    };
    await start(STORED, { get_status: () => status, setup_stt: () => ({ started: true }) });
    const banner = $('#setup-banner');
    // Before every section: the first thing a person sees.
    expect(banner.compareDocumentPosition($('#section-shortcuts')) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(banner.querySelector('p').textContent).toBe(why);
    banner.querySelector('button').click();
    await flush();
    expect(bridge.sent('setup_stt')).toHaveLength(1);
    expect(note().textContent).toBe('setting up…');
    status = { ...STATUS, setup: { running: false, step: 'ready', error: null } };
    bridge.emit('ql-setup', { running: false, step: 'ready', error: null });
    await flush();
    await flush();
    expect($('#setup-banner').textContent).toBe('');
  });
});

describe('window focus', () => {
  test('brings in what changed while the window was away: position, autostart, microphones', async () => {
    let stored = { ...STORED, inputDeviceId: 'usb-2', inputDeviceLabel: 'USB Mic' };
    let autostart = false;
    let devices = [{ id: 'alsa-1', label: 'Built-in', default: true }];
    await start(stored, {
      get_settings: () => ({ ...stored }),
      get_autostart: () => autostart,
      list_input_devices: () => devices,
    });
    const mics = () => [...$('#microphone').options].map((o) => o.textContent);
    expect(mics()).toEqual(['System default', 'Built-in (default)', 'USB Mic (not connected)']);
    expect($('#placement').textContent).toBe('Pinned to its corner — drag the widget anywhere to set a custom spot.');
    // Meanwhile: the widget was dragged, `--autostart on` ran, the USB microphone was plugged in
    // and another device appeared; the user had picked Built-in without saving.
    $('#microphone').value = 'alsa-1';
    stored = { ...stored, widgetX: 40, widgetY: 60 };
    autostart = true;
    devices = [...devices, { id: 'usb-2', label: 'USB Mic', default: false }, { id: 'hdmi-3', label: 'Webcam', default: false }];
    window.dispatchEvent(new Event('focus'));
    await flush();
    await flush();
    expect($('#placement').textContent).toBe(
      'Custom position saved (40, 60) — drag the widget to change it, or reset to the corner.',
    );
    expect($('#autostart').checked).toBe(true);
    expect(mics()).toEqual(['System default', 'Built-in (default)', 'USB Mic', 'Webcam']);
    expect($('#microphone').value).toBe('alsa-1');
    await clickSave();
    expect(saved[0]).toMatchObject({ inputDeviceId: 'alsa-1', widgetX: 40, widgetY: 60 });
  });
});

describe('recovery box', () => {
  test('the microphone test’s result is scrolled into view', async () => {
    const scrolled = [];
    Element.prototype.scrollIntoView = function scrollIntoView() {
      scrolled.push(this.textContent);
    };
    try {
      await start(STORED, { mic_test: () => ({ ok: true, level: 'good', peak: 0.5, rms: 0.1 }) });
      $('#mic-test').click();
      await flush();
      expect(scrolled).toEqual([$('#diagnostics-box .output').textContent]);
      expect(scrolled[0]).not.toBe('Recording 1.5 seconds…');
    } finally {
      delete Element.prototype.scrollIntoView;
    }
  });

  test('Reset shows the result in the output area; a failure in the warning look', async () => {
    await start(STORED, {
      recover_now: () => ({ ok: true, wasPhase: 'recording', stuckForSeconds: null, microphoneReleased: true }),
    });
    $('#recover-now').click();
    expect($('#recover-now').textContent).toBe('Resetting…');
    await flush();
    const out = $('#stuck-box .output');
    expect(out.textContent).toBe("Reset from 'recording'. Microphone released. Any recording in progress is in History.");
    expect(out.classList.contains('warn')).toBe(false);
    expect($('#recover-now').textContent).toBe('Reset');
    bridge.handlers.reopen_windows = () => {
      throw 'no windows';
    };
    $('#reopen-windows').click();
    await flush();
    expect(out.textContent).toBe('no windows');
    expect(out.classList.contains('warn')).toBe(true);
  });

  test('Copy report before the box was loaded holds the first line only', async () => {
    await start();
    Object.defineProperty(navigator, 'clipboard', {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error('denied')) },
    });
    $('#copy-report').click();
    await flush();
    expect($('#diagnostics-box .output').textContent).toBe('Quillet diagnostics');
  });
});

describe('unsaved edits', () => {
  // The user captures a dictation shortcut, ticks "Hide widget" and types vocabulary, saving none.
  async function editWithoutSaving() {
    $('#change-shortcut').click();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', ctrlKey: true, altKey: true }));
    $('#widget-hidden').checked = true;
    $('#widget-hidden').dispatchEvent(new Event('change'));
    $('#vocabulary').value = 'Lisbon, Quillet';
    $('#keep-audio').value = '40';
  }
  const expectEditsKept = () => {
    expect($('.chip-slot').textContent).toBe('Ctrl + Alt + F5');
    expect($('#widget-hidden').checked).toBe(true);
    expect($('#vocabulary').value).toBe('Lisbon, Quillet');
    expect($('#keep-audio').value).toBe('40');
  };

  test('an immediate clean-up save changes only its own keys and leaves the other edits in their controls', async () => {
    await start();
    await editWithoutSaving();
    const tier = $('#cleanup-tier');
    tier.value = 'lite';
    tier.dispatchEvent(new Event('change'));
    await flush();
    await flush();
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({
      cleanup: 'lite',
      shortcut: '<Control>space',
      widgetHidden: false,
      vocabulary: '',
      keepAudioCount: 25,
    });
    expectEditsKept();
    // Save then takes them all.
    await clickSave();
    expect(saved[1]).toMatchObject({
      cleanup: 'lite',
      shortcut: '<Control><Alt>F5',
      widgetHidden: true,
      vocabulary: 'Lisbon, Quillet',
      keepAudioCount: 40,
    });
  });

  test('the end of a background setup redraws the page with the edits still in their controls', async () => {
    await start({ ...STORED, language: 'de' });
    await editWithoutSaving();
    $('#language').value = 'fr';
    bridge.emit('ql-setup', { running: false, step: 'ready', error: null });
    await flush();
    await flush();
    expect(bridge.sent('get_settings').length).toBeGreaterThan(1);
    expectEditsKept();
    expect($('#language').value).toBe('fr');
    await clickSave();
    expect(saved[0]).toMatchObject({
      shortcut: '<Control><Alt>F5',
      widgetHidden: true,
      vocabulary: 'Lisbon, Quillet',
      keepAudioCount: 40,
      language: 'fr',
    });
  });

  test('after Save a redraw shows what is stored, not what was saved before', async () => {
    let stored = { ...STORED };
    await start(STORED, { get_settings: () => ({ ...stored }) });
    $('#widget-hidden').checked = true;
    $('#widget-hidden').dispatchEvent(new Event('change'));
    await clickSave();
    // The widget was shown again from the tray meanwhile.
    stored = { ...saved[0], widgetHidden: false };
    bridge.emit('ql-setup', { running: false, step: 'ready', error: null });
    await flush();
    await flush();
    expect($('#widget-hidden').checked).toBe(false);
  });
});

describe('what the page says', () => {
  test('the quick row shows its warnings as text, with their links', async () => {
    await start({ ...STORED, model: 'medium', cleanup: 'pro' }, {
      cleanup_overview: () => ({ ...CLEANUP, state: 'absent', english: false }),
    });
    const warnings = [...root.querySelectorAll('.quick-warn')].map((w) => w.textContent);
    expect(warnings).toEqual([
      'S1-mini is not downloaded — transcripts stay raw until it is. Get it in Text output',
      'Cleanup is English-only and this model and language pair is not pinned to English, so every transcript comes back raw. Speech model',
      'The active model has no file yet — nothing can be transcribed until it is downloaded. Speech model',
    ]);
    // The language is set in the speech-model section, where the English-only warning leads.
    expect([...root.querySelectorAll('.quick-warn a')].map((a) => a.getAttribute('href'))).toEqual([
      '#section-text',
      '#section-model',
      '#section-model',
    ]);
  });

  test('a model without a card has an information box and a tooltip without one', async () => {
    await start({ ...STORED, model: 'custom-1' }, {
      models_overview: () => ({
        ...MODELS,
        activeId: 'custom-1',
        entries: [...MODELS.entries, model({ id: 'custom-1', label: 'My model', tier: 'custom', docsUrl: undefined })],
      }),
    });
    expect($('#model-info .info-foot').textContent).toBe('Active model — 488 MB on disk. You can switch any time.');
    expect([...$('#model-info .links').children].map((b) => b.textContent)).toEqual(['How to choose a model ↗']);
    rowOf('custom-1').dispatchEvent(new Event('mouseenter'));
    const tip = document.querySelector('.tooltip');
    expect(tip.classList.contains('show')).toBe(true);
    expect(tip.querySelector('.tip-foot')).toBeNull();
    expect(leakedValues(tip)).toEqual([]);
  });

  test('a jump marks the link of the section it went to', async () => {
    await start();
    // The layout after a jump to "Text output": the section stops 6 px below the 76 px bar.
    const tops = { shortcuts: -900, model: -500, text: 82, recording: 400, widget: 700, history: 1100, app: 1400, help: 1700 };
    root.querySelector('.topbar').getBoundingClientRect = () => ({ top: 0, bottom: 76, height: 76 });
    for (const [id, top] of Object.entries(tops)) {
      $(`#section-${id}`).getBoundingClientRect = () => ({ top, bottom: top + 200, height: 200 });
    }
    window.dispatchEvent(new Event('scroll'));
    expect(root.querySelector('.links a.current').textContent).toBe('Text');
  });

  test('at the end of the page the link jumped to stays marked while its section is in view', async () => {
    await start();
    const page = document.documentElement;
    Object.defineProperty(page, 'scrollHeight', { configurable: true, value: 3000 });
    Object.defineProperty(page, 'clientHeight', { configurable: true, value: 600 });
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 600 });
    window.scrollY = 2400;
    // The page ends before "Help" can reach the bar: the last two sections stay lower down.
    const tops = { shortcuts: -2000, model: -1600, text: -1200, recording: -900, widget: -600, history: -100, app: 200, help: 420 };
    root.querySelector('.topbar').getBoundingClientRect = () => ({ top: 0, bottom: 76, height: 76 });
    for (const [id, top] of Object.entries(tops)) {
      $(`#section-${id}`).getBoundingClientRect = () => ({ top, bottom: top + 200, height: 200 });
    }
    const link = (label) => [...root.querySelectorAll('.links a')].find((a) => a.textContent === label);
    link('Help').click();
    expect(root.querySelector('.links a.current').textContent).toBe('Help');
    window.dispatchEvent(new Event('scroll'));
    expect(root.querySelector('.links a.current').textContent).toBe('Help');
    // Scrolled back up by hand: the rule of the bar again.
    window.scrollY = 2000;
    window.dispatchEvent(new Event('scroll'));
    expect(root.querySelector('.links a.current').textContent).toBe('History');
  });
});
