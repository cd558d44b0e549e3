// The window that shows this page: its label, its inner position and moving it. Positions are
// physical screen pixels.
import { invoke } from './event.js';

export function getCurrentWindow() {
  const b = window.__QUILLET__;
  return {
    label: b ? b.label : null,
    // Resolves with {x, y}: the top-left corner of the window's content area on the screen.
    innerPosition: () => invoke('window:inner_position'),
    // Moves the window's top-left corner; only windows granted it may.
    setPosition: (x, y) => invoke('window:set_position', { x, y }),
  };
}
