// The settings window: loads everything it shows from the back end, draws the page whole, and
// sends the whole record on Save. The regions that change on their own (pickers, quick row,
// engine panel, chips, placement text) redraw only themselves; the page keeps no state between
// loads but the settings in hand and what the user has not saved yet.
import { el } from '../shared/dom.js';
import { failureText, invoke, listen, startupCall } from '../api/event.js';
import { preview_settings } from '../api/preview.js';
import { captureShortcut } from './capture.js';
import { createCleanupPanel } from './cleanup_panel.js';
import { createModelPicker } from './model_picker.js';
import { createQuickRow } from './quick_row.js';
import { buildHelpSection } from './recovery.js';
import {
  SECTION_LINKS,
  buildSections,
  chip,
  drawEnginePanel,
  drawSetupBanner,
  redrawMicrophones,
} from './sections.js';
import {
  DOWNLOAD_POLL_MS,
  KEEP_AUDIO,
  LOAD_FAILED_BANNER,
  PAGE_DEFAULTS,
  clamp,
  fallbackStatus,
  leadingInteger,
} from './state.js';
import { droppedText, placementText } from './texts.js';
import { markSaved, restoreEdits, unsavedEdits } from './unsaved.js';

const TOP_BAR_FALLBACK_PX = 76;
const TOP_BAR_BOTTOM_FALLBACK_PX = 52;
// A section that is jumped to stops this far below the top bar (scroll-margin-top in
// settings.css); its link is current from there on, give or take the bar's rounded height.
const JUMP_GAP_PX = 6;

