// The history window: the list the back end keeps, newest first, redrawn whole from every reply.
// The page keeps nothing but what the user chose to look at (raw or cleaned-up text) and one note
// under the entry last acted on.
import { el } from '../shared/dom.js';
import { failureText, invoke, listen } from '../api/event.js';
import { entryLength, entryTime } from './texts.js';

export const REFRESH_BUSY_MS = 2000;
export const REFRESH_IDLE_MS = 10000;
export const TOAST_MS = 1600;
export const CLEAR_QUESTION = 'Delete all history and saved recordings?';

const RETRY_TIP =
  'Re-runs this recording through the CURRENTLY selected model — switch to a better model in ' +
  'Settings first to upgrade an old transcript';

function inProgress(entry) {
  return entry.status === 'recording' || entry.status === 'transcribing';
}

function needsAttention(entry) {
  return entry.status === 'failed' || entry.status === 'interrupted';
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

export function startHistory(root) {
  let entries = [];
  let retrying = null;
  const rawView = new Set();
  let note = null;
  let refreshTimer = null;
  let toastTimer = null;
  // Kept across redraws so that a toast outlives the list it was shown over.
  const toast = el('div', { class: 'toast', role: 'status' });

  function showToast(text) {
    toast.textContent = text;
    toast.classList.add('show');
    if (toastTimer !== null) {
      clearTimeout(toastTimer);
    }
    toastTimer = setTimeout(() => {
      toastTimer = null;
      toast.classList.remove('show');
    }, TOAST_MS);
  }

  // --- drawing -------------------------------------------------------------------------------

  function draw() {
    const header = el(
      'header',
      { class: 'head' },
      el('h1', {}, 'History'),
      entries.length > 0 &&
        el('button', { type: 'button', class: 'link', onclick: clearAll }, 'Clear all'),
    );
    const tagline = el(
      'p',
      { class: 'tagline' },
      'Every recording is saved before transcription, so nothing said is ever lost.',
    );
    const list =
      entries.length > 0
        ? el('div', { class: 'list' }, entries.map(card))
        : el(
            'div',
            { class: 'empty' },
            el('div', {}, 'Nothing dictated yet.'),
            el('div', {}, 'Press your hotkey and speak.'),
          );
    root.replaceChildren(header, tagline, list, toast);
  }

  function card(entry) {
    const id = entry.id;
    const raw = rawView.has(id);
    const cleaned = textOf(entry.textNormalized);
    const shown = cleaned !== '' && !raw ? cleaned : textOf(entry.text);
    const hasText = shown !== '';
    const busy = retrying !== null && retrying === id;
    const canRetry = entry.hasAudio === true && !inProgress(entry);
    const status = textOf(entry.status);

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
                rawView.delete(id);
              } else {
                rawView.add(id);
              }
              draw();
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
      placeholder = 'no transcript — the audio is saved';
    }
    const text = hasText
      ? el('div', { class: 'text' }, shown)
      : el('div', { class: 'text placeholder' }, placeholder);

    const action = (kind, label, props = {}) =>
      el('button', { type: 'button', onclick: () => act(entry, kind), ...props }, label);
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

  // --- actions -------------------------------------------------------------------------------

  // A delivery the back end could not make answers {"ok": false}: that is no "Copied".
  async function deliver(entry, paste) {
    const reply = await invoke('history_deliver', {
      id: entry.id,
      paste,
      raw: rawView.has(entry.id),
    });
    if (reply && reply.ok === false) {
      showToast(textOf(reply.error) || (paste ? 'Paste failed' : 'Copy failed'));
    } else {
      showToast(paste ? 'Pasted into the focused field' : 'Copied to clipboard');
    }
  }

  async function act(entry, kind) {
    const id = entry.id;
    if (note && note.id === id) {
      note = null;
    }
    try {
      if (kind === 'copy' || kind === 'paste') {
        await deliver(entry, kind === 'paste');
      } else if (kind === 'retry') {
        retrying = id;
        draw();
        const reply = await invoke('history_retry', { id });
        retrying = null;
        const ok = reply && reply.ok === true;
        showToast(ok ? 'Transcribed again' : textOf(reply && reply.error) || 'Retry failed');
      } else if (kind === 'reveal') {
        try {
          await invoke('history_reveal', { id });
        } catch (e) {
          note = { id, text: failureText(e), ok: false };
        }
      } else if (kind === 'export') {
        try {
          note = { id, text: textOf(await invoke('history_export', { id })), ok: true };
        } catch (e) {
          note = { id, text: failureText(e), ok: false };
        }
      } else if (kind === 'delete') {
        await invoke('history_delete', { id });
      }
    } catch (e) {
      retrying = null;
      showToast(failureText(e));
    }
    // Without a fresh list, the entries in hand still carry the note and the finished retry.
    await refresh().catch(() => draw());
  }

  async function clearAll() {
    if (!window.confirm(CLEAR_QUESTION)) {
      return;
    }
    try {
      await invoke('history_clear');
    } catch {
      // The list that comes back shows what is left.
    }
    await refresh().catch(() => {});
  }

  // --- refreshing ----------------------------------------------------------------------------

  function schedule() {
    if (refreshTimer !== null) {
      clearTimeout(refreshTimer);
    }
    refreshTimer = setTimeout(
      () => {
        refreshTimer = null;
        // A retry saves the history several times on its way; its own end brings the list.
        if (retrying !== null) {
          schedule();
        } else {
          refresh().catch(() => {});
        }
      },
      entries.some(inProgress) ? REFRESH_BUSY_MS : REFRESH_IDLE_MS,
    );
  }

  async function refresh() {
    let failure = null;
    try {
      const list = await invoke('get_history');
      entries = Array.isArray(list) ? list.filter((e) => e && typeof e === 'object') : [];
      draw();
    } catch (e) {
      failure = e;
    }
    schedule();
    if (failure !== null) {
      throw failure;
    }
  }

  listen('ql-history', () => {
    if (retrying === null) {
      refresh().catch(() => {});
    }
  }).catch((e) => console.error(`[quillet] listen to ql-history: ${failureText(e)}`));

  const started = refresh().catch((e) => {
    root.replaceChildren(el('p', { class: 'failure' }, failureText(e)));
  });
  return { started };
}
