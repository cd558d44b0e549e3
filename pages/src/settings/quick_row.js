// The quick row in the top bar: the active model among the downloaded ones, the clean-up tier
// and style, a facts line, and the warnings that explain why a dictation would come back raw or
// not at all. Like the clean-up panel it waits while one of its lists is open.
import { el, fill } from '../shared/dom.js';
import { select } from './sections.js';
import { tierOptions, cleanupModel } from './cleanup_panel.js';
import { STYLES, languageLabel, progressText, shortcutText } from './texts.js';

export function createQuickRow(ctx) {
  let stale = false;

  function jump(id) {
    return (event) => {
      event.preventDefault();
      ctx.jumpTo(id);
    };
  }

  function modelOptions() {
    const active = ctx.settings.model;
    const entries = Array.isArray(ctx.models?.entries) ? ctx.models.entries : [];
    if (!entries.some((e) => e.id === active)) {
      return [[active, active]];
    }
    return entries
      .filter((e) => e.state === 'ready' || e.id === active)
      .map((e) => {
        let suffix = '';
        if (e.state === 'downloading') suffix = ` — ↓ ${progressText(e)}`;
        else if (e.state !== 'ready') suffix = ' — not downloaded';
        return [e.id, `${e.label}${suffix}`];
      });
  }

  function draw(force = false) {
    const target = ctx.regions.quickRow;
    if (!target) {
      return;
    }
    if (!force && target.contains(document.activeElement) && document.activeElement.tagName === 'SELECT') {
      stale = true;
      return;
    }
    stale = false;
    const focusedId = target.contains(document.activeElement) ? document.activeElement.id : null;
    const tier = ctx.pendingCleanup.tier;
    const entries = Array.isArray(ctx.models?.entries) ? ctx.models.entries : [];
    const activeEntry = entries.find((e) => e.id === ctx.settings.model);
    const controls = [
      select('quick-model', modelOptions(), ctx.settings.model, {
        'aria-label': 'Active speech model',
        title: 'Switch between the models you have downloaded',
        onchange: (e) => chooseModel(e.target.value),
      }),
      select('quick-cleanup', tierOptions(ctx.cleanup, 'Cleanup: '), tier, {
        'aria-label': 'Transcript cleanup',
        title: 'How much tidying the transcript gets before it is pasted',
        onchange: (e) => ctx.cleanupPanel.change({ tier: e.target.value }),
      }),
    ];
    if (tier === 'pro') {
      controls.push(
        select(
          'quick-style',
          STYLES.map(([v, l]) => [v, `Style: ${l}`]),
          ctx.pendingCleanup.styling,
          {
            'aria-label': 'Writing style',
            title: 'How formal the cleaned-up text reads',
            onchange: (e) => ctx.cleanupPanel.change({ styling: e.target.value }),
          },
        ),
      );
    }
    const hotkey = ctx.status?.hotkey || {};
    const shortcut = shortcutText(ctx.settings.shortcut);
    let hotkeyPart;
    if (hotkey.state === 'registered') {
      hotkeyPart = [shortcut, el('span', { class: 'good' }, ' ✓')];
    } else if (hotkey.state === 'failed') {
      hotkeyPart = [shortcut, el('span', { class: 'amber' }, ' ✗')];
    } else if (hotkey.state === 'off') {
      hotkeyPart = el('span', { class: 'amber' }, 'hotkey off');
    } else {
      hotkeyPart = shortcut;
    }
    const language =
      activeEntry && !activeEntry.multilingual ? 'English' : languageLabel(ctx.settings.language);
    controls.push(
      el(
        'span',
        { class: 'facts', title: hotkey.note ?? null },
        `${language} · VAD ${ctx.settings.vad ? 'on' : 'off'} · `,
        hotkeyPart,
      ),
    );
    const warnings = [];
    const { name } = cleanupModel(ctx.cleanup);
    if (tier === 'pro' && (!ctx.cleanup || ctx.cleanup.state === 'absent')) {
      warnings.push([`${name} is not downloaded — transcripts stay raw until it is. `, 'Get it in Text output', 'text']);
    }
    if (tier !== 'raw' && ctx.cleanup?.english === false) {
      warnings.push([
        'Cleanup is English-only and this model and language pair is not pinned to English, so every transcript comes back raw. ',
        // The spoken language and the EN models, which settle it, are both there.
        'Speech model',
        'model',
      ]);
    }
    if (activeEntry?.state === 'downloading') {
      warnings.push([
        `The active model is still downloading (${progressText(activeEntry)}) — dictation works the moment it lands. `,
        'Speech model',
        'model',
      ]);
    } else if (activeEntry && activeEntry.state !== 'ready') {
      warnings.push([
        'The active model has no file yet — nothing can be transcribed until it is downloaded. ',
        'Speech model',
        'model',
      ]);
    }
    // On Wayland a hotkey that could not be had usually cannot be had by any program: the
    // reason says what to bind instead, so it is shown, not left in a tooltip.
    if (ctx.status?.wayland === true && hotkey.state === 'failed' && hotkey.note) {
      const at = hotkey.note.indexOf('): ');
      warnings.push([`Hotkey: ${at >= 0 ? hotkey.note.slice(at + 3) : hotkey.note}`]);
    }
    fill(
      target,
      el('div', { class: 'quick-controls' }, controls),
      warnings.map(([text, link, id]) =>
        el(
          'div',
          { class: 'quick-warn' },
          text,
          link ? el('a', { href: `#section-${id}`, onclick: jump(id) }, link) : null,
        ),
      ),
    );
    if (focusedId) {
      document.getElementById(focusedId)?.focus({ preventScroll: true });
    }
    ctx.measureTopBar();
  }

  async function chooseModel(id) {
    if (id === ctx.settings.model) {
      return;
    }
    const entry = (ctx.models?.entries || []).find((e) => e.id === id);
    const language = entry && !entry.multilingual ? 'English' : languageLabel(ctx.settings.language);
    const message = `Switched to ${entry?.label ?? id} · ${language}`;
    ctx.savesInFlight += 1;
    let accepted = false;
    try {
      accepted = await ctx.save({ ...ctx.settings, model: id }, message);
    } finally {
      ctx.savesInFlight -= 1;
    }
    if (!accepted) {
      draw(true);
    }
  }

  return {
    draw,
    bind(target) {
      target.addEventListener('focusout', (event) => {
        if (stale && !target.contains(event.relatedTarget)) {
          draw();
        }
      });
    },
  };
}