export function startSettings(root) {
  const ctx = {
    settings: { ...PAGE_DEFAULTS },
    status: fallbackStatus(),
    autostart: false,
    devices: [],
    models: null,
    cleanup: null,
    pending: { shortcut: '', widgetShortcut: '' },
    pendingCleanup: { tier: 'raw', styling: 'semi-formal' },
    hiddenTouched: false,
    savesInFlight: 0,
    regions: {},
    controls: {},
  };
  let noteLine = null;
  let saveButton = null;
  let pollTimer = null;
  let topBar = null;
  let links = [];
  let firstLoad = true;

  // Whether the note line shows the result of a save: an edit made after it is not saved.
  let noteIsSaveResult = false;
  ctx.note = (text, look) => {
    if (!noteLine) return;
    noteIsSaveResult = false;
    noteLine.textContent = text;
    noteLine.className = ['note', look].filter(Boolean).join(' ');
  };
  const editedAfterSave = () => {
    if (noteIsSaveResult) ctx.note('', null);
  };
  ctx.noteText = () => noteLine?.textContent ?? '';
  ctx.picker = createModelPicker(ctx);
  ctx.cleanupPanel = createCleanupPanel(ctx);
  ctx.quickRow = createQuickRow(ctx);

  // ---- the overviews and the download poll ----

  const downloading = () =>
    (ctx.models?.entries || []).some((e) => e.state === 'downloading') || ctx.cleanup?.state === 'downloading';
  ctx.reconcilePoll = () => {
    if (downloading()) {
      if (pollTimer === null) {
        pollTimer = setInterval(() => {
          ctx.refreshModels();
          ctx.refreshCleanup();
        }, DOWNLOAD_POLL_MS);
      }
    } else if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  };
  const usable = (reply) => reply && typeof reply === 'object' && Object.keys(reply).length > 0;
  ctx.refreshModels = async () => {
    try {
      const reply = await invoke('models_overview');
      if (usable(reply)) ctx.models = reply;
    } catch {
      // The last overview stays on show.
    }
    ctx.picker.draw();
    drawEngine();
    ctx.quickRow.draw();
  };
  ctx.refreshCleanup = async () => {
    try {
      const reply = await invoke('cleanup_overview');
      if (usable(reply)) ctx.cleanup = reply;
    } catch {
      // As above.
    }
    ctx.cleanupPanel.draw();
    ctx.quickRow.draw();
  };

  // ---- the top bar and the section links ----

  ctx.measureTopBar = () => {
    const height = topBar?.getBoundingClientRect().height || TOP_BAR_FALLBACK_PX;
    document.documentElement.style.setProperty('--topbar', `${Math.round(height)}px`);
  };
  // The section last jumped to: the last sections cannot reach the top bar when the page ends
  // below them, so at the end of the page the jumped-to one stays marked while it is in view.
  let jumpedTo = null;
  ctx.jumpTo = (id) => {
    jumpedTo = id;
    document.getElementById(`section-${id}`)?.scrollIntoView?.({ block: 'start' });
    markLink();
  };
  const atPageEnd = () => {
    const page = document.documentElement;
    return page.scrollHeight > page.clientHeight && window.scrollY + window.innerHeight >= page.scrollHeight - 1;
  };
  function markLink() {
    const bottom = topBar?.getBoundingClientRect().bottom || TOP_BAR_BOTTOM_FALLBACK_PX;
    let current = 0;
    links.forEach(([id], i) => {
      const s = document.getElementById(`section-${id}`);
      if (s && s.getBoundingClientRect().top <= bottom + JUMP_GAP_PX + 1) current = i;
    });
    const jumped = links.findIndex(([id]) => id === jumpedTo);
    if (jumped > current && atPageEnd()) {
      const top = document.getElementById(`section-${jumpedTo}`)?.getBoundingClientRect().top;
      if (top !== undefined && top < window.innerHeight) current = jumped;
    } else {
      jumpedTo = null;
    }
    links.forEach(([, a], i) => a.classList.toggle('current', i === current));
  }

  // ---- drawing ----

  function drawEngine() {
    drawEnginePanel(ctx, startSetup);
    drawSetupBanner(ctx, startSetup);
  }

  function drawChips() {
    ctx.regions.shortcutChip?.replaceChildren(chip(ctx.pending.shortcut));
    ctx.regions.widgetChip?.replaceChildren(chip(ctx.pending.widgetShortcut));
  }

  function draw(banner) {
    const s = ctx.settings;
    ctx.pending = { shortcut: s.shortcut ?? '', widgetShortcut: s.widgetShortcut ?? '' };
    ctx.pendingCleanup = { tier: s.cleanup ?? 'raw', styling: s.cleanupStyling ?? 'semi-formal' };
    ctx.hiddenTouched = false;
    ctx.regions = {};
    const preview = preview_settings(s);

    ctx.regions.quickRow = el('div', { class: 'quick-row', id: 'quick-row' });
    links = SECTION_LINKS.map(([id, label]) => [
      id,
      el(
        'a',
        {
          href: `#section-${id}`,
          onclick: (event) => {
            event.preventDefault();
            ctx.jumpTo(id);
          },
        },
        label,
      ),
    ]);
    topBar = el('div', { class: 'topbar' }, ctx.regions.quickRow, el('nav', { class: 'links' }, links.map(([, a]) => a)));
    const { controls, sections } = buildSections(ctx, preview);
    ctx.controls = controls;
    ctx.regions.setupBanner = el('div', { id: 'setup-banner' });
    // The result of the last action outlives a redraw of the whole page (a setup that ended
    // while a save was answered, say).
    const shownNote = noteLine && { text: noteLine.textContent, className: noteLine.className };
    noteLine = el('span', { class: 'note', id: 'note', role: 'status' });
    if (shownNote) {
      noteLine.textContent = shownNote.text;
      noteLine.className = shownNote.className;
    }
    saveButton = el('button', { type: 'button', id: 'save', class: 'primary', onclick: onSave }, 'Save');
    root.replaceChildren(
      topBar,
      el(
        'main',
        {},
        el('h1', {}, 'Quillet'),
        el('p', { class: 'tagline' }, 'Hotkey → speak → hotkey. The words land wherever your cursor is.'),
        banner && el('div', { class: 'banner', role: 'alert' }, banner),
        ctx.regions.setupBanner,
        sections,
        buildHelpSection(ctx),
      ),
      el('footer', { class: 'actions' }, saveButton, el('span', { class: 'hint' }, 'most changes apply on Save'), noteLine),
    );
    wire(controls);
    ctx.picker.bindPicker(ctx.regions.picker);
    ctx.cleanupPanel.bind(ctx.regions.cleanupPanel);
    ctx.quickRow.bind(ctx.regions.quickRow);
    ctx.picker.draw();
    ctx.cleanupPanel.draw(true);
    ctx.quickRow.draw(true);
    drawEngine();
    markLink();
  }

  function wire(c) {
    const capture = (button, key) => () =>
      captureShortcut(button, (text) => {
        if (text) {
          ctx.pending[key] = text;
          drawChips();
          editedAfterSave();
        }
      });
    c.changeShortcut.addEventListener('click', capture(c.changeShortcut, 'shortcut'));
    c.changeWidget.addEventListener('click', capture(c.changeWidget, 'widgetShortcut'));
    c.clearWidget.addEventListener('click', () => {
      ctx.pending.widgetShortcut = '';
      drawChips();
      editedAfterSave();
    });
    c.widgetHidden.addEventListener('change', () => {
      ctx.hiddenTouched = true;
    });
    c.autostart.addEventListener('change', onAutostart);
    c.resetPosition.addEventListener('click', onResetPosition);
    c.openHistory.addEventListener('click', () => invoke('open_history').catch(() => {}));
    c.guideLink.addEventListener('click', () => ctx.picker.openDocs('guide'));
  }

  // ---- the record from the controls ----

  ctx.collect = () => {
    const c = ctx.controls;
    const s = ctx.settings;
    const chosen = c.microphone.selectedOptions[0];
    const number = (field, fallback) => leadingInteger(field.value) ?? fallback;
    const preview = preview_settings({
      previewEnabled: c.previewEnabled.checked,
      previewSeconds: number(c.previewSeconds, s.previewSeconds),
      previewMaxLines: number(c.previewMaxLines, s.previewMaxLines),
      previewFontPx: number(c.previewFontPx, s.previewFontPx),
    });
    return {
      ...s,
      shortcut: ctx.pending.shortcut || s.shortcut,
      widgetShortcut: ctx.pending.widgetShortcut.trim(),
      widgetHidden: c.widgetHidden.checked,
      autoPaste: c.autoPaste.checked,
      restoreClipboard: c.restoreClipboard.checked,
      soundCues: c.soundCues.checked,
      vad: c.vad.checked,
      pasteCombo: c.pasteCombo.value,
      language: c.language.value,
      widgetCorner: c.widgetCorner.value,
      widgetStyle: c.widgetStyle.value,
      inputDeviceId: c.microphone.value || null,
      inputDeviceLabel: c.microphone.value ? chosen?.dataset.label || c.microphone.value : null,
      vocabulary: c.vocabulary.value.trim(),
      keepAudioCount: clamp(number(c.keepAudio, s.keepAudioCount ?? KEEP_AUDIO.fallback), KEEP_AUDIO),
      previewEnabled: preview.enabled,
      previewSeconds: preview.seconds,
      previewMaxLines: preview.maxLines,
      previewFontPx: preview.fontPx,
      cleanup: ctx.pendingCleanup.tier,
      cleanupStyling: ctx.pendingCleanup.styling,
    };
  };

  // ---- Save ----

  // Saves `record`. From Save (`fromControls`) it holds every control's value, and the controls
  // then show what was saved. An immediate save (a clean-up choice, a model) changes only its
  // own keys of the settings in hand: the shortcuts the user captured, "Hide widget" and every
  // other edit stay unsaved in their controls.
  ctx.save = async (record, message, { fromControls = false } = {}) => {
    const button = saveButton;
    if (button) button.disabled = true;
    const modelChanged = record.model !== ctx.settings.model;
    try {
      try {
        const stored = await invoke('get_settings');
        if (stored && typeof stored === 'object') {
          record.widgetX = stored.widgetX;
          record.widgetY = stored.widgetY;
          if (!fromControls || !ctx.hiddenTouched) record.widgetHidden = stored.widgetHidden;
        }
      } catch {
        // The page's own values go, and the back end keeps the position it has anyway.
      }
      const reply = (await invoke('set_settings', { newSettings: record })) || {};
      if (fromControls) {
        if (typeof reply.shortcut === 'string') ctx.pending.shortcut = reply.shortcut;
        if (typeof reply.widgetShortcut === 'string') ctx.pending.widgetShortcut = reply.widgetShortcut;
        drawChips();
      }
      if (reply.ok === false) {
        ctx.note(reply.hotkeyNote || 'nothing was saved', 'warn');
        return false;
      }
      ctx.settings = { ...record };
      if (reply.shortcut) ctx.settings.shortcut = reply.shortcut;
      if (typeof reply.widgetShortcut === 'string') ctx.settings.widgetShortcut = reply.widgetShortcut;
      if (fromControls) {
        ctx.hiddenTouched = false;
        if (ctx.controls.widgetHidden) ctx.controls.widgetHidden.checked = Boolean(record.widgetHidden);
        showSavedNumbers(record);
        markSaved(ctx.controls);
      }
      ctx.regions.placement && (ctx.regions.placement.textContent = placementText(ctx.settings));
      const result = (message || 'saved ✓') + droppedText(reply.audioDropped ?? 0);
      let text = result;
      let look = 'ok';
      if (reply.hotkeyOk !== true) {
        look = 'warn';
        text = message ? `${result} — ${reply.hotkeyNote}` : reply.hotkeyNote;
      }
      if (modelChanged) {
        const scroll = window.scrollY;
        const focused = document.activeElement?.id;
        await load();
        window.scrollTo?.(0, scroll);
        if (focused) document.getElementById(focused)?.focus({ preventScroll: true });
      } else {
        try {
          ctx.status = await invoke('get_status');
        } catch {
          // The last status stays.
        }
        ctx.quickRow.draw();
      }
      ctx.note(text, look);
      noteIsSaveResult = true;
      return true;
    } catch (e) {
      ctx.note(failureText(e), 'warn');
      return false;
    } finally {
      if (saveButton) saveButton.disabled = false;
    }
  };

  // The number fields show what was saved: a value outside its range was saved clamped.
  function showSavedNumbers(record) {
    const c = ctx.controls;
    const shown = [
      [c.keepAudio, record.keepAudioCount],
      [c.previewMaxLines, record.previewMaxLines],
      [c.previewFontPx, record.previewFontPx],
    ];
    for (const [field, value] of shown) {
      if (field && typeof value === 'number') field.value = String(value);
    }
  }

  function onSave() {
    ctx.save(ctx.collect(), null, { fromControls: true });
  }

  // ---- the controls that act at once ----

  async function onAutostart(event) {
    const box = event.target;
    const wanted = box.checked;
    try {
      const state = await invoke('set_autostart', { enabled: wanted });
      box.checked = Boolean(state);
      ctx.note(state ? 'will start with the computer' : 'will not start automatically', 'ok');
    } catch (e) {
      box.checked = !wanted;
      ctx.note(failureText(e), 'warn');
    }
  }

  async function onResetPosition() {
    try {
      await invoke('reset_widget_position');
      ctx.settings.widgetX = null;
      ctx.settings.widgetY = null;
      ctx.regions.placement.textContent = 'Back at its corner — drag the widget anywhere to set a new spot.';
      ctx.note('widget position reset ✓', 'ok');
    } catch (e) {
      ctx.note(failureText(e), 'warn');
    }
  }

  async function startSetup(button) {
    button.disabled = true;
    button.textContent = 'Starting…';
    try {
      const reply = (await invoke('setup_stt')) || {};
      if (reply.started) {
        ctx.note('setting up…', 'ok');
        return;
      }
      ctx.note(reply.note || 'could not start', 'warn');
    } catch (e) {
      ctx.note(failureText(e), 'warn');
    }
    button.disabled = false;
    button.textContent = 'Set up now';
  }

  // ---- loading ----

  async function load() {
    // The shortcuts the chips were drawn from: a pending one that differs is the user's capture.
    const drawnShortcuts = { shortcut: ctx.settings.shortcut ?? '', widgetShortcut: ctx.settings.widgetShortcut ?? '' };
    const names = ['get_settings', 'get_status', 'get_autostart', 'models_overview', 'list_input_devices', 'cleanup_overview'];
    const replies = await Promise.allSettled(names.map((n) => invoke(n)));
    const [settings, status, autostart, models, devices, cleanup] = replies.map((r) =>
      r.status === 'fulfilled' ? r.value : undefined,
    );
    const gotSettings = replies[0].status === 'fulfilled' && settings && typeof settings === 'object';
    ctx.status = status && typeof status === 'object' ? status : fallbackStatus();
    if (gotSettings) {
      ctx.settings = settings;
    } else {
      ctx.settings = {
        ...PAGE_DEFAULTS,
        model: models?.activeId || ctx.status.engine?.model || 'small.en',
      };
    }
    ctx.autostart = autostart === true;
    ctx.devices = Array.isArray(devices) ? devices : [];
    if (usable(models)) ctx.models = models;
    if (usable(cleanup)) ctx.cleanup = cleanup;
    // What the user changed and has not saved survives the redraw.
    const drawnBefore = Object.keys(ctx.controls).length > 0;
    const edits = unsavedEdits(ctx.controls);
    const pending = { ...ctx.pending };
    const hiddenTouched = ctx.hiddenTouched;
    draw(gotSettings ? null : LOAD_FAILED_BANNER);
    restoreEdits(ctx.controls, edits);
    for (const key of ['shortcut', 'widgetShortcut']) {
      if (drawnBefore && pending[key] !== drawnShortcuts[key]) ctx.pending[key] = pending[key];
    }
    ctx.hiddenTouched = hiddenTouched && 'widget-hidden' in edits;
    drawChips();
  }
  ctx.reload = load;

  async function firstDraw() {
    try {
      await load();
    } catch (e) {
      if (!firstLoad) throw e;
      ctx.settings = { ...PAGE_DEFAULTS };
      ctx.status = fallbackStatus();
      ctx.autostart = false;
      draw(failureText(e));
    }
    firstLoad = false;
  }

  // ---- refreshes ----

  // What changes while the window is away: the widget dragged (its position), autostart set
  // from the command line, a microphone plugged in or out.
  async function onFocus() {
    const [settings, status, autostart, devices] = await Promise.allSettled(
      ['get_settings', 'get_status', 'get_autostart', 'list_input_devices'].map((n) => invoke(n)),
    );
    if (settings.status === 'fulfilled' && settings.value) {
      ctx.settings.widgetX = settings.value.widgetX ?? null;
      ctx.settings.widgetY = settings.value.widgetY ?? null;
      if (ctx.regions.placement) ctx.regions.placement.textContent = placementText(ctx.settings);
      if (ctx.savesInFlight === 0) {
        ctx.settings.model = settings.value.model;
        ctx.pendingCleanup = {
          tier: settings.value.cleanup ?? 'raw',
          styling: settings.value.cleanupStyling ?? 'semi-formal',
        };
      }
    }
    if (status.status === 'fulfilled' && status.value) ctx.status = status.value;
    if (autostart.status === 'fulfilled' && typeof autostart.value === 'boolean' && ctx.controls.autostart) {
      ctx.autostart = autostart.value;
      ctx.controls.autostart.checked = autostart.value;
    }
    if (devices.status === 'fulfilled' && Array.isArray(devices.value) && ctx.controls.microphone) {
      ctx.devices = devices.value;
      redrawMicrophones(ctx.controls.microphone, ctx.settings, ctx.devices);
    }
    await Promise.all([ctx.refreshModels(), ctx.refreshCleanup()]);
  }

  async function onSetup(payload) {
    ctx.status = { ...ctx.status, setup: payload };
    const finished = payload?.running === false;
    if (finished) {
      try {
        ctx.status = await invoke('get_status');
      } catch {
        // The last status stays.
      }
    }
    drawEngine();
    if (finished) await load();
    await ctx.refreshModels();
  }

  window.addEventListener('focus', () => {
    onFocus();
  });
  window.addEventListener('scroll', markLink, { passive: true });
  // A field the user changes after a save makes "saved ✓" untrue; the controls that act at once
  // (autostart, the pickers' immediate saves) write notes of their own.
  const onEdit = (event) => {
    const id = event.target?.id;
    if (id && id !== 'autostart' && Object.values(ctx.controls).includes(event.target)) editedAfterSave();
  };
  root.addEventListener('input', onEdit);
  root.addEventListener('change', onEdit);
  listen('ql-setup', (payload) => onSetup(payload)).catch(() => {});
  listen('ql-models', () => {
    ctx.refreshModels();
    ctx.refreshCleanup();
  }).catch(() => {});

  const ready = startupCall().then(firstDraw);
  return { ctx, ready };
}
