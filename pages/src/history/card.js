// One entry of the list as a card: its meta line, the text (cleaned up or as said), the notes
// under it and its buttons. A card that is being transcribed again holds back all its buttons.
import { el } from '../shared/dom.js';
import { inProgress, needsAttention, textOf } from './entry.js';
import { entryLength, entryTime } from './texts.js';

const RETRY_TIP =
  'Re-runs this recording through the CURRENTLY selected model — switch to a better model in ' +
  'Settings first to upgrade an old transcript';

export function drawCard(ctx, entry) {
  const id = entry.id;
  const raw = ctx.rawView.has(id);
  const cleaned = textOf(entry.textNormalized);
  const shown = cleaned !== '' && !raw ? cleaned : textOf(entry.text);
  const hasText = shown !== '';
  const busy = ctx.retrying !== null && ctx.retrying === id;
  const canRetry = entry.hasAudio === true && !inProgress(entry);
  const status = textOf(entry.status);
  const note = ctx.note;

  const meta = el(
    'div',
    { class: 'meta' },
    el('span', { class: ['badge', `st-${status || 'unknown'}`] }, status),
    el('span', {}, entryTime(entry.atMs)),
    entry.seconds ? el('span', {}, `· ${entryLength(entry.seconds)}`) : null,
    typeof entry.delivered === 'string' && entry.delivered !== 'nothing'
      ? el('span', {}, `· ${entry.delivered}`)
      : null,
    cleaned !== '' && [
      el('span', { class: 'badge grey' }, raw ? 'original' : 'cleaned up'),
      el(
        'button',
        {
          type: 'button',
          class: 'link toggle',
          title: raw
            ? 'Show the cleaned-up transcript'
            : 'Show what was actually said, word for word',
          onclick: () => {
            if (raw) {
              ctx.rawView.delete(id);
            } else {
              ctx.rawView.add(id);
            }
            ctx.draw();
          },
        },
        raw ? 'show cleaned up' : 'show original',
      ),
    ],
    entry.hasAudio === true &&
      el('span', { class: 'kept', title: 'the recording is still on disk' }, 'audio kept'),
  );

  let placeholder = '(no speech detected)';
  if (inProgress(entry)) {
    placeholder = 'in progress…';
  } else if (needsAttention(entry)) {
    // Only a recording still on disk is saved; a start that failed never made one.
    placeholder = entry.hasAudio === true ? 'no transcript — the audio is saved' : 'no transcript — no recording was kept';
  }
  const text = hasText
    ? el('div', { class: 'text' }, shown)
    : el('div', { class: 'text placeholder' }, placeholder);

  const action = (kind, label, props = {}) =>
    el('button', { type: 'button', onclick: () => ctx.act(entry, kind), ...props }, label);
  const buttons = el(
    'div',
    { class: 'actions' },
    action('copy', 'Copy', { class: 'primary', disabled: !hasText || busy }),
    action('paste', 'Paste', { disabled: !hasText || busy }),
    action('retry', busy ? 'Transcribing…' : 'Transcribe again', {
      title: RETRY_TIP,
      disabled: !canRetry || busy,
    }),
    entry.hasAudio === true && [
      action('reveal', 'Folder', {
        title: 'Open the folder with this recording selected',
        disabled: busy,
      }),
      action('export', 'Export', {
        title: 'Copy the recording (and its transcript) into your Downloads folder',
        disabled: busy,
      }),
    ],
    action('delete', 'Delete', { class: 'danger', disabled: busy }),
  );

  return el(
    'article',
    { class: ['card', needsAttention(entry) && 'attention'], dataset: { id: String(id) } },
    meta,
    text,
    textOf(entry.error) !== '' && el('div', { class: 'warn' }, entry.error),
    textOf(entry.note) !== '' && el('div', { class: 'warn' }, entry.note),
    note && note.id === id && el('div', { class: note.ok ? 'ok' : 'warn' }, note.text),
    buttons,
  );
}
