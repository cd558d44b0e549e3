// The page drawn whole from the entries in hand: the head (with "Clear all" when there is
// something to clear), the tagline, then the cards or a word that there are none yet.
import { el, fill } from '../shared/dom.js';
import { drawCard } from './card.js';

export function drawPage(root, ctx) {
  const header = el(
    'header',
    { class: 'head' },
    el('h1', {}, 'History'),
    ctx.entries.length > 0 &&
      el('button', { type: 'button', class: 'link', onclick: ctx.clearAll }, 'Clear all'),
  );
  const tagline = el(
    'p',
    { class: 'tagline' },
    'Every recording is saved before transcription, so nothing said is ever lost.',
  );
  const list =
    ctx.entries.length > 0
      ? el(
          'div',
          { class: 'list' },
          ctx.entries.map((entry) => drawCard(ctx, entry)),
        )
      : el(
          'div',
          { class: 'empty' },
          el('div', {}, 'Nothing dictated yet.'),
          el('div', {}, 'Press your hotkey and speak.'),
        );
  const unsaved =
    ctx.unsaved &&
    el(
      'p',
      { class: 'unsaved', role: 'alert' },
      `History could not be written: ${ctx.unsaved}. The last dictation is not in this list.`,
    );
  fill(root, header, tagline, unsaved, list, ctx.toast.node);
}
