// How a finished transcript is previewed beside the widget. The settings page builds its preview
// controls from the same ranges, and the back end sizes the preview window with the same line
// height, so all three agree on how much text fits.

export const PREVIEW_SECONDS = Object.freeze({ min: 2, max: 10, fallback: 4 });
export const PREVIEW_MAX_LINES = Object.freeze({ min: 1, max: 10, fallback: 3 });
export const PREVIEW_FONT_PX = Object.freeze({ min: 10, max: 22, fallback: 13 });
export const PREVIEW_LINE_HEIGHT = 1.45;

// The widget's own return to idle after a done state when the preview is off.
const HOLD_WITHOUT_PREVIEW_MS = 6000;

function previewNumber(value, range) {
  // Strings are refused even when they hold digits: the settings file stores numbers, so a string
  // here means the record was damaged.
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    return range.fallback;
  }
  const whole = Math.floor(value + 0.5);
  return Math.min(range.max, Math.max(range.min, whole));
}

// The preview settings of a settings record (or of none: all defaults).
export function preview_settings(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  const enabled = s.previewEnabled;
  return {
    enabled: enabled === undefined || enabled === null ? true : Boolean(enabled),
    seconds: previewNumber(s.previewSeconds, PREVIEW_SECONDS),
    maxLines: previewNumber(s.previewMaxLines, PREVIEW_MAX_LINES),
    fontPx: previewNumber(s.previewFontPx, PREVIEW_FONT_PX),
  };
}

// How long the widget keeps a finished dictation on show before it returns to idle by itself.
export function preview_hold_ms(preview) {
  return preview.enabled ? preview.seconds * 1000 : HOLD_WITHOUT_PREVIEW_MS;
}
