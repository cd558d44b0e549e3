// What the settings page falls back on when the back end cannot answer, and the few numbers
// every part of the page shares.

export const PAGE_DEFAULTS = Object.freeze({
  shortcut: '<Control>space',
  widgetShortcut: '',
  autoPaste: true,
  pasteCombo: 'ctrl-v',
  restoreClipboard: true,
  widgetCorner: 'bottom-right',
  widgetMargin: 24,
  widgetStyle: 'circle',
  widgetX: null,
  widgetY: null,
  widgetHidden: false,
  model: 'small.en',
  language: 'auto',
  vocabulary: '',
  port: 7423,
  soundCues: true,
  vad: true,
  inputDeviceId: null,
  inputDeviceLabel: null,
  keepAudioCount: 25,
  cleanup: 'raw',
  cleanupStyling: 'semi-formal',
  previewEnabled: true,
  previewSeconds: 4,
  previewMaxLines: 3,
  previewFontPx: 13,
});

export function fallbackStatus() {
  return {
    phase: 'unknown',
    engine: { model: 'small.en', modelReady: false },
    setup: { running: false, step: '', error: null },
    hotkey: { state: 'unknown', note: null },
    wayland: false,
    port: 7423,
  };
}

export const KEEP_AUDIO = Object.freeze({ min: 10, max: 100, fallback: 25 });
export const DELETE_CONFIRM_MS = 3000;
export const DOWNLOAD_POLL_MS = 1000;
export const LOAD_FAILED_BANNER =
  'Could not read your settings. Showing defaults — saving will overwrite them.';

export function clamp(value, range) {
  return Math.min(range.max, Math.max(range.min, value));
}

// A field's leading decimal digits as a number; none without any.
export function leadingInteger(text) {
  const m = /^\s*(\d+)/.exec(String(text ?? ''));
  return m ? Number.parseInt(m[1], 10) : null;
}
