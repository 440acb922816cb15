// The shell's API object, window.__SHELL__: commands, events and the native dialogs.
// Runs inside a function that first defines `transport`: send(text) hands one call message to the
// shell (it may return a promise that rejects when the message could not be handed over), and
// start(receive) arranges for every message from the shell to reach receive(message).
if (!window.__SHELL__) {
  // Ids carry a per-page prefix, so that a late answer for an earlier page is never taken for an
  // answer to this one.
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let next = 1;
  const pending = new Map();
  const handlers = new Map();

  const receive = (message) => {
    if (message.kind === 'reply') {
      const call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.kind === 'event') {
      for (const id of message.handlers) {
        const handler = handlers.get(id);
        if (!handler) continue;
        try {
          handler({ event: message.event, id, payload: message.payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = `${page}:${next++}`;
    pending.set(id, { resolve, reject });
    // The arguments travel as JSON text of their own, so that the backend reads them exactly as
    // written here; the id goes first, so that a call the shell cannot read is still answered.
    const fail = (error) => {
      if (pending.delete(id)) reject(String(error));
    };
    try {
      Promise.resolve(transport.send(JSON.stringify({ id, cmd, args: JSON.stringify(args) }))).catch(fail);
    } catch (error) {
      fail(error);
    }
  });

  const listen = async (event, handler) => {
    const id = `${page}:${next++}`;
    handlers.set(id, handler);
    try {
      await invoke('event:listen', { event, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => {
      handlers.delete(id);
      return invoke('event:unlisten', { event, handler: id });
    };
  };

  const emit = (event, payload) => invoke('event:emit', { event, payload });

  // The folder or file picker: resolves with the chosen path (paths when `multiple`), or null.
  const open = (options = {}) => invoke('dialog:open', {
    title: options.title, defaultPath: options.defaultPath,
    directory: Boolean(options.directory), multiple: Boolean(options.multiple),
  });

  // A question with an OK and a cancel button: resolves true when OK is picked.
  const ask = (message, options = {}) => {
    const o = typeof options === 'string' ? { title: options } : options;
    return invoke('dialog:message', {
      message: String(message), title: o.title, kind: o.kind,
      okLabel: o.okLabel, cancelLabel: o.cancelLabel, buttons: 'okCancel',
    });
  };

  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke, listen, emit,
      event: Object.freeze({ listen, emit }),
      dialog: Object.freeze({ open, ask }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
  transport.start(receive);
}
