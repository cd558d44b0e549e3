// The settings page's sections and rows, built from the settings in hand. Each control is handed
// back by key, so that Save reads the record from them; the regions that redraw on their own
// (chips, placement text, engine panel, pickers) get their containers here and are filled by
// their own modules.
import { el, infoGlyph } from '../shared/dom.js';
import { PREVIEW_FONT_PX, PREVIEW_MAX_LINES, PREVIEW_SECONDS } from '../api/preview.js';
import { KEEP_AUDIO, clamp } from './state.js';
import { languageOptions, placementText, shortcutText, sizeText } from './texts.js';

export const SECTION_LINKS = [
  ['shortcuts', 'Shortcuts'],
  ['model', 'Model'],
  ['text', 'Text'],
  ['recording', 'Recording'],
  ['widget', 'Widget'],
  ['history', 'History'],
  ['app', 'App'],
  ['help', 'Help'],
];

export function row(label, hint, ...controls) {
  return el(
    'div',
    { class: 'row' },
    el('div', { class: 'label' }, el('div', {}, label), hint && el('div', { class: 'hint' }, hint)),
    el('div', { class: 'control' }, controls),
  );
}

export function section(id, heading, note, ...children) {
  return el(
    'section',
    { id: `section-${id}`, class: 'section' },
    el('h2', {}, heading),
    note && el('p', { class: 'section-note' }, note),
    children,
  );
}

export function box(id, checked, onchange) {
  return el('input', { type: 'checkbox', id, class: 'switch', checked: Boolean(checked), onchange });
}

export function select(id, options, chosen, props = {}) {
  const list = el('select', { id, ...props });
  for (const [value, label, extra] of options) {
    const option = el('option', { value, ...(extra || {}) }, label);
    if (value === chosen) {
      // The drawn choice (as the selected attribute) as well as the current one: an edit is a
      // choice that differs from it (unsaved.js).
      option.defaultSelected = true;
    }
    list.appendChild(option);
  }
  return list;
}

export function chip(stored) {
  const text = typeof stored === 'string' ? stored.trim() : '';
  return text
    ? el('span', { class: 'chip' }, shortcutText(text))
    : el('span', { class: 'chip off' }, 'off');
}

// The microphone list: the system default, the devices, and a chosen one that is gone.
export function microphoneOptions(settings, devices) {
  const chosen = settings.inputDeviceId || '';
  const options = [['', 'System default', {}]];
  for (const d of devices) {
    options.push([d.id, d.default ? `${d.label} (default)` : d.label, { 'data-label': d.label }]);
  }
  if (chosen && !devices.some((d) => d.id === chosen)) {
    const label = settings.inputDeviceLabel || chosen;
    options.push([chosen, `${label} (not connected)`, { 'data-label': label }]);
  }
  return { options, chosen };
}

// The microphone list drawn again from a new device list (one plugged in or out while the
// window was away). The drawn choice stays the saved one; a choice the user made and has not
// saved stays while its device is still listed.
export function redrawMicrophones(list, settings, devices) {
  const current = list.value;
  const mics = microphoneOptions(settings, devices);
  const fresh = select(list.id, mics.options, mics.chosen);
  list.replaceChildren(...fresh.options);
  list.value = [...list.options].some((o) => o.value === current) ? current : mics.chosen;
}

function numberField(id, range, value) {
  return el('input', {
    type: 'number',
    id,
    min: range.min,
    max: range.max,
    step: 1,
    value: String(value),
  });
}

