// Dragging the widget by the ring's move handle, the panel's head or the pill. The page moves
// its own window while the drag lasts (once a frame at most, in physical pixels) and has the
// back end keep the spot where it ends.
import { invoke } from '../api/event.js';
import { isObject, logFailure } from './reply.js';
import { SAVE_FAILED } from './texts.js';

export const SAVE_FAILED_HOLD_MS = 6000;
// A press that travels no further than this (|dx| + |dy|, page pixels) is a click, not a drag.
const DRAG_SLOP = 3;

export function createDrag(ctx) {
  const { s, win } = ctx;
  let suppressClick = false;

  function computeTarget(d) {
    if (!d.origin) {
      return;
    }
    d.target = {
      x: Math.round(d.origin.x + d.delta.x * d.scale),
      y: Math.round(d.origin.y + d.delta.y * d.scale),
    };
    if (d.frame === null) {
      d.frame = requestAnimationFrame(() => {
        d.frame = null;
        sendTarget(d);
      });
    }
  }

  function sendTarget(d) {
    const t = d.target;
    if (!t || (d.lastSent && d.lastSent.x === t.x && d.lastSent.y === t.y)) {
      return Promise.resolve();
    }
    d.lastSent = { x: t.x, y: t.y };
    return win.setPosition(t.x, t.y).catch((e) => logFailure('set the window position', e));
  }

  function pointerDown(e) {
    suppressClick = false;
    const target = e.target instanceof Element ? e.target : null;
    const btn = target && target.closest('button');
    const onMoveHandle = btn && btn.classList.contains('move');
    if (btn && !onMoveHandle) {
      return;
    }
    const handle = onMoveHandle || (target && target.closest('.panel-head, .pill'));
    if (!handle || e.button !== 0 || s.drag) {
      return;
    }
    const d = {
      pointerId: e.pointerId,
      start: { x: e.screenX, y: e.screenY },
      delta: { x: 0, y: 0 },
      scale: window.devicePixelRatio || 1,
      origin: null,
      target: null,
      lastSent: null,
      frame: null,
      moved: false,
    };
    s.drag = d;
    win.innerPosition().then(
      (p) => {
        if (s.drag === d && isObject(p)) {
          d.origin = { x: p.x, y: p.y };
          computeTarget(d);
        }
      },
      (err) => logFailure('read the window position', err),
    );
  }

  function pointerMove(e) {
    const d = s.drag;
    if (!d || e.pointerId !== d.pointerId) {
      return;
    }
    d.delta = { x: e.screenX - d.start.x, y: e.screenY - d.start.y };
    if (!d.moved && Math.abs(d.delta.x) + Math.abs(d.delta.y) > DRAG_SLOP) {
      d.moved = true;
      document.body.classList.add('dragging');
      try {
        document.body.setPointerCapture(d.pointerId);
      } catch {
        // Without the capture the drag still follows while the pointer stays over the page.
      }
    }
    computeTarget(d);
  }

  async function end(e) {
    const d = s.drag;
    if (!d || e.pointerId !== d.pointerId) {
      return;
    }
    s.drag = null;
    document.body.classList.remove('dragging');
    if (d.frame !== null) {
      cancelAnimationFrame(d.frame);
      d.frame = null;
    }
    try {
      document.body.releasePointerCapture(d.pointerId);
    } catch {
      // Not captured: nothing to release.
    }
    ctx.surfaces.runDeferredCollapse();
    ctx.ring.reconcileDwell();
    if (!d.moved) {
      return;
    }
    suppressClick = true;
    if (!d.target) {
      return;
    }
    await sendTarget(d);
    try {
      await invoke('save_widget_position', { x: d.target.x, y: d.target.y });
    } catch (err) {
      logFailure('save_widget_position', err);
      ctx.phases.applyForAWhile({ phase: 'error', message: SAVE_FAILED }, SAVE_FAILED_HOLD_MS);
    }
  }

  // A drag that moved ends in a click on whatever lies under the pointer; that click is not meant.
  function swallowClick(e) {
    if (suppressClick) {
      suppressClick = false;
      e.stopPropagation();
      e.preventDefault();
    }
  }

  return { pointerDown, pointerMove, end, swallowClick };
}
