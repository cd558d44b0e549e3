// What the buttons do. Every action ends with a fresh list from the back end, which is what the
// page then shows; only a failure or a delivery's outcome is said in the toast, and the folder
// and export results stay as a note under their entry.
import { failureText, invoke } from '../api/event.js';
import { askToConfirm } from './confirm.js';
import { textOf } from './entry.js';

export const CLEAR_QUESTION = 'Delete all history and saved recordings?';

export function createActions(ctx) {
  // A delivery the back end could not make answers {"ok": false}: that is no "Copied".
  async function deliver(entry, paste) {
    const reply = await invoke('history_deliver', {
      id: entry.id,
      paste,
      raw: ctx.rawView.has(entry.id),
    });
    if (reply && reply.ok === false) {
      ctx.toast.show(textOf(reply.error) || (paste ? 'Paste failed' : 'Copy failed'));
    } else {
      // A paste that no application took leaves the text on the clipboard: the back end says
      // "copied" then, and so does the toast.
      const pasted = paste && reply && reply.delivered === 'pasted';
      ctx.toast.show(pasted ? 'Pasted into the focused field' : 'Copied to clipboard');
    }
  }

  async function act(entry, kind) {
    const id = entry.id;
    if (ctx.note && ctx.note.id === id) {
      ctx.note = null;
    }
    try {
      if (kind === 'copy' || kind === 'paste') {
        await deliver(entry, kind === 'paste');
      } else if (kind === 'retry') {
        ctx.retrying = id;
        ctx.draw();
        const reply = await invoke('history_retry', { id });
        ctx.retrying = null;
        const ok = reply && reply.ok === true;
        ctx.toast.show(ok ? 'Transcribed again' : textOf(reply && reply.error) || 'Retry failed');
      } else if (kind === 'reveal') {
        try {
          await invoke('history_reveal', { id });
        } catch (e) {
          ctx.note = { id, text: failureText(e), ok: false };
        }
      } else if (kind === 'export') {
        try {
          ctx.note = { id, text: textOf(await invoke('history_export', { id })), ok: true };
        } catch (e) {
          ctx.note = { id, text: failureText(e), ok: false };
        }
      } else if (kind === 'delete') {
        await invoke('history_delete', { id });
      }
    } catch (e) {
      ctx.retrying = null;
      ctx.toast.show(failureText(e));
    }
    // Without a fresh list, the entries in hand still carry the note and the finished retry.
    await ctx.refresh().catch(() => ctx.draw());
  }

  async function clearAll() {
    if (!(await askToConfirm(CLEAR_QUESTION, 'Delete all'))) {
      return;
    }
    try {
      await invoke('history_clear');
    } catch {
      // The list that comes back shows what is left.
    }
    await ctx.refresh().catch(() => {});
  }

  return { act, clearAll };
}