// Every section but the help one (recovery.js), with the controls and region containers.
export function buildSections(ctx, preview) {
  const s = ctx.settings;
  const c = {};
  const regions = ctx.regions;

  // ---- Shortcuts ----
  regions.shortcutChip = el('span', { class: 'chip-slot' }, chip(ctx.pending.shortcut));
  regions.widgetChip = el('span', { class: 'chip-slot' }, chip(ctx.pending.widgetShortcut));
  c.changeShortcut = el('button', { type: 'button', id: 'change-shortcut', class: 'secondary' }, 'Change');
  c.changeWidget = el('button', { type: 'button', id: 'change-widget-shortcut', class: 'secondary' }, 'Change');
  c.clearWidget = el(
    'button',
    {
      type: 'button',
      id: 'clear-widget-shortcut',
      class: 'secondary',
      title: 'No summon shortcut — the tray icon and relaunching Quillet still bring the widget back',
    },
    'Clear',
  );
  const shortcuts = section(
    'shortcuts',
    'Shortcuts',
    'The two keys that work from inside any application.',
    row(
      'Dictation shortcut',
      'start / stop dictation from anywhere — press Change, then the combo; applies on Save',
      regions.shortcutChip,
      c.changeShortcut,
    ),
    row(
      'Show/hide widget',
      'optional second shortcut that summons a hidden widget — e.g. Ctrl+Super+Space; "off" registers nothing',
      regions.widgetChip,
      c.changeWidget,
      c.clearWidget,
    ),
  );

  // ---- Speech model ----
  regions.picker = el('div', { class: 'picker', id: 'model-picker' });
  regions.modelInfo = el('div', { class: 'model-info', id: 'model-info' });
  c.guideLink = el('button', { type: 'button', class: 'link', id: 'guide-link' }, 'How to choose a model ↗');
  c.language = select('language', languageOptions(s.language), s.language);
  c.vocabulary = el('textarea', {
    id: 'vocabulary',
    rows: 3,
    maxlength: 800,
    placeholder: 'e.g. Quillet, Silero, Lisbon',
  });
  c.vocabulary.defaultValue = typeof s.vocabulary === 'string' ? s.vocabulary : '';
  const model = section(
    'model',
    'Speech model',
    null,
    el(
      'p',
      { class: 'section-note' },
      'Smaller is faster, larger is more accurate. Point at a row — or tab to it — for what it costs and what it is good at, and press its ',
      infoGlyph({ inText: true }),
      ' for the full model card. Each is a one-time download, and you can switch any time. ',
      c.guideLink,
    ),
    regions.picker,
    regions.modelInfo,
    row(
      'Spoken language',
      'for multilingual models; English-only models (EN) always transcribe English',
      c.language,
    ),
    row(
      'Names & terms',
      'improves recognition of unusual words — names, products, jargon, one list for all dictations',
      c.vocabulary,
    ),
  );

  // ---- Text output ----
  c.autoPaste = box('auto-paste', s.autoPaste);
  c.pasteCombo = select(
    'paste-combo',
    [
      ['ctrl-v', 'Ctrl+V (normal apps)'],
      ['ctrl-shift-v', 'Ctrl+Shift+V (terminals)'],
    ],
    s.pasteCombo,
  );
  c.restoreClipboard = box('restore-clipboard', s.restoreClipboard);
  regions.cleanupPanel = el('div', { class: 'cleanup-panel', id: 'cleanup-panel' });
  const text = section(
    'text',
    'Text output',
    'What happens to the transcript once Quillet has it.',
    row('Paste automatically', 'off = transcript only lands on the clipboard', c.autoPaste),
    row('Paste keystroke', 'terminals need Ctrl+Shift+V; everything else Ctrl+V', c.pasteCombo),
    row('Restore clipboard after paste', 'puts whatever you had copied back afterwards', c.restoreClipboard),
    el('h3', {}, 'Transcript cleanup'),
    el(
      'p',
      { class: 'section-note' },
      'How much tidying the transcript gets before it is pasted. History always keeps the raw one as well, whichever tier you pick.',
    ),
    regions.cleanupPanel,
  );

  // ---- Recording ----
  const mics = microphoneOptions(s, ctx.devices);
  c.microphone = select('microphone', mics.options, mics.chosen);
  c.vad = box('vad', s.vad);
  c.soundCues = box('sound-cues', s.soundCues);
  const recording = section(
    'recording',
    'Recording',
    'What Quillet listens to, and what it does with the quiet parts.',
    row(
      'Microphone',
      'which input dictation records from — System default follows the OS choice; applies on Save',
      c.microphone,
    ),
    row(
      'Skip silence (VAD)',
      'detects speech and skips the pauses — faster, and fewer made-up words in quiet stretches',
      c.vad,
    ),
    row('Start and stop sounds', 'a short cue when dictation begins and ends', c.soundCues),
  );

  // ---- The widget ----
  c.widgetStyle = select(
    'widget-style',
    [
      ['circle', 'circle (compact)'],
      ['pill', 'pill (classic)'],
    ],
    s.widgetStyle === 'pill' ? 'pill' : 'circle',
  );
  c.widgetCorner = select(
    'widget-corner',
    ['bottom-right', 'bottom-left', 'top-right', 'top-left'].map((v) => [v, v.replace('-', ' ')]),
    s.widgetCorner,
  );
  c.resetPosition = el('button', { type: 'button', id: 'reset-position', class: 'secondary' }, 'Reset position');
  regions.placement = el('div', { class: 'hint', id: 'placement' }, placementText(s));
  c.widgetHidden = box('widget-hidden', s.widgetHidden);
  c.previewEnabled = box('preview-enabled', preview.enabled);
  const seconds = [];
  for (let n = PREVIEW_SECONDS.min; n <= PREVIEW_SECONDS.max; n += 1) {
    seconds.push([String(n), `${n} seconds`]);
  }
  c.previewSeconds = select('preview-seconds', seconds, String(preview.seconds));
  c.previewMaxLines = numberField('preview-max-lines', PREVIEW_MAX_LINES, preview.maxLines);
  c.previewFontPx = numberField('preview-font-px', PREVIEW_FONT_PX, preview.fontPx);
  const placementRow = row('Widget placement', null, c.resetPosition);
  placementRow.querySelector('.label').appendChild(regions.placement);
  const widget = section(
    'widget',
    'The widget',
    'The small floating circle. Dictation works exactly the same with it hidden.',
    row('Widget style', 'circle grows into a panel on hover; pill is the classic wide bar', c.widgetStyle),
    row('Widget position', null, c.widgetCorner),
    placementRow,
    row(
      'Hide widget',
      'same as the ✕ on the widget — dictation keeps working; applies on Save, and this box is the way back that needs no widget',
      c.widgetHidden,
    ),
    el('h3', {}, 'Transcript preview'),
    el(
      'p',
      { class: 'section-note' },
      'After a dictation the widget can flash what it heard, so you do not have to look away from what you are typing into. The full transcript is always in History, however short the preview is.',
    ),
    row('Show a preview', 'off = the widget only flashes its ✓', c.previewEnabled),
    row('How long it stays', 'the widget returns to its resting circle after this', c.previewSeconds),
    row(
      'Maximum height',
      `lines of transcript (${PREVIEW_MAX_LINES.min}–${PREVIEW_MAX_LINES.max}); a longer one is cut off with an ellipsis, never shrunk to fit`,
      c.previewMaxLines,
    ),
    row(
      'Text size',
      `px (${PREVIEW_FONT_PX.min}–${PREVIEW_FONT_PX.max}) — also the size the panel reads at; the preview grows taller to keep its line count`,
      c.previewFontPx,
    ),
  );

  // ---- History & storage ----
  const keep = typeof s.keepAudioCount === 'number' ? s.keepAudioCount : KEEP_AUDIO.fallback;
  c.keepAudio = el('input', {
    type: 'number',
    id: 'keep-audio',
    min: KEEP_AUDIO.min,
    max: KEEP_AUDIO.max,
    step: 1,
    value: String(clamp(Math.trunc(keep), KEEP_AUDIO)),
  });
  c.openHistory = el('button', { type: 'button', id: 'open-history', class: 'secondary' }, 'History');
  const history = section(
    'history',
    'History & storage',
    'Every dictation is kept on this machine and nowhere else.',
    row(
      'Keep audio for',
      'History keeps your last 100 dictations; the audio files stay on disk for this many of the newest (10–100). A dictation that never got a transcript keeps its audio forever regardless — it is the only copy of what you said. Applies on Save.',
      c.keepAudio,
    ),
    row(
      'Open History',
      'every dictation with its transcript, and the recording for the newest ones',
      c.openHistory,
    ),
  );

  // ---- App ----
  c.autostart = box('autostart', ctx.autostart);
  regions.engine = el('div', { class: 'engine-panel', id: 'engine-panel' });
  const port = ctx.status?.port ?? 7423;
  const app = section(
    'app',
    'App',
    'How Quillet starts, and what it is running right now.',
    row('Start with the computer', 'runs in the background from login, hotkey ready', c.autostart),
    regions.engine,
    el(
      'div',
      { class: 'status-box' },
      // On Wayland no hotkey is the program's own: the desktop holds it.
      el(
        'div',
        {},
        el('b', {}, 'Session:'),
        ctx.status?.wayland ? ' Wayland (hotkey held by the desktop)' : ' X11/Windows (native hotkey)',
      ),
      el('div', {}, el('b', {}, 'Control endpoint:'), ` http://127.0.0.1:${port}/toggle`),
    ),
  );

  return { controls: c, sections: [shortcuts, model, text, recording, widget, history, app] };
}

