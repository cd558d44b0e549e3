// The transcript clean-up: the tier and style lists (here and in the quick row), saved at once
// with only those two keys changed, and the clean-up model's row with its download state. The
// lists are not redrawn under an open list: a skipped redraw is done when the focus leaves.
import { el } from '../shared/dom.js';
import { failureText, invoke } from '../api/event.js';
import { select } from './sections.js';
import { CLEANUP_TIERS, STYLES, labelIn, percentOf, sizeText } from './texts.js';

const LITE_TEXT =
  'Removes "um", "uh" and repeated words ("the the" → "the"). Instant, built in, and never touches numbers or dates.';
const RAW_TEXT = 'Exactly what the speech model produced — no second guess about what you said.';
const NOT_ENGLISH =
  'Cleanup is English-only. This model and language combination is not pinned to English, so it will be skipped — pick an EN model, or set the spoken language to English.';
const LICENCE_NOTE =
  'The model works, but its Apache-2.0 LICENSE and NOTICE are meant to sit beside it on disk. Fetching them is two small files.';

// The clean-up model's name, vendor and size, also without an overview.
export function cleanupModel(overview) {
  return {
    name: overview?.name ?? 'S1-mini',
    vendor: overview?.vendor ?? 'Brannoc',
    size: overview ? sizeText(overview.sizeBytes) : '484 MB',
  };
}

export function tierOptions(overview, prefix = '') {
  const { name } = cleanupModel(overview);
  return [
    ['raw', `${prefix}Raw${prefix ? '' : ' — as spoken'}`],
    ['lite', `${prefix}Lite${prefix ? '' : ' — fillers removed'}`],
    ['pro', `${prefix}Pro${prefix ? '' : ` — ${name}`}`],
  ];
}

// The message of an immediate clean-up save.
export function cleanupMessage(choice) {
  if (choice.tier === 'pro') {
    return `Cleanup: Pro · ${labelIn(STYLES, choice.styling)}`;
  }
  return `Cleanup: ${labelIn(CLEANUP_TIERS, choice.tier)}`;
}

