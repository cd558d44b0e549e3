// Keeping the list fresh: the back end is asked again soon while an entry is in progress and
// now and then otherwise, and at once when it says the history changed.
import { invoke } from '../api/event.js';
import { inProgress } from './entry.js';

export const REFRESH_BUSY_MS = 2000;
export const REFRESH_IDLE_MS = 10000;

export function createRefresh(ctx) {
  let timer = null;

  function schedule() {
    if (timer !== null) {
      clearTimeout(timer);
    }
    timer = setTimeout(
      () => {
        timer = null;
        // A retry saves the history several times on its way; its own end brings the list.
        if (ctx.retrying !== null) {
          schedule();
        } else {
          refresh().catch(() => {});
        }
      },
      ctx.entries.some(inProgress) ? REFRESH_BUSY_MS : REFRESH_IDLE_MS,
    );
  }

  // Draws the list the back end answers, or rejects with its failure and keeps what is on show.
  async function refresh() {
    let failure = null;
    // The last dictation's outcome says whether History could keep it; a status that cannot be
    // had says nothing either way.
    const [list, status] = await Promise.allSettled([invoke('get_history'), invoke('get_status')]);
    if (list.status === 'fulfilled') {
      const entries = list.value;
      ctx.entries = Array.isArray(entries) ? entries.filter((e) => e && typeof e === 'object') : [];
      const unsaved = status.status === 'fulfilled' ? status.value?.last?.historyError : null;
      ctx.unsaved = typeof unsaved === 'string' && unsaved !== '' ? unsaved : null;
      ctx.draw();
    } else {
      failure = list.reason;
    }
    schedule();
    if (failure !== null) {
      throw failure;
    }
  }

  function changed() {
    if (ctx.retrying === null) {
      refresh().catch(() => {});
    }
  }

  return { refresh, changed };
}