// The configured model's download size, as the engine panel words it.
export function modelSizeText(ctx) {
  const entry = ctx.models?.entries?.find?.((e) => e.id === ctx.settings.model);
  return entry && entry.sizeBytes > 0 ? `about ${sizeText(entry.sizeBytes)}` : 'a one-time download';
}

// The engine panel, from the status.
// The top of the page after a failed setup: what went wrong and the way out, before anything
// else (the engine panel that says so too is far down, in the App section).
export function drawSetupBanner(ctx, onSetup) {
  const target = ctx.regions.setupBanner;
  if (!target) {
    return;
  }
  const status = ctx.status || {};
  const setup = status.setup || {};
  if (setup.running || !setup.error || status.engine?.modelReady) {
    target.replaceChildren();
    return;
  }
  const button = el(
    'button',
    { type: 'button', id: 'setup-retry', class: 'secondary', onclick: () => onSetup(button) },
    'Retry download',
  );
  target.replaceChildren(el('div', { class: 'banner setup-failed', role: 'alert' }, el('p', {}, setup.error), button));
}

export function drawEnginePanel(ctx, onSetup) {
  const target = ctx.regions.engine;
  if (!target) {
    return;
  }
  const status = ctx.status || {};
  const setup = status.setup || {};
  const model = status.engine?.model ?? ctx.settings.model;
  const size = modelSizeText(ctx);
  if (setup.running) {
    target.replaceChildren(
      el('div', { class: 'status-box' }, el('b', {}, 'Speech model:'), ` downloading — ${setup.step ?? ''}`),
      el(
        'p',
        { class: 'hint' },
        `A one-time download (${size}) — just the speech model; the engine is already built into the app. You can leave this window; it carries on in the background.`,
      ),
    );
    return;
  }
  if (status.engine?.modelReady) {
    target.replaceChildren(
      el(
        'div',
        { class: 'status-box' },
        el('b', {}, 'Engine:'),
        ` whisper.cpp (${model}) — ready, and offline from here on`,
      ),
      el('p', { class: 'hint' }, 'Runs entirely on this machine; nothing is uploaded.'),
    );
    return;
  }
  const button = el(
    'button',
    { type: 'button', id: 'setup-stt', onclick: () => onSetup(button) },
    setup.error ? 'Retry download' : 'Download now',
  );
  target.replaceChildren(
    el('div', { class: 'status-box' }, el('b', {}, 'Speech model:'), ' ⚠ not downloaded'),
    el(
      'p',
      { class: 'hint' },
      // The failure is one sentence of its own, with what to do.
      setup.error
        ? setup.error
        : `The '${model}' speech model has not been downloaded yet — nothing can be transcribed until it is.`,
    ),
    row('Download the speech model', `${size}, downloaded once — no other software needed`, button),
  );
}
