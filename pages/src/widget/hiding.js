// The ring's hide button: the first click arms it for a while, and only a second click within
// that time hides the widget, which the back end then does.
import { invoke } from '../api/event.js';
import { logFailure } from './reply.js';

export const HIDE_ARM_MS = 4000;

export function createHiding(ctx) {
  const { s } = ctx;
  let timer = null;

  function disarm() {
    s.hideArmed = false;
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  }

  function press() {
    if (!s.hideArmed) {
      s.hideArmed = true;
      if (timer !== null) {
        clearTimeout(timer);
      }
      timer = setTimeout(() => {
        timer = null;
        s.hideArmed = false;
        ctx.view.draw();
      }, HIDE_ARM_MS);
      ctx.view.draw();
      return;
    }
    ctx.surfaces.localReset(true);
    invoke('widget_hide').catch((e) => logFailure('widget_hide', e));
  }

  function stop() {
    clearTimeout(timer);
  }

  return { disarm, press, stop };
}
