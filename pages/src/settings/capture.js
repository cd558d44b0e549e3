// Capturing a shortcut from the keyboard: the next combination of at least one modifier and one
// key becomes the stored text ("<Control>space", "<Shift>a", "<Control><Alt>F5"). The capture
// listens ahead of everything else on the page and keeps the keys from typing or moving the
// focus while it runs.

const NAMED_KEYS = {
  Enter: 'Return',
  Tab: 'Tab',
  Backspace: 'BackSpace',
  Delete: 'Delete',
  Insert: 'Insert',
  Escape: 'Escape',
  Home: 'Home',
  End: 'End',
  PageUp: 'Page_Up',
  PageDown: 'Page_Down',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
};
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS', 'AltGraph']);

function keyText(key) {
  if (key === ' ' || key === 'Spacebar') {
    return 'space';
  }
  if (/^F\d{1,2}$/.test(key)) {
    return key;
  }
  if (Object.hasOwn(NAMED_KEYS, key)) {
    return NAMED_KEYS[key];
  }
  if ([...key].length === 1) {
    return key.toLowerCase();
  }
  return null;
}

// What one key press means to a capture: {cancel: true}, {text}, or null (wait for the next).
export function readKeyPress(event) {
  if (event.key === 'Escape') {
    return { cancel: true };
  }
  if (MODIFIER_KEYS.has(event.key)) {
    return null;
  }
  let modifiers = '';
  if (event.ctrlKey) modifiers += '<Control>';
  if (event.shiftKey) modifiers += '<Shift>';
  if (event.altKey) modifiers += '<Alt>';
  if (event.metaKey) modifiers += '<Super>';
  if (!modifiers) {
    return null;
  }
  const key = keyText(event.key);
  return key === null ? null : { text: modifiers + key };
}

// Starts a capture on `button`; `done(text)` gets the combination, or nothing when the capture
// ended without one. Answers false when another capture is running.
let running = false;

export function captureShortcut(button, done) {
  if (running) {
    return false;
  }
  running = true;
  button.textContent = 'Press keys…';
  const finish = (text) => {
    window.removeEventListener('keydown', onKey, true);
    window.removeEventListener('pointerdown', onPointer, true);
    window.removeEventListener('mousedown', onPointer, true);
    window.removeEventListener('blur', onBlur);
    running = false;
    button.textContent = 'Change';
    done(text);
  };
  function onKey(event) {
    event.preventDefault();
    event.stopPropagation();
    const read = readKeyPress(event);
    if (read?.cancel) {
      finish(null);
    } else if (read) {
      finish(read.text);
    }
  }
  function onPointer(event) {
    if (!button.contains(event.target)) {
      finish(null);
    }
  }
  function onBlur() {
    finish(null);
  }
  window.addEventListener('keydown', onKey, true);
  // A pointer press arrives as both; whichever comes first ends it, the other finds no listener.
  window.addEventListener('pointerdown', onPointer, true);
  window.addEventListener('mousedown', onPointer, true);
  window.addEventListener('blur', onBlur);
  return true;
}

export function captureRunning() {
  return running;
}
