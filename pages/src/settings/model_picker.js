// The speech-model picker: the recommended line, the models by tier with their state and
// buttons, the information box of the selected (else the active) model, and one floating
// tooltip for the whole page. A row's Delete asks "Sure?" first and acts on a second click
// within DELETE_CONFIRM_MS.
import { el, fill, infoGlyph } from '../shared/dom.js';
import { failureText, invoke } from '../api/event.js';
import { DELETE_CONFIRM_MS } from './state.js';
import { TIERS, memoryText, progressText, sizeText } from './texts.js';

// Where the tooltip goes beside a row: below only when it does not fit above and there is more
// room below; cut to the room it has (at least 48 px) and scrolled when taller.
export function placeTooltip(rowRect, tip, win) {
  const roomAbove = rowRect.top - 15;
  const roomBelow = win.height - rowRect.bottom - 15;
  const below = tip.height > roomAbove && roomBelow > roomAbove;
  const room = below ? roomBelow : roomAbove;
  const maxHeight = tip.height > room ? Math.max(48, room) : null;
  const top = below ? rowRect.bottom + 7 : Math.max(8, rowRect.top - 7 - Math.min(tip.height, room));
  const left = Math.max(8, Math.min(rowRect.left, win.width - tip.width - 8));
  return { top: Math.round(top), left: Math.round(left), maxHeight };
}

// The state text, its look and the buttons of one row.
export function rowState(entry, activeId, waitingId) {
  const active = entry.id === activeId;
  const fetchLabel = entry.error ? 'Retry' : entry.progressBytes > 0 ? 'Resume' : 'Download';
  if (entry.state === 'downloading') {
    return { text: `↓ ${progressText(entry)}`, look: 'downloading', buttons: [] };
  }
  if (active && entry.state === 'absent') {
    return { text: 'active — no file', look: 'warn', tip: entry.error, buttons: [fetchLabel] };
  }
  if (active) {
    return { text: '● active', look: 'active', buttons: [] };
  }
  if (entry.state === 'ready') {
    return {
      text: 'downloaded',
      look: '',
      buttons: ['Use', entry.id === waitingId ? 'Sure?' : 'Delete'],
    };
  }
  if (entry.error) {
    return { text: 'failed', look: 'warn', tip: entry.error, buttons: [fetchLabel] };
  }
  return { text: '', look: '', buttons: [fetchLabel] };
}

