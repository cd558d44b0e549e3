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

// The text a failed command or call carries, whatever shape the failure arrived in.
export function failureText(e) {
  if (typeof e === 'string') {
    return e;
  }
  if (e && typeof e.message === 'string') {
    return e.message;
  }
  return String(e);
}

// Resolves with the command's JSON reply; rejects with the command's failure text.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(bridge().invoke(command, args));
  } catch (e) {
    return Promise.reject(failureText(e));
  }
}

// Calls `handler(payload, eventName)` for every event of that name, from any source. Resolves
// with a function that stops listening.
export function listen(event, handler) {
  try {
    return Promise.resolve(bridge().listen(event, handler));
  } catch (e) {
    return Promise.reject(failureText(e));
  }
}

// The widget and settings pages say hello once before anything else; the answer carries nothing
// they use, and a page without it works the same.
export function startupCall() {
  return invoke('dev_mcp_enabled').catch(() => false);
}
