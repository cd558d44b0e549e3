// A stand-in for window.__QUILLET__, the bridge the desktop injects into every page: commands are
// answered by `handlers` (a value, a promise, or a throw for a failure), events are emitted by
// the test.
export function installBridge({ label = 'widget', handlers = {} } = {}) {
  const listeners = new Map();
  const calls = [];
  const bridge = {
    label,
    invoke(command, args) {
      calls.push({ command, args });
      const handler = handlers[command];
      if (!handler) {
        return Promise.reject(`unknown command ${command}`);
      }
      try {
        return Promise.resolve(handler(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event, handler) {
      if (!listeners.has(event)) {
        listeners.set(event, []);
      }
      listeners.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
  window.__QUILLET__ = bridge;
  return {
    handlers,
    calls,
    // The arguments of every call of `command`, in order.
    sent: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    emit(event, payload) {
      for (const h of listeners.get(event) || []) {
        h(payload, event);
      }
    },
    listening: (event) => (listeners.get(event) || []).length,
  };
}

// A reply that the test settles later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
