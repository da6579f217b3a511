// Placed into every page of the application before the page's own scripts:
// the global __VELTORA__ with invoke(command, args) and listen(event, handler),
// also reachable as __VELTORA__.core.invoke and __VELTORA__.event.listen.
(function () {
  'use strict';
  const ownOrigins = /*@OWN_ORIGINS@*/;
  // A page of any other origin (a followed link, a frame) gets nothing.
  if (window !== window.top || !ownOrigins.includes(window.location.origin)) return;
  if (typeof qt === 'undefined' || !qt.webChannelTransport) return;

  /*@QWEBCHANNEL@*/

  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  const shell = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const bridge = channel.objects.shell;
      bridge.reply.connect((call, ok, text) => {
        const waiting = pending.get(call);
        if (!waiting) return;
        pending.delete(call);
        let value;
        try {
          value = JSON.parse(text);
        } catch {
          value = text;
        }
        if (ok) waiting.resolve(value);
        else waiting.reject(value);
      });
      bridge.event.connect((name, text) => {
        const handlers = listeners.get(name);
        if (!handlers) return;
        let payload = null;
        try {
          payload = JSON.parse(text);
        } catch {}
        for (const [id, handler] of [...handlers]) {
          try {
            handler({ event: name, id, payload });
          } catch (error) {
            console.error(error);
          }
        }
      });
      resolve(bridge);
    });
  });

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string') {
        reject('the command name must be a string');
        return;
      }
      let text;
      try {
        text = args === undefined ? '{}' : JSON.stringify(args);
      } catch (error) {
        reject(String(error));
        return;
      }
      if (text === undefined) text = '{}';
      shell.then((bridge) => {
        const call = nextCall++;
        pending.set(call, { resolve, reject });
        bridge.invoke(call, command, text);
      });
    });
  }

  function listen(name, handler) {
    if (typeof name !== 'string' || typeof handler !== 'function') {
      return Promise.reject('listen needs an event name and a function');
    }
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(id);
    };
    return shell.then(() => unlisten);
  }

  // Drag regions: a window without a title bar (the approval prompt) is
  // moved by pressing the primary button on an element marked
  // data-drag-region, or on anything inside one that is not a control.
  const controls = 'button, a[href], input, select, textarea, label, [contenteditable]';
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]') || event.target.closest(controls)) return;
    shell.then((bridge) => bridge.start_window_move());
  }, true);

  const api = Object.freeze({
    invoke,
    listen,
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, '__VELTORA__', { value: api, enumerable: false, configurable: false, writable: false });
})();
