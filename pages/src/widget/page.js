// The floating widget. It draws the dictation state the back end sends and asks the back end for a
// larger window when it wants a surface (ring, panel, preview); the back end owns the window's
// size and place, the page only moves it while the user drags it.
//
// The modules share one state record (state.js) and reach each other through `ctx`, so each can
// be read on its own: view.js draws, ring.js and hiding.js run the ring and its timers,
// surfaces.js asks for the window's surfaces, drag.js moves the window, phases.js and events.js
// follow the back end.
import { startupCall } from '../api/event.js';
import { getCurrentWindow } from '../api/window.js';
import { createDrag } from './drag.js';
import { followBackEnd } from './events.js';
import { createHiding } from './hiding.js';
import { createPhases } from './phases.js';
import { RING_DWELL_MS, RING_OUT_MS, RING_REVEAL_MS, createRing } from './ring.js';
import { createState } from './state.js';
import { createSurfaces } from './surfaces.js';
import { createView } from './view.js';

export { ERROR_HOLD_MS, POLL_MS } from './phases.js';
export { HIDE_ARM_MS } from './hiding.js';
export { RING_DWELL_MS, RING_OUT_MS, RING_REVEAL_MS } from './ring.js';
export { SAVE_FAILED_HOLD_MS } from './drag.js';

export function startWidget(root) {
  const ctx = { s: createState(), win: getCurrentWindow() };
  ctx.view = createView(root, ctx);
  ctx.ring = createRing(ctx);
  ctx.hiding = createHiding(ctx);
  ctx.surfaces = createSurfaces(ctx);
  ctx.phases = createPhases(ctx);
  ctx.drag = createDrag(ctx);

  startupCall();
  const rootStyle = document.documentElement.style;
  rootStyle.setProperty('--ring-dwell', `${RING_DWELL_MS}ms`);
  rootStyle.setProperty('--ring-reveal', `${RING_REVEAL_MS}ms`);
  rootStyle.setProperty('--ring-out', `${RING_OUT_MS}ms`);

  // The page lives as long as its web view; `stop` lets a test drop one page before the next.
  const lifetime = new AbortController();
  const on = (target, type, handler, capture = false) =>
    target.addEventListener(type, handler, { capture, signal: lifetime.signal });
  on(document.documentElement, 'pointerenter', ctx.ring.pointerIn);
  on(document.documentElement, 'pointerleave', ctx.ring.pointerLeave);
  // When the pointer leaves the window itself, the web engine tells the page only with the
  // mouse's leave, not the pointer's; a second leave only starts the same ring-out again.
  on(document.documentElement, 'mouseleave', ctx.ring.pointerLeave);
  on(document, 'pointermove', (e) => {
    ctx.drag.pointerMove(e);
    ctx.ring.pointerMoved();
  });
  on(document, 'pointerdown', ctx.drag.pointerDown);
  on(document, 'pointerup', ctx.drag.end);
  on(document, 'pointercancel', ctx.drag.end);
  on(document.body, 'lostpointercapture', ctx.drag.end);
  on(window, 'click', ctx.drag.swallowClick, true);
  on(document, 'keydown', (e) => {
    if (e.key === 'Escape' && ctx.s.surface === 'panel') {
      ctx.ring.cancelRingOut();
      ctx.surfaces.collapse();
    }
  });

  ctx.view.draw();
  followBackEnd(ctx);

  return {
    stop() {
      lifetime.abort();
      ctx.view.stop();
      ctx.phases.stop();
      ctx.hiding.stop();
      ctx.ring.stop();
    },
  };
}
