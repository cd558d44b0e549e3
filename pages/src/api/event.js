// The desktop framework's page-side interface: commands by name with an object of named
// arguments, and back-end events by name. The framework injects `window.__QUILLET__` into every
// page it serves before any script runs; this module is the one place the pages reach it.

function bridge() {
  const b = window.__QUILLET__;
  if (!b) {
    throw new Error('the desktop bridge is not available in this page');
  }
  return b;
}

// Resolves with the command's JSON reply; rejects with the command's failure text.
export function invoke(command, args = {}) {
  try {
    return bridge().invoke(command, args);
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}

// Calls `handler(payload, eventName)` for every event of that name, from any source. Resolves
// with a function that stops listening.
export function listen(event, handler) {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}