export function createCleanupPanel(ctx) {
  let stale = false;

  function hasOpenList(target) {
    return target.contains(document.activeElement) && document.activeElement?.tagName === 'SELECT';
  }

  function draw(force = false) {
    const target = ctx.regions.cleanupPanel;
    if (!target) {
      return;
    }
    if (!force && hasOpenList(target)) {
      stale = true;
      return;
    }
    stale = false;
    const overview = ctx.cleanup;
    const { name, vendor, size } = cleanupModel(overview);
    const tier = ctx.pendingCleanup.tier;
    const absent = !overview || overview.state === 'absent';
    const parts = [];
    const tierList = select('cleanup-tier', tierOptions(overview), tier, {
      onchange: (e) => change({ tier: e.target.value }),
    });
    parts.push(
      rowOf(
        'Clean up transcripts',
        'switches immediately, here or in the row at the top — the original is always kept in History',
        tierList,
      ),
    );
    let foot = RAW_TEXT;
    if (tier === 'lite') {
      foot = LITE_TEXT;
    } else if (tier === 'pro') {
      foot = `"${name}" by "${vendor}" — a ${size} download that also fixes false starts and formats numbers, emails and dates. Runs on this machine, adds a few seconds per dictation, and falls back to the raw transcript whenever it cannot finish in time.`;
    }
    parts.push(el('p', { class: 'foot' }, foot));
    if (tier !== 'raw' && overview && overview.english === false) {
      parts.push(el('p', { class: 'warn-text' }, NOT_ENGLISH));
    }
    if (tier === 'pro' && absent) {
      parts.push(
        el(
          'p',
          { class: 'warn-text' },
          `${name} is not downloaded, so every dictation will be delivered raw until it is. Fetch it from the row below — the download carries on in the background.`,
        ),
      );
    }
    if (tier === 'pro') {
      parts.push(
        rowOf(
          'Writing style',
          'how formal the cleaned-up text reads; switches immediately',
          select('cleanup-style', STYLES, ctx.pendingCleanup.styling, {
            onchange: (e) => change({ styling: e.target.value }),
          }),
        ),
      );
    }
    if (overview && (tier === 'pro' || overview.state !== 'absent')) {
      parts.push(modelRow(overview, name, vendor, size));
    }
    target.replaceChildren(...parts);
    ctx.reconcilePoll();
  }

  function rowOf(label, hint, control) {
    return el(
      'div',
      { class: 'row' },
      el('div', { class: 'label' }, el('div', {}, label), el('div', { class: 'hint' }, hint)),
      el('div', { class: 'control' }, control),
    );
  }

  function modelRow(o, name, vendor, size) {
    const button = (label, props = {}) =>
      el('button', { type: 'button', class: 'small', onclick: () => act(label), ...props }, label);
    let state;
    const buttons = [];
    if (o.state === 'downloading') {
      state = el('span', { class: 'state downloading' }, `↓ ${percentOf(o.onDiskBytes, o.sizeBytes)}%`);
    } else if (o.state === 'ready') {
      state = o.licences
        ? el('span', { class: 'state active' }, '● downloaded')
        : el('span', { class: 'state' }, '● licence missing');
      if (!o.licences) {
        buttons.push(button('Fetch licence', { title: 'Fetch the LICENSE and NOTICE — 12 KB, not the model again' }));
      }
      const saved = ctx.settings.cleanup === 'pro';
      buttons.push(
        el(
          'button',
          {
            type: 'button',
            class: 'danger small',
            id: 'cleanup-delete',
            disabled: saved,
            title: saved ? 'Switch cleanup to Raw or Lite first' : 'Delete the model files',
            onclick: () => act('Delete'),
          },
          'Delete',
        ),
      );
    } else {
      state = o.error
        ? el('span', { class: 'state warn', title: o.error }, 'failed')
        : el('span', { class: 'state' }, 'not downloaded');
      buttons.push(button(o.error ? 'Retry' : o.onDiskBytes > 0 ? 'Resume' : 'Download'));
    }
    const below = [];
    if (o.error) {
      below.push(el('div', { class: 'warn-text' }, `Last download failed: ${o.error}`));
    }
    if (o.state === 'ready' && !o.licences) {
      below.push(el('div', { class: 'hint' }, LICENCE_NOTE));
    }
    if (o.state === 'downloading') {
      below.push(
        el(
          'div',
          { class: 'hint' },
          `Downloading ${sizeText(o.onDiskBytes)} of ${size} — you can close this window; it carries on in the background.`,
        ),
      );
    }
    if (o.calibration) {
      below.push(el('div', { class: 'hint' }, o.calibration));
    }
    return el(
      'div',
      { class: 'cleanup-model' },
      el(
        'div',
        { class: 'model-row static' },
        el('span', { class: 'name' }, `${name} · ${vendor}`),
        el('span', { class: 'tag en', title: 'English only' }, 'EN'),
        el('span', { class: 'size' }, size),
        state,
        el('span', { class: 'buttons' }, buttons),
      ),
      below,
    );
  }

  async function act(label) {
    try {
      const reply = await invoke(label === 'Delete' ? 'cleanup_model_delete' : 'cleanup_model_download');
      ctx.note(String(reply ?? ''), 'ok');
    } catch (e) {
      ctx.note(failureText(e), 'warn');
    }
    await ctx.refreshCleanup();
  }

  // A tier or style chosen here or in the quick row: saved at once, nothing else with it.
  async function change(part) {
    const before = { ...ctx.pendingCleanup };
    Object.assign(ctx.pendingCleanup, part);
    draw(true);
    ctx.quickRow.draw(true);
    ctx.savesInFlight += 1;
    let accepted = false;
    try {
      accepted = await ctx.save(
        { ...ctx.settings, cleanup: ctx.pendingCleanup.tier, cleanupStyling: ctx.pendingCleanup.styling },
        cleanupMessage(ctx.pendingCleanup),
      );
    } finally {
      ctx.savesInFlight -= 1;
    }
    if (accepted) {
      draw(true);
    } else {
      ctx.pendingCleanup = before;
      draw(true);
      ctx.quickRow.draw(true);
    }
  }

  return {
    draw,
    change,
    bind(target) {
      target.addEventListener('focusout', (event) => {
        if (stale && !target.contains(event.relatedTarget)) {
          draw();
        }
      });
    },
  };
}
