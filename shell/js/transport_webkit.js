// Calls go out through the web view's script message handler; the shell answers by evaluating
// window.__SHELL_IPC__.receive(message) in the page.
const transport = {
  send: (text) => window.webkit.messageHandlers.shell.postMessage(text),
  start: (receive) => {
    Object.defineProperty(window, '__SHELL_IPC__', {
      value: Object.freeze({ receive }), writable: false, configurable: false, enumerable: false,
    });
  },
};
