// The widget's state record, which every module of the page reads and draws from. A field has one
// module that writes it (named beside it); the timers stay inside the module that runs them.
import { preview_settings } from '../api/preview.js';

export function createState() {
  return {
    // What the back end last said (the events): the look, the preview rules, setup progress and
    // the dictation state, with the last finished dictation kept for the panel and the preview.
    style: 'circle',
    pillAtTop: false,
    setup: null,
    state: { phase: 'idle' },
    last: null,
    preview: preview_settings(null),
    // The keys a "copied" verdict tells the user to press, as the settings paste with (events).
    pasteKeys: 'Ctrl+V',
    // The surface the window has now and the corner it grows from (surfaces).
    surface: 'orb',
    anchors: { right: true, bottom: true },
    // A grow or shrink the back end has not answered yet, the surface it asked for, and when the
    // last one ended; a reset bumps the generation so that a late answer is known as stale
    // (surfaces).
    inFlight: false,
    outstanding: null,
    generation: 0,
    lastTransitionEnd: 0,
    // Whether the pointer is over the page, as far as the page can tell (the ring; surfaces when
    // the back end knows better).
    pointerOver: false,
    // The ring's controls are revealed (the ring).
    ringOpenApplied: false,
    // The hide button waits for its second click (hiding).
    hideArmed: false,
    // The drag under way, or null (dragging).
    drag: null,
  };
}
