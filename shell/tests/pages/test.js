// Drives the shell from inside the page and reports what it saw through the "report" command.
const api = window.__SHELL__;
const out = document.getElementById('out');
const results = { violations: [] };
document.addEventListener('securitypolicyviolation', (e) => results.violations.push(e.violatedDirective));

const COUNT = 200;
const ticks = [];
let allTicksArrived;
const allTicks = new Promise((resolve) => { allTicksArrived = resolve; });
const refused = (p) => p.then(() => 'resolved', (e) => String(e));

try {
  results.hasApi = typeof api.invoke === 'function' && typeof api.listen === 'function' &&
    typeof api.dialog.open === 'function' && typeof api.dialog.ask === 'function';
  results.inlineScriptRan = window.inlineScriptRan === true;
  await api.listen('tick', (e) => {
    ticks.push(e.payload.n);
    if (ticks.length === COUNT) allTicksArrived();
  });
  results.echo = await api.invoke('echo', { text: 'grüße ✓', n: 7 });
  results.later = await api.invoke('later', { value: 42 });
  results.failing = await refused(api.invoke('fail', { message: 'it went wrong' }));
  results.unknown = await refused(api.invoke('no_such_command'));
  results.disallowed = await refused(api.invoke('dialog:save', {}));
  results.unsupported = await refused(api.invoke('window:title', {}));
  results.outside = await refused(fetch('http://127.0.0.2:9/outside'));
  results.burst = await api.invoke('burst', { count: COUNT });
  await allTicks;
  results.ticks = { count: ticks.length, inOrder: ticks.every((n, i) => n === i) };
} catch (e) {
  results.error = String(e);
}
out.textContent = JSON.stringify(results, null, 1);
document.body.className = 'done';
await api.invoke('report', results);