export function createModelPicker(ctx) {
  let selected = null;
  let waiting = null;
  let waitTimer = null;
  let tipRow = null;
  const tooltip = el('div', { class: 'tooltip', role: 'tooltip' });
  document.body.appendChild(tooltip);

  const entries = () => (Array.isArray(ctx.models?.entries) ? ctx.models.entries : []);
  const find = (id) => entries().find((e) => e.id === id);
  const activeId = () => ctx.settings.model;

  function openDocs(id) {
    ctx.note('Opening the page in your browser…', 'ok');
    invoke('open_model_docs', { id }).then(
      () => {
        if (ctx.noteText() === 'Opening the page in your browser…') {
          ctx.note('', '');
        }
      },
      (e) => ctx.note(failureText(e), 'warn'),
    );
  }

  function draw() {
    const target = ctx.regions.picker;
    if (!target) {
      return;
    }
    const focusedId = document.activeElement?.closest?.('.model-row')?.dataset.id ?? null;
    const overview = ctx.models;
    if (!overview) {
      target.replaceChildren(
        el(
          'p',
          { class: 'warn-text' },
          `Could not load the model catalog — the active model stays '${activeId()}'. Reopen this window to try again.`,
        ),
      );
      ctx.regions.modelInfo?.replaceChildren();
      ctx.reconcilePoll();
      return;
    }
    const parts = [];
    const recommended = find(overview.probe?.recommendedId);
    if (recommended) {
      parts.push(
        el(
          'div',
          { class: 'recommended' },
          el('span', { class: 'star' }, '★'),
          ' Recommended for this machine: ',
          el('b', {}, recommended.label),
          ` — ${overview.probe.why ?? ''}`,
        ),
      );
    }
    const list = el('div', { class: 'model-list' });
    const tiers = TIERS.map(([tier]) => tier);
    const order = [...tiers, ...new Set(entries().map((e) => e.tier).filter((t) => !tiers.includes(t)))];
    for (const tier of order) {
      const rows = entries().filter((e) => e.tier === tier);
      if (rows.length === 0) {
        continue;
      }
      const heading = TIERS.find(([t]) => t === tier)?.[1] ?? String(tier);
      list.appendChild(el('div', { class: 'tier' }, heading));
      rows.forEach((e) => list.appendChild(modelRow(e, recommended)));
    }
    parts.push(list);
    parts.push(
      el(
        'div',
        { class: 'picker-foot' },
        `Models on disk: ${sizeText(overview.modelsDiskBytes)} · ${overview.modelsDir ?? ''}`,
      ),
    );
    target.replaceChildren(...parts);
    drawInfo();
    if (focusedId !== null) {
      target.querySelector(`.model-row[data-id="${CSS.escape(focusedId)}"]`)?.focus({ preventScroll: true });
    }
    const tipId = tipRow?.dataset.id;
    const again = tipId ? target.querySelector(`.model-row[data-id="${CSS.escape(tipId)}"]`) : null;
    if (again && tooltip.classList.contains('show')) {
      showTip(again);
    } else {
      hideTip();
    }
    ctx.reconcilePoll();
  }

  function modelRow(entry, recommended) {
    const active = entry.id === activeId();
    const state = rowState(entry, activeId(), waiting);
    const buttons = state.buttons.map((label) =>
      el(
        'button',
        {
          type: 'button',
          class: label === 'Use' ? 'primary small' : label === 'Delete' || label === 'Sure?' ? 'danger small' : 'small',
          onclick: (event) => {
            event.stopPropagation();
            act(entry, label);
          },
        },
        label,
      ),
    );
    const node = el(
      'div',
      {
        class: ['model-row', active && 'active', entry.id === selected && 'selected', state.tip && 'has-error'],
        tabindex: 0,
        role: 'button',
        'aria-label': active ? `${entry.label}, active` : entry.label,
        dataset: { id: entry.id },
        onclick: () => select(entry.id),
        onkeydown: (event) => onRowKey(event, node, entry),
        onmouseenter: () => showTip(node),
        onfocus: () => showTip(node),
      },
      el(
        'span',
        { class: 'name' },
        recommended && recommended.id === entry.id && el('span', { class: 'star', title: 'recommended for this machine' }, '★ '),
        entry.label,
      ),
      entry.multilingual
        ? el('span', { class: 'tag multi', title: '90+ languages' }, 'Multi')
        : el('span', { class: 'tag en', title: 'English only' }, 'EN'),
      el('span', { class: 'size' }, entry.sizeBytes > 0 ? sizeText(entry.sizeBytes) : '—'),
      entry.docsUrl
        ? el(
            'button',
            {
              type: 'button',
              class: 'info-button',
              title: `Open the model card for ${entry.label}`,
              'aria-label': `Open the model card for ${entry.label}`,
              onclick: (event) => {
                event.stopPropagation();
                openDocs(entry.id);
              },
            },
            infoGlyph(),
          )
        : el('span', { class: 'info-button none' }),
      el('span', { class: ['state', state.look], title: state.tip || null }, state.text),
      el('span', { class: 'buttons' }, buttons),
      // Why the last download failed, on the row that offers to try again: a tooltip alone is
      // hidden under the row's own one.
      state.tip && el('div', { class: 'row-error' }, state.tip),
    );
    return node;
  }

  function onRowKey(event, node, entry) {
    if (event.target !== node) {
      return;
    }
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      select(entry.id);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const rows = [...ctx.regions.picker.querySelectorAll('.model-row')];
      const at = rows.indexOf(node);
      const next = rows[event.key === 'ArrowDown' ? Math.min(rows.length - 1, at + 1) : Math.max(0, at - 1)];
      next?.focus();
    } else if (event.key === 'Escape') {
      hideTip();
    }
  }

  function select(id) {
    selected = id;
    for (const r of ctx.regions.picker.querySelectorAll('.model-row')) {
      r.classList.toggle('selected', r.dataset.id === id);
    }
    drawInfo();
  }

  async function act(entry, label) {
    select(entry.id);
    try {
      if (label === 'Use') {
        await ctx.save({ ...ctx.settings, model: entry.id }, null);
        return;
      }
      if (label === 'Delete') {
        waiting = entry.id;
        clearTimeout(waitTimer);
        waitTimer = setTimeout(() => {
          waiting = null;
          waitTimer = null;
          draw();
        }, DELETE_CONFIRM_MS);
        draw();
      } else if (label === 'Sure?') {
        waiting = null;
        clearTimeout(waitTimer);
        waitTimer = null;
        await invoke('model_delete', { id: entry.id });
        const active = find(activeId());
        ctx.note(`deleted '${entry.id}' — ${active?.label ?? activeId()} is still the active model`, 'ok');
      } else {
        const reply = await invoke('model_download', { id: entry.id });
        ctx.note(String(reply ?? ''), 'ok');
      }
    } catch (e) {
      ctx.note(failureText(e), 'warn');
    }
    await ctx.refreshModels();
  }

  function drawInfo() {
    const target = ctx.regions.modelInfo;
    if (!target) {
      return;
    }
    const entry = find(selected ?? activeId()) ?? (selected ? find(activeId()) : null);
    if (!ctx.models || !entry) {
      target.replaceChildren();
      return;
    }
    const size = sizeText(entry.sizeBytes);
    let foot;
    if (entry.state === 'downloading') {
      foot = `Downloading — ${progressText(entry)} of ${size}. You can close this window; it carries on in the background.`;
    } else if (entry.state === 'absent') {
      foot = `The '${entry.label}' model has not been downloaded yet — nothing can be transcribed with it until it is. Download: ${size}, once.`;
    } else if (entry.id === activeId()) {
      foot = `Active model — ${size} on disk. You can switch any time.`;
    } else {
      foot = `Downloaded (${size}) — press Use to switch to it.`;
    }
    const card = entry.docsUrl
      ? el('button', { type: 'button', class: 'link', onclick: () => openDocs(entry.id) }, 'Model card ↗')
      : null;
    fill(
      target,
      infoRows(entry),
      el('div', { class: 'info-foot' }, foot),
      entry.error && el('div', { class: 'warn-text' }, `Last download failed: ${entry.error}`),
      el(
        'div',
        { class: 'links' },
        card,
        el('button', { type: 'button', class: 'link', onclick: () => openDocs('guide') }, 'How to choose a model ↗'),
      ),
    );
  }

  function infoRows(entry) {
    return el(
      'dl',
      { class: 'info-rows' },
      [
        ['Good', entry.good],
        ['Trade-off', entry.tradeoff],
        ['Best for', entry.bestFor],
      ].map(([label, value]) => [el('dt', {}, label), el('dd', {}, value ?? '')]),
    );
  }

  function showTip(node) {
    const entry = find(node.dataset.id);
    if (!entry) {
      return;
    }
    tipRow = node;
    const facts = [];
    if (entry.sizeBytes > 0) facts.push(`${sizeText(entry.sizeBytes)} download`);
    if (entry.ramMb !== undefined && entry.ramMb !== null) facts.push(`~${memoryText(entry.ramMb)} in memory`);
    facts.push(entry.multilingual ? '90+ languages' : 'English only');
    fill(
      tooltip,
      el('div', { class: 'tip-title' }, entry.label),
      el('div', { class: 'tip-facts' }, facts.join(' · ')),
      infoRows(entry),
      entry.docsUrl && el('div', { class: 'tip-foot' }, infoGlyph({ inText: true }), ' opens the full model card'),
    );
    tooltip.style.maxHeight = '';
    tooltip.classList.add('show');
    place();
  }

  function place() {
    if (!tipRow) {
      return;
    }
    const rect = tipRow.getBoundingClientRect();
    if (rect.bottom < 0 || rect.top > window.innerHeight) {
      hideTip();
      return;
    }
    const at = placeTooltip(
      rect,
      { width: tooltip.offsetWidth, height: tooltip.scrollHeight || tooltip.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
    tooltip.style.top = `${at.top}px`;
    tooltip.style.left = `${at.left}px`;
    tooltip.style.maxHeight = at.maxHeight === null ? '' : `${at.maxHeight}px`;
  }

  function hideTip() {
    tooltip.classList.remove('show');
    tipRow = null;
  }

  window.addEventListener('scroll', () => tooltip.classList.contains('show') && place(), { passive: true });

  return {
    draw,
    openDocs,
    bindPicker(target) {
      target.addEventListener('mouseleave', hideTip);
      target.addEventListener('focusout', (event) => {
        if (!target.contains(event.relatedTarget)) {
          hideTip();
        }
      });
    },
  };
}
