// The dictation state on show: applying what the back end reports, holding a finished or failed
// dictation for a while before the widget returns to idle by itself, and the catch-up poll that
// repairs a lost event while a transcription runs.
import { invoke } from '../api/event.js';
import { preview_hold_ms } from '../api/preview.js';
import { isObject } from './reply.js';

export const POLL_MS = 2500;
export const ERROR_HOLD_MS = 8000;

export function createPhases(ctx) {
  const { s } = ctx;
  let busySince = 0;
  let pollTimer = null;

  function apply(next) {
    if (next.phase === 'busy' && s.state.phase !== 'busy') {
      busySince = Date.now();
    }
    s.state = next;
    if (next.phase === 'done') {
      s.last = { text: next.text, delivered: next.delivered, historyError: next.historyError };
    }
    ctx.view.draw();
    updatePoll();
    if (s.style !== 'circle') {
      return;
    }
    if (next.phase === 'done') {
      if (s.preview.enabled && s.surface !== 'panel') {
        ctx.ring.cancelRingOut();
        ctx.surfaces.expand('preview');
      }
    } else if (s.surface === 'preview' || s.outstanding === 'preview') {
      ctx.surfaces.collapse();
    }
  }

  // Applies `payload` and, after `ms`, idle, unless something newer came in meanwhile.
  function applyForAWhile(payload, ms) {
    apply(payload);
    setTimeout(() => {
      if (s.state === payload) {
        apply({ phase: 'idle' });
      }
    }, ms);
  }

  // The poll runs only while a transcription runs: that is the one phase whose end the page must
  // not miss, and an idle widget should cost nothing.
  function updatePoll() {
    if (s.state.phase === 'busy') {
      if (pollTimer === null) {
        pollTimer = setInterval(pollStatus, POLL_MS);
      }
    } else if (pollTimer !== null) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  }

  async function pollStatus() {
    const asked = s.state;
    if (asked.phase !== 'busy') {
      return;
    }
    let status;
    try {
      status = await invoke('get_status');
    } catch {
      return;
    }
    // An event that arrived while the question was out is newer than the answer.
    if (s.state !== asked || !isObject(status) || status.phase === 'busy') {
      return;
    }
    let next;
    const last = status.last;
    if (status.phase === 'recording') {
      next = { phase: 'recording' };
      if (status.startedMs !== null && status.startedMs !== undefined) {
        next.startedMs = status.startedMs;
      }
    } else if (
      isObject(last) &&
      (last.phase === 'done' || last.phase === 'error') &&
      (typeof last.atMs === 'number' ? last.atMs : 0) >= busySince
    ) {
      next = last;
    } else {
      next = { phase: 'idle' };
    }
    if (next.phase === 'done') {
      applyForAWhile(next, preview_hold_ms(s.preview));
    } else if (next.phase === 'error') {
      applyForAWhile(next, ERROR_HOLD_MS);
    } else {
      apply(next);
    }
  }

  function stop() {
    clearInterval(pollTimer);
  }

  return { apply, applyForAWhile, stop };
}
