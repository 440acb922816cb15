// The page's security policy: which responses carry it, that every unknown path yields the page,
// and what Chromium then refuses to the page (inline script and style, other origins).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, relative, sep } from 'node:path';
import { after, before, describe, test, WAIT_MS } from './lib/hang-guard.mjs';
import { launchBrowser, openLauncherPage } from './lib/browser.mjs';
import { startHost } from './lib/host.mjs';
import { request } from './lib/http.mjs';

const POLICY_BEFORE_IPC = "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
  + "script-src 'self'; connect-src ipc: ";

let host;
let policy;
let pageHtml;
// A server on another port of this machine that records every request made to it: nothing the
// page is refused may reach it. (Chromium may still open a connection ahead of a frame's
// navigation; only requests count.)
let decoy;
const decoyRequests = [];

before(async () => {
  host = await startHost();
  policy = POLICY_BEFORE_IPC + host.origin;
  pageHtml = (await request(host.port, { path: `/?token=${host.token}` })).text;
  decoy = createServer((req, res) => res.end('decoy'));
  decoy.on('request', (req) => decoyRequests.push(`${req.method} ${req.url}`));
  decoy.on('upgrade', (req, socket) => {
    decoyRequests.push(`upgrade ${req.url}`);
    socket.destroy();
  });
  await new Promise((resolve) => decoy.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  decoy?.closeAllConnections();
  await new Promise((resolve) => (decoy ? decoy.close(resolve) : resolve()));
  const ended = await host?.stop();
  if (ended) assert.equal(ended.code, 0, `the test host did not end cleanly: ${JSON.stringify(ended)}`);
});

function uiFiles() {
  const root = process.env.LAUNCHER_UI_DIR;
  if (!root) throw new Error('LAUNCHER_UI_DIR must name the page folder');
  return readdirSync(root, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => {
      const full = join(e.parentPath ?? e.path, e.name);
      return { path: `/${relative(root, full).split(sep).join('/')}`, bytes: readFileSync(full) };
    });
}

// The page as served, less what the shell puts at the start of its head.
const withoutInjection = (html) => html.replace(
  /<meta name="shell-token" content="[0-9a-f]+"><script src="\/\.shell\/api\.js"><\/script>/, '');

describe('served files', () => {
  test('every page file is served whole; only HTML carries the policy', async () => {
    const files = uiFiles();
    assert.ok(files.some((f) => f.path === '/index.html'), 'the page folder has no index.html');
    for (const file of files) {
      const html = file.path.endsWith('.html');
      const res = await request(host.port, { path: html ? `${file.path}?token=${host.token}` : file.path });
      assert.equal(res.status, 200, file.path);
      if (html) {
        assert.equal(res.headers['content-security-policy'], policy, file.path);
        assert.match(res.headers['content-type'], /^text\/html/, file.path);
        assert.equal(withoutInjection(res.text), file.bytes.toString('utf8'), file.path);
      } else {
        assert.equal(res.headers['content-security-policy'], undefined, `${file.path} carries the policy`);
        assert.ok(res.body.equals(file.bytes), `${file.path} differs from the page folder's file`);
      }
      if (file.path.endsWith('.css')) assert.match(res.headers['content-type'], /^text\/css/, file.path);
    }
  });

  test('any path that names no page file yields the page, with its policy', async () => {
    const paths = [
      '/', '/index', '/index.html/', '/no/such/file', '/assets', '/assets/', '/assets/missing.png',
      '/style.css.map', '/.shell', '/.shell/', '/.shell/unknown', '/../../etc/passwd',
      '/%2e%2e/%2e%2e/etc/passwd', '/assets/..%2f..%2fetc%2fpasswd', '/%ff%fe%00', '/a%20b/%E4%B8%96',
      `/${'x'.repeat(4000)}`,
    ];
    for (const path of paths) {
      const res = await request(host.port, { path: `${path}?token=${host.token}` });
      assert.equal(res.status, 200, path);
      assert.equal(res.headers['content-security-policy'], policy, path);
      assert.match(res.headers['content-type'], /^text\/html/, path);
      assert.equal(res.text, pageHtml, path);
    }
  });
});

describe('in Chromium', () => {
  let browser;
  let page;

  before(async () => {
    browser = await launchBrowser();
    ({ page } = await openLauncherPage(browser.context, host.url));
  });
  after(async () => { await browser?.close(); });

  // Each action runs in the page and reports what it achieved.
  const act = (kind, target) => page.evaluate(async ([k, t]) => {
    const settle = (el, events = ['load', 'error']) => new Promise((resolve) => {
      for (const e of events) el.addEventListener(e, () => resolve(e), { once: true });
    });
    const probe = document.createElement('div');
    document.body.append(probe);
    try {
      switch (k) {
        case 'inline script': {
          const s = document.createElement('script');
          s.textContent = 'window.__ran = "inline script"';
          document.head.append(s);
          return window.__ran ?? 'refused';
        }
        case 'inline handler': {
          probe.setAttribute('onclick', 'window.__ran = "inline handler"');
          probe.click();
          return window.__ran ?? 'refused';
        }
        // Code evaluated by the test driver may eval; a timer's callback runs as the page's own.
        case 'eval':
          return new Promise((resolve) => setTimeout(() => {
            try { resolve(eval('"eval ran"')); } catch (e) { resolve(e.name); }
          }));
        case 'new Function':
          return new Promise((resolve) => setTimeout(() => {
            try { resolve(new Function('return "function ran"')()); } catch (e) { resolve(e.name); }
          }));
        case 'inline style attribute':
          probe.setAttribute('style', 'color: rgb(1, 2, 3)');
          return getComputedStyle(probe).color === 'rgb(1, 2, 3)' ? 'applied' : 'refused';
        case 'style element': {
          const s = document.createElement('style');
          s.textContent = '#e2e-probe { color: rgb(4, 5, 6) }';
          probe.id = 'e2e-probe';
          document.head.append(s);
          return getComputedStyle(probe).color === 'rgb(4, 5, 6)' ? 'applied' : 'refused';
        }
        case 'fetch':
          try { return `status ${(await fetch(t)).status}`; } catch (e) { return e.name; }
        case 'xhr':
          return new Promise((resolve) => {
            const x = new XMLHttpRequest();
            x.onload = () => resolve(`status ${x.status}`);
            x.onerror = () => resolve('error');
            try { x.open('GET', t); x.send(); } catch (e) { resolve(e.name); }
          });
        case 'websocket':
          try {
            const ws = new WebSocket(t);
            return await new Promise((resolve) => {
              ws.onopen = () => { ws.close(); resolve('open'); };
              ws.onerror = () => resolve('error');
            });
          } catch (e) { return e.name; }
        case 'event source': {
          const es = new EventSource(t);
          const got = await settle(es, ['open', 'error']);
          es.close();
          return got;
        }
        case 'beacon':
          return navigator.sendBeacon(t, 'x') ? 'queued' : 'refused';
        case 'image': {
          const img = new Image();
          const got = settle(img);
          img.src = t;
          return got;
        }
        case 'script': {
          const s = document.createElement('script');
          s.src = t;
          const got = settle(s);
          document.head.append(s);
          return got;
        }
        case 'style sheet': {
          const l = document.createElement('link');
          l.rel = 'stylesheet';
          l.href = t;
          const got = settle(l);
          document.head.append(l);
          return got;
        }
        case 'font':
          try { await new FontFace('e2e', `url(${t})`).load(); return 'loaded'; } catch (e) { return e.name; }
        case 'frame': {
          const f = document.createElement('iframe');
          f.src = t;
          document.body.append(f);
          return 'added';
        }
        default:
          throw new Error(`unknown action ${k}`);
      }
    } finally {
      probe.remove();
    }
  }, [kind, target]);

  const violations = () => page.evaluate(() => window.__e2e.violations);

  test('the page\'s own origin, data images and the command channel are allowed', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    const allowed = [
      ['fetch', '/.shell/api.js', 'status 200'],
      ['fetch', `${host.origin}/no/such/file`, 'status 403'],  // the page again, refused without its token
      ['xhr', '/.shell/api.js', 'status 200'],
      ['script', '/.shell/api.js', 'load'],
      ['image', png, 'load'],
    ];
    for (const [kind, target, expected] of allowed) {
      assert.equal(await act(kind, target), expected, `${kind} ${target}`);
    }
    assert.equal(await page.evaluate(() => window.__SHELL__.invoke('echo', { ok: 1 })).then((v) => v.ok), 1);
    assert.deepEqual(await violations(), []);
  });

  test('inline script and style, eval and every other origin are refused', async () => {
    const decoyUrl = `http://127.0.0.1:${decoy.address().port}/`;
    const sameHostOtherName = `http://localhost:${host.port}/.shell/api.js`;
    const refused = [
      ['inline script', null, 'refused', 'script-src-elem'],
      ['inline handler', null, 'refused', 'script-src-attr'],
      ['eval', null, 'EvalError', 'script-src'],
      ['new Function', null, 'EvalError', 'script-src'],
      ['inline style attribute', null, 'refused', 'style-src-attr'],
      ['style element', null, 'refused', 'style-src-elem'],
      ['fetch', decoyUrl, 'TypeError', 'connect-src'],
      ['fetch', sameHostOtherName, 'TypeError', 'connect-src'],
      ['fetch', `http://127.0.0.2:${host.port}/`, 'TypeError', 'connect-src'],
      ['xhr', decoyUrl, 'error', 'connect-src'],
      ['websocket', `ws://127.0.0.1:${decoy.address().port}/`, 'error', 'connect-src'],
      ['event source', decoyUrl, 'error', 'connect-src'],
      ['beacon', decoyUrl, null, 'connect-src'],
      ['image', decoyUrl, 'error', 'img-src'],
      ['script', decoyUrl, 'error', 'script-src-elem'],
      ['style sheet', decoyUrl, 'error', 'style-src-elem'],
      ['font', decoyUrl, 'NetworkError', 'font-src'],
      ['frame', decoyUrl, 'added', 'frame-src'],
    ];
    for (const [kind, target, expected, directive] of refused) {
      const what = `${kind} ${target ?? ''}`;
      const before = (await violations()).length;
      const outcome = await act(kind, target);
      if (expected !== null) assert.equal(outcome, expected, what);
      await page.waitForFunction(([n, d]) => window.__e2e.violations.slice(n).some((v) => v.directive === d),
        [before, directive], { timeout: WAIT_MS }).catch(() => {});
      const seen = (await violations()).slice(before);
      assert.ok(seen.some((v) => v.directive === directive),
        `${what}: no ${directive} violation, saw ${JSON.stringify(seen)}`);
      for (const v of seen) assert.equal(v.policy, policy, what);
    }
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(decoyRequests, [], 'refused requests reached the other server');
  });
});
