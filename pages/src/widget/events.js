// What the back end tells the widget on its own: the dictation state, setup progress, changed
// settings and a reset of the window; and the settings asked for once at start.
import { invoke, listen } from '../api/event.js';
import { preview_settings } from '../api/preview.js';
import { isObject, logFailure } from './reply.js';

export function followBackEnd(ctx) {
  const { s } = ctx;

  function takeSettings(settings) {
    s.style = settings.widgetStyle === 'pill' ? 'pill' : 'circle';
    s.preview = preview_settings(settings);
    // A widget in a top corner has the pill at its window's top, so that it keeps its margin
    // from the screen's edge; a dragged one stays where its window's bottom is.
    const dragged = settings.widgetX != null && settings.widgetY != null;
    s.pillAtTop = !dragged && String(settings.widgetCorner).startsWith('top');
    s.pasteKeys = settings.pasteCombo === 'ctrl-shift-v' ? 'Ctrl+Shift+V' : 'Ctrl+V';
  }

  const subscribe = (event, handler) =>
    listen(event, handler).catch((e) => logFailure(`listen to ${event}`, e));
  subscribe('ql-state', (payload) => {
    if (isObject(payload) && typeof payload.phase === 'string') {
      ctx.phases.apply(payload);
    }
  });
  subscribe('ql-setup', (payload) => {
    s.setup = isObject(payload) ? payload : null;
    if (s.state.phase === 'idle') {
      ctx.view.draw();
    }
  });
  subscribe('ql-settings', (payload) => {
    takeSettings(isObject(payload) ? payload : {});
    ctx.surfaces.localReset(false);
  });
  subscribe('ql-widget-reset', () => ctx.surfaces.localReset(true));

  invoke('get_settings').then(
    (settings) => {
      if (isObject(settings)) {
        takeSettings(settings);
        ctx.view.draw();
      }
    },
    () => {},
  );
}
