// The page's own confirmation: a question over the page with a destructive button and Cancel.
// The web view's built-in dialog would be titled with the page's internal address.
import { el } from '../shared/dom.js';

// Resolves true when the user presses `yes`, false on Cancel, Escape or a click beside the box.
export function askToConfirm(question, yes) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    let overlay = null;
    const close = (answer) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      previous?.focus?.({ preventScroll: true });
      resolve(answer);
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close(false);
      }
    };
    const cancel = el('button', { type: 'button', class: 'secondary', onclick: () => close(false) }, 'Cancel');
    const confirm = el('button', { type: 'button', class: 'danger', onclick: () => close(true) }, yes);
    overlay = el(
      'div',
      {
        class: 'confirm-overlay',
        onclick: (event) => {
          if (event.target === overlay) close(false);
        },
      },
      el(
        'div',
        { class: 'confirm-box', role: 'alertdialog', 'aria-modal': 'true', 'aria-label': question },
        el('p', {}, question),
        el('div', { class: 'confirm-buttons' }, cancel, confirm),
      ),
    );
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(overlay);
    // The safe answer has the focus: Enter alone deletes nothing.
    cancel.focus();
  });
}
