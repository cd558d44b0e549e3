// Edits the user has made in the page's controls and not saved yet. A control's drawn value is
// its default (the value attribute, the checked attribute, the selected option, a text box's
// text), so an edit is a control whose value differs from its default. The page carries these
// edits across a redraw of the whole page (a background setup that ends, a model switch) and
// leaves them alone when an immediate save changes only its own keys; Save makes them the new
// defaults.

// The controls that act the moment they change: nothing of theirs is left unsaved.
const ACTS_AT_ONCE = new Set(['autostart']);

function fields(controls) {
  return Object.values(controls || {}).filter(
    (c) => c && ['INPUT', 'SELECT', 'TEXTAREA'].includes(c.tagName) && !ACTS_AT_ONCE.has(c.id),
  );
}

// The value a list was drawn with: its default option, else its first (which a list without a
// default shows).
function drawnChoice(list) {
  const options = [...list.options];
  return (options.find((o) => o.defaultSelected) ?? options[0])?.value;
}

function edited(control) {
  if (control.tagName === 'SELECT') {
    return control.value !== drawnChoice(control);
  }
  if (control.type === 'checkbox') {
    return control.checked !== control.defaultChecked;
  }
  return control.value !== control.defaultValue;
}

// The edited controls' values by id.
export function unsavedEdits(controls) {
  const edits = {};
  for (const c of fields(controls)) {
    if (edited(c)) {
      edits[c.id] = c.type === 'checkbox' ? c.checked : c.value;
    }
  }
  return edits;
}

// Puts `edits` (from unsavedEdits) into the freshly drawn controls of the same ids; a list keeps
// its drawn choice when the edited value is no longer among its options.
export function restoreEdits(controls, edits) {
  for (const c of fields(controls)) {
    if (!(c.id in edits)) {
      continue;
    }
    const value = edits[c.id];
    if (c.type === 'checkbox') {
      c.checked = Boolean(value);
    } else if (c.tagName !== 'SELECT' || [...c.options].some((o) => o.value === value)) {
      c.value = value;
    }
  }
}

// After a save: what the controls show now is what is saved.
export function markSaved(controls) {
  for (const c of fields(controls)) {
    if (c.tagName === 'SELECT') {
      for (const o of c.options) {
        o.defaultSelected = o.selected;
      }
    } else if (c.type === 'checkbox') {
      c.defaultChecked = c.checked;
    } else {
      c.defaultValue = c.value;
    }
  }
}
