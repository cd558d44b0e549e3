// The history window: the list the back end keeps, newest first, redrawn whole from every reply.
// The page keeps nothing but what the user chose to look at (raw or cleaned-up text) and one note
// under the entry last acted on.
//
// The modules share `ctx`: view.js and card.js draw it, actions.js carries out the buttons, and
// refresh.js brings the list.
import { el } from '../shared/dom.js';
import { failureText, listen } from '../api/event.js';
import { createActions } from './actions.js';
import { createRefresh } from './refresh.js';
import { createToast } from './toast.js';
import { drawPage } from './view.js';

export { CLEAR_QUESTION } from './actions.js';
export { REFRESH_BUSY_MS, REFRESH_IDLE_MS } from './refresh.js';
export { TOAST_MS } from './toast.js';

export function startHistory(root) {
  const ctx = {
    entries: [],
    // The id of the entry being transcribed again, or null.
    retrying: null,
    // The ids of the entries shown as said rather than cleaned up.
    rawView: new Set(),
    // {id, text, ok}: the outcome of the last folder or export action, under its entry.
    note: null,
    // Why the last dictation could not be kept in History, or null.
    unsaved: null,
    toast: createToast(),
  };
  ctx.draw = () => drawPage(root, ctx);
  const { act, clearAll } = createActions(ctx);
  ctx.act = act;
  ctx.clearAll = clearAll;
  const { refresh, changed } = createRefresh(ctx);
  ctx.refresh = refresh;

  listen('ql-history', changed).catch((e) =>
    console.error(`[quillet] listen to ql-history: ${failureText(e)}`),
  );

  const started = refresh().catch((e) => {
    root.replaceChildren(el('p', { class: 'failure' }, failureText(e)));
  });
  return { started };
}
