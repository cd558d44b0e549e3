// The page side of the framework's bridge, run in every page before the page's own scripts.
// It speaks to the window's bridge object over the web channel and offers the pages
// window.__QUILLET__: invoke a command, listen to events, and the window's label and position.
// The web channel's own script is placed in front of this one, inside the same function scope,
// so that nothing of it leaks into the page.
'use strict';

const LABEL = __QUILLET_LABEL__;
let nextId = 1;
const pending = new Map();
const handlers = new Map();

const ready = new Promise((resolve) => {
  new QWebChannel(qt.webChannelTransport, (channel) => {
    const bridge = channel.objects.quillet;
    bridge.replied.connect((id, ok, payload) => {
      const call = pending.get(id);
      if (!call) {
        return;
      }
      pending.delete(id);
      const value = JSON.parse(payload);
      if (ok) {
        call.resolve(value);
      } else {
        call.reject(value);
      }
    });
    bridge.emitted.connect((event, payload) => {
      const listeners = handlers.get(event);
      if (!listeners) {
        return;
      }
      const value = JSON.parse(payload);
      for (const handler of [...listeners]) {
        try {
          handler(value, event);
        } catch (e) {
          console.error(e);
        }
      }
    });
    resolve(bridge);
  });
});

// Resolves with the command's reply; rejects with its failure text.
function invoke(command, args) {
  let text;
  try {
    text = JSON.stringify(args === undefined ? {} : args);
  } catch (e) {
    return Promise.reject(String(e));
  }
  return ready.then(
    (bridge) =>
      new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        bridge.invoke(id, String(command), text);
      }),
  );
}

// Resolves with a function that stops listening, once the back end delivers the event here.
function listen(event, handler) {
  const name = String(event);
  return invoke('event:listen', { event: name }).then(() => {
    let listeners = handlers.get(name);
    if (!listeners) {
      listeners = new Set();
      handlers.set(name, listeners);
    }
    const entry = (payload, e) => handler(payload, e);
    listeners.add(entry);
    return () => {
      listeners.delete(entry);
      if (listeners.size === 0 && handlers.get(name) === listeners) {
        handlers.delete(name);
        invoke('event:unlisten', { event: name }).catch(() => {});
      }
    };
  });
}

Object.defineProperty(window, '__QUILLET__', {
  value: Object.freeze({
    label: LABEL,
    invoke,
    listen,
    window: Object.freeze({
      innerPosition: () => invoke('window:inner_position', {}),
      setPosition: (x, y) => invoke('window:set_position', { x, y }),
    }),
  }),
  enumerable: false,
  configurable: false,
  writable: false,
});
