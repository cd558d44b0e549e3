import { readKeyPress } from '../src/settings/capture.js';
import {
  droppedText,
  languageOptions,
  micTestText,
  progressText,
  reopenText,
  reportRows,
  reportText,
  resetText,
  shortcutText,
  sizeText,
} from '../src/settings/texts.js';
import { placeTooltip, rowState } from '../src/settings/model_picker.js';

const press = (key, mods = {}) => ({ key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

describe('shortcut capture', () => {
  test.each([
    ['Ctrl and the space bar', press(' ', { ctrlKey: true }), '<Control>space'],
    ['Shift and A', press('A', { shiftKey: true }), '<Shift>a'],
    ['Ctrl, Alt and F5', press('F5', { ctrlKey: true, altKey: true }), '<Control><Alt>F5'],
    ['Super and PageUp', press('PageUp', { metaKey: true }), '<Super>Page_Up'],
    ['all four in their order', press('k', { metaKey: true, altKey: true, shiftKey: true, ctrlKey: true }), '<Control><Shift><Alt><Super>k'],
  ])('%s', (_, event, text) => {
    expect(readKeyPress(event)).toEqual({ text });
  });

  test.each([
    ['a letter without a modifier', press('a')],
    ['a modifier alone', press('Control', { ctrlKey: true })],
    ['a key with no stored name', press('CapsLock', { ctrlKey: true })],
  ])('%s is waited past', (_, event) => {
    expect(readKeyPress(event)).toBeNull();
  });

  test('Escape ends the capture', () => {
    expect(readKeyPress(press('Escape', { ctrlKey: true }))).toEqual({ cancel: true });
  });

  test.each([
    ['<Control>space', 'Ctrl + Space'],
    ['<Control><Shift>space', 'Ctrl + Shift + Space'],
    ['<Primary><Meta>k', 'Ctrl + Super + K'],
    ['<Alt>F5', 'Alt + F5'],
    ['<Control>  page_up ', 'Ctrl + Page_up'],
    ['', '—'],
  ])('%j reads %j', (stored, shown) => {
    expect(shortcutText(stored)).toBe(shown);
  });
});

describe('formats', () => {
  test.each([
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [1_500_000_000, '1.5 GB'],
    [400_000, '1 MB'],
    [0, '0 MB'],
    [undefined, '0 MB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  test.each([
    [{ sizeBytes: 1000, progressBytes: 1000 }, '99%'],
    [{ sizeBytes: 1000, progressBytes: 505 }, '50%'],
    [{ sizeBytes: 0, progressBytes: 3_000_000 }, '3 MB'],
    [{ sizeBytes: 1000 }, '…'],
  ])('progress of %j reads %s', (entry, text) => {
    expect(progressText(entry)).toBe(text);
  });

  test('a stored language outside the list is added as its own entry', () => {
    const options = languageOptions('fi');
    expect(options).toHaveLength(19);
    expect(options.at(-1)).toEqual(['fi', 'fi']);
    expect(languageOptions('de')).toHaveLength(18);
  });

  test.each([
    [1, ' — deleted the recording for 1 older dictation (transcripts kept)'],
    [3, ' — deleted the recording for 3 older dictations (transcripts kept)'],
    [0, ''],
  ])('%i dropped recordings', (n, text) => {
    expect(droppedText(n)).toBe(text);
  });
});

describe('model rows', () => {
  test.each([
    [{ id: 'a', state: 'downloading', sizeBytes: 10, progressBytes: 5 }, 'x', '↓ 50%', []],
    [{ id: 'x', state: 'absent', error: 'boom' }, 'x', 'active — no file', ['Retry']],
    [{ id: 'x', state: 'ready' }, 'x', '● active', []],
    [{ id: 'a', state: 'ready' }, 'x', 'downloaded', ['Use', 'Delete']],
    [{ id: 'a', state: 'absent', progressBytes: 4 }, 'x', '', ['Resume']],
    [{ id: 'a', state: 'absent', error: 'boom' }, 'x', 'failed', ['Retry']],
    [{ id: 'a', state: 'absent' }, 'x', '', ['Download']],
  ])('%j with %s active', (entry, active, text, buttons) => {
    const state = rowState(entry, active, null);
    expect(state.text).toBe(text);
    expect(state.buttons).toEqual(buttons);
  });

  test('the tooltip goes above when it fits, below when it does not and there is more room', () => {
    const win = { width: 800, height: 600 };
    const tip = { width: 300, height: 100 };
    expect(placeTooltip({ top: 300, bottom: 320, left: 20 }, tip, win)).toEqual({ top: 193, left: 20, maxHeight: null });
    expect(placeTooltip({ top: 50, bottom: 70, left: 700 }, tip, win)).toEqual({ top: 77, left: 492, maxHeight: null });
    // Too tall for either side: cut to the larger room below.
    expect(placeTooltip({ top: 100, bottom: 120, left: 2 }, { width: 300, height: 700 }, win)).toEqual({
      top: 127,
      left: 8,
      maxHeight: 465,
    });
  });
});

describe('recovery and diagnostics texts', () => {
  test.each([
    [
      { wasPhase: 'transcribing', stuckForSeconds: 75, microphoneReleased: false },
      "Reset from 'transcribing' after 75s. Any recording in progress is in History.",
    ],
    [
      { wasPhase: 'idle', stuckForSeconds: null, microphoneReleased: true },
      "Reset from 'idle'. Microphone released. Any recording in progress is in History.",
    ],
    [
      { wasPhase: 'idle', microphoneReleased: false },
      'Already idle — nothing needed resetting. If dictation still misbehaves, try Restart.',
    ],
  ])('reset %j', (reply, text) => {
    expect(resetText(reply)).toBe(text);
  });

  test.each([
    [{ ok: true, rebuilt: [], shown: [], failed: [] }, 'Nothing was missing.'],
    [{ ok: true, rebuilt: [], shown: ['widget', 'history'] }, 'Nothing was missing — brought widget, history to the front.'],
    [{ ok: true, rebuilt: ['widget'], shown: ['settings'] }, 'Rebuilt from scratch: widget.'],
    [{ ok: false, failed: ['rebuild widget: no', 'show history: no'] }, 'Some windows could not be rebuilt: rebuild widget: no; show history: no'],
  ])('reopen %j', (reply, text) => {
    expect(reopenText(reply)).toBe(text);
  });

  test('a clipping mic test', () => {
    expect(micTestText({ ok: true, level: 'clipping', rms: 0.31, peak: 0.998 })).toEqual({
      text: 'Level: clipping (RMS 0.3100, peak 0.998)\nclipping — too loud; lower the input level.',
      warn: true,
    });
    expect(micTestText({ ok: false, error: 'dictation is in progress — try again when it is idle' }).text).toBe(
      'Mic test failed: dictation is in progress — try again when it is idle',
    );
  });

  test('report rows, unbound endpoint without a text, and the plain-text copy', () => {
    const rows = reportRows({
      appVersion: '0.3.2',
      os: 'linux (x86_64)',
      cpu: { physicalCores: 4, ramMb: 16000, avx2: true },
      activeModel: { id: 'small.en', fileOk: false, vadModelOk: true },
      hotkeys: { dictation: 'registered (<Control>space)', widget: 'off' },
      tray: 'created',
      loopback: { port: 7423, bound: false },
      paste: { backend: 'xtest' },
      inputDevice: { configured: null, resolved: 'Mic', fallbackNote: 'fell back', captureNote: null },
      modelsDir: '/m',
      settingsDir: '/s',
      session: { displayServer: 'X11', audioServer: 'pulseaudio 16.1', captureAllowed: true, note: null },
    });
    expect(Object.fromEntries(rows)).toEqual({
      App: 'Quillet 0.3.2 on linux (x86_64)',
      CPU: '4 cores · 16000 MB RAM · AVX2: yes',
      Model: 'small.en — file MISSING · VAD model ok',
      'Dictation hotkey': 'registered (<Control>space)',
      'Widget hotkey': 'off',
      'Tray icon': 'created',
      'Control endpoint': 'port 7423 — NOT BOUND (?)',
      Paste: 'xtest',
      Microphone: 'configured: system default · last used: Mic — fell back',
      'Models dir': '/m',
      'Settings dir': '/s',
      Session: 'X11 · audio server: pulseaudio 16.1 · capture: allowed',
    });
    expect(reportText(rows.slice(0, 2))).toBe(
      'Quillet diagnostics\nApp: Quillet 0.3.2 on linux (x86_64)\nCPU: 4 cores · 16000 MB RAM · AVX2: yes',
    );
    expect(reportText([])).toBe('Quillet diagnostics');
    // A session whose audio server shows no microphone, and one with no audio server at all.
    const session = (facts) => Object.fromEntries(reportRows({ session: facts })).Session;
    expect(
      session({
        displayServer: 'Wayland',
        audioServer: 'pulseaudio 16.1',
        captureAllowed: false,
        note: 'the audio server shows this program no microphone',
      }),
    ).toBe('Wayland · audio server: pulseaudio 16.1 · capture: NOT ALLOWED — the audio server shows this program no microphone');
    expect(
      session({ displayServer: 'X11', audioServer: null, captureAllowed: null, note: 'no audio server answered: Connection refused' }),
    ).toBe('X11 · audio server: none · capture: unknown — no audio server answered: Connection refused');
  });
});
