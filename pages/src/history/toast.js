// The short line at the foot of the page that says how an action went, then fades.
import { el } from '../shared/dom.js';

export const TOAST_MS = 1600;

export function createToast() {
  // Kept across redraws so that a toast outlives the list it was shown over.
  const node = el('div', { class: 'toast', role: 'status' });
  let timer = null;

  function show(text) {
    node.textContent = text;
    node.classList.add('show');
    if (timer !== null) {
      clearTimeout(timer);
    }
    timer = setTimeout(() => {
      timer = null;
      node.classList.remove('show');
    }, TOAST_MS);
  }

  return { node, show };
}
