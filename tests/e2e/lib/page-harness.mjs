// The launcher's page without the launcher: a small static server for ui/ that sends the page's
// security policy, and a stand-in for the shell's API object that answers commands from fixtures,
// records every call and lets a test send events. For tests of the page's own behaviour and for
// screenshots while (or where) the real backend is not wanted.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

export function uiDir() {
  const dir = process.env.LAUNCHER_UI_DIR;
  if (!dir) throw new Error('LAUNCHER_UI_DIR must name the page folder');
  return dir;
}

// Serves the page folder on 127.0.0.1 the way the shell does: unknown paths give the page, and
// HTML carries the policy (with this server's origin where the shell names its IPC origin).
export async function serveUi(root = uiDir()) {
  let policy = '';
  const server = createServer(async (req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    if (!path || normalize(path).startsWith('..') || normalize(path).includes(`..${sep}`)) path = 'index.html';
    let body;
    try {
      body = await readFile(join(root, path));
    } catch {
      path = 'index.html';
      body = await readFile(join(root, path));
    }
    const headers = { 'content-type': TYPES[extname(path)] ?? 'application/octet-stream', 'cache-control': 'no-store' };
    if (path.endsWith('.html')) headers['content-security-policy'] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  policy = "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    + `script-src 'self'; connect-src ipc: ${origin}`;
  return {
    origin, policy,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Runs in the page before its script (an init script, outside the page's policy). `answers` maps a
// command to {value}, {error} or {hold: true}; a held call waits for __fake.settle(command, ...).
// The dialogs are the commands "dialog:open" and "dialog:ask".
function installFakeShell(answers) {
  const fake = {
    answers, calls: [], handlers: new Map(), held: new Map(),
    set(command, answer) { this.answers[command] = answer; },
    emit(event, payload) {
      for (const handler of this.handlers.get(event) ?? []) handler({ event, id: 0, payload });
    },
    settle(command, answer) {
      const waiting = this.held.get(command)?.shift();
      if (!waiting) throw new Error(`no held call of ${command}`);
      if ('error' in answer) waiting.reject(answer.error);
      else waiting.resolve(answer.value ?? null);
    },
    count(command) { return this.calls.filter((c) => c.command === command).length; },
  };
  const answer = (command, args) => {
    fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
    const a = fake.answers[command];
    if (!a) return Promise.reject(`no fixture for ${command}`);
    if (a.hold) {
      return new Promise((resolve, reject) => {
        if (!fake.held.has(command)) fake.held.set(command, []);
        fake.held.get(command).push({ resolve, reject });
      });
    }
    if ('error' in a) return Promise.reject(a.error);
    return Promise.resolve(structuredClone(a.value ?? null));
  };
  const listen = async (event, handler) => {
    if (!fake.handlers.has(event)) fake.handlers.set(event, []);
    fake.handlers.get(event).push(handler);
    return () => {};
  };
  // The page's clock: it moves only when a test sets __fake.now.
  fake.now = 0;
  performance.now = () => fake.now;
  Object.defineProperty(window, '__fake', { value: fake });
  Object.defineProperty(window, '__SHELL__', {
    value: Object.freeze({
      invoke: answer,
      listen,
      dialog: Object.freeze({
        open: (options) => answer('dialog:open', options),
        ask: (message, options) => answer('dialog:ask', { message, ...options }),
      }),
    }),
  });
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
  });
}

// A page of the launcher at the given size, with the fake shell answering `answers`.
export async function openPage(context, origin, answers, { width = 980, height = 740 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.addInitScript(installFakeShell, answers);
  await page.goto(`${origin}/index.html`, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  return { page, errors };
}
