// Calls go out as POST requests, answers and events come back on one server-sent event stream.
// Calls wait until the stream is open, so that nothing sent back is missed.
const transport = (() => {
  const meta = document.querySelector('meta[name="shell-token"]');
  const token = meta ? meta.content : '';
  let opened;
  const ready = new Promise((resolve) => { opened = resolve; });
  return {
    send: async (text) => {
      await ready;
      const response = await fetch('/.shell/ipc', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Shell-Token': token },
        body: text,
      });
      if (!response.ok) throw new Error(`the shell refused the call (${response.status})`);
    },
    start: (receive) => {
      const stream = new EventSource(`/.shell/events?token=${encodeURIComponent(token)}`);
      stream.onopen = () => opened();
      stream.onmessage = (event) => receive(JSON.parse(event.data));
    },
  };
})();
