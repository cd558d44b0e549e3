// The surface the widget's window has: the bare orb, the ring, the panel or the preview. The back
// end owns the window's size and place, so a change of surface is a question to it, one at a
// time; a shrink asked while another change (or a drag) is under way waits for its end.
import { invoke } from '../api/event.js';
import { isObject, logFailure } from './reply.js';

export function createSurfaces(ctx) {
  const { s } = ctx;
  let collapseDeferred = false;

  function afterTransition() {
    s.inFlight = false;
    s.outstanding = null;
    s.lastTransitionEnd = Date.now();
    ctx.ring.update();
    runDeferredCollapse();
    ctx.ring.reconcileDwell();
  }

  async function expand(target) {
    if (s.style !== 'circle' || s.surface === target || s.inFlight || s.drag) {
      return;
    }
    const generation = s.generation;
    s.inFlight = true;
    s.outstanding = target;
    try {
      const reply = await invoke('widget_expand', { surface: target });
      if (!isObject(reply) || reply.expanded !== true) {
        s.pointerOver = false;
      } else if (generation !== s.generation) {
        // A reset put the window back to the orb while this was out; undo what it just grew.
        await invoke('widget_collapse').catch((e) => logFailure('widget_collapse', e));
      } else {
        s.anchors = { right: reply.anchorRight === true, bottom: reply.anchorBottom === true };
        s.surface = target;
        if (target !== 'ring') {
          ctx.hiding.disarm();
        }
        if (target === 'preview') {
          // The preview lets the pointer through, so the page hears no more of it.
          s.pointerOver = false;
        }
        ctx.view.draw();
      }
    } catch (e) {
      logFailure('widget_expand', e);
      s.pointerOver = false;
    }
    afterTransition();
  }

  async function collapse() {
    if (s.surface === 'orb' && !s.inFlight) {
      collapseDeferred = false;
      return;
    }
    if (s.inFlight || s.drag) {
      collapseDeferred = true;
      return;
    }
    const generation = s.generation;
    s.inFlight = true;
    try {
      const reply = await invoke('widget_collapse');
      if (generation === s.generation) {
        s.surface = 'orb';
        if (isObject(reply) && typeof reply.cursorInside === 'boolean') {
          s.pointerOver = reply.cursorInside;
        }
        ctx.hiding.disarm();
        ctx.view.draw();
      }
    } catch (e) {
      logFailure('widget_collapse', e);
    }
    afterTransition();
  }

  function runDeferredCollapse() {
    if (collapseDeferred && !s.inFlight && !s.drag) {
      collapseDeferred = false;
      collapse();
    }
  }

  // Back to the orb without asking the back end: it has already put the window back.
  function localReset(clearPointer) {
    ctx.hiding.disarm();
    ctx.ring.cancelRingOut();
    s.generation += 1;
    s.surface = 'orb';
    if (clearPointer) {
      s.pointerOver = false;
    }
    ctx.view.draw();
    ctx.ring.update();
    ctx.ring.reconcileDwell();
  }

  return { expand, collapse, runDeferredCollapse, localReset };
}
