// The page against the real backend: the test host on the loopback transport, a store folder
// published with the test key, fake screens, and per-user folders in a throw-away folder.
// Screenshots go to E2E_ARTIFACTS_DIR (the build folder under CTest).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test, WAIT_MS } from './lib/hang-guard.mjs';
import { launchBrowser, openLauncherPage, watchCalls } from './lib/browser.mjs';
import { hostBinary, startHost } from './lib/host.mjs';

const ARTIFACTS = process.env.E2E_ARTIFACTS_DIR ?? join(tmpdir(), 'corbelwick-e2e-artifacts');
const PUBLISH = process.env.E2E_PUBLISH;

// Two screens: a 1080p main screen on the left and a 1440p one on the right.
const SCREENS = {
  monitors: [
    { device: 'D1', monitor: [0, 0, 1920, 1080], work: [0, 0, 1920, 1040] },
    { device: 'D2', monitor: [1920, 0, 4480, 1440], work: [1920, 0, 4480, 1400] },
  ],
  paths: [{ source: 'D2', target: 'Right' }],
  adapters: [
    { name: 'D1', flags: 5, monitors: [{ string: 'Left', flags: 3, id: 'MON\\A' }], modes: [[1920, 1080], [1280, 720]] },
    { name: 'D2', flags: 1, monitors: [{ string: 'x', flags: 3, id: 'MON\\B' }], modes: [[2560, 1440], [1920, 1080]] },
  ],
};

let work;
let browser;
let keysFile;
let screensFile;

// Publishes the files of `files` ({name: text}) as build `id` on `channel` into `store`; `more`
// goes to the publisher's command line (another key, for example).
function publish(store, id, channel, seq, files, more = []) {
  const source = mkdtempSync(join(work, 'source-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(source, name), text);
  const out = execFileSync(PUBLISH, ['--store', store, '--build-id', id, '--channel', channel,
    '--seq', String(seq), '--chunk-size', '4096', ...more, source], { encoding: 'utf8' });
  return Object.fromEntries(out.split('\n').filter(Boolean).map((l) => [l.split(' ')[0], l.split(' ').slice(1).join(' ')]));
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'corbelwick-e2e-launcher-'));
  // The host trusts exactly the publisher's test key.
  const probe = publish(join(work, 'probe-store'), 'probe', 'stable', 1, { a: 'a' });
  keysFile = join(work, 'keys.json');
  writeFileSync(keysFile, JSON.stringify({ keys: { [probe.keyId]: probe.publicKey } }));
  screensFile = join(work, 'screens.json');
  writeFileSync(screensFile, JSON.stringify(SCREENS));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

// A host on `store` and the page opened on it. A store's retry waits last milliseconds instead of
// seconds. `args` add to the host's command line; `home` holds its per-user folders (see startHost).
async function open(store, { args = [], home } = {}) {
  // No launcher update feed unless the test serves one: the compiled-in address is never asked.
  const feed = args.includes('--update-feed') ? [] : ['--update-feed', `${await closedStore()}latest.json`];
  const host = await startHost({
    args: ['--trusted-keys', keysFile, '--fake-displays', screensFile, '--short-store-waits', ...feed, ...args],
    env: { CORBELWICK_STORE: store },
    home,
  });
  const { page, console: messages } = await openLauncherPage(browser.context, host.url, { init: [watchCalls] });
  await page.setViewportSize({ width: 980, height: 740 });
  return {
    host, page, messages,
    close: async () => {
      await page.close();
      const ended = await host.stop();
      assert.equal(ended.code, 0, `the test host ended with ${ended.code ?? ended.signal}: ${ended.stderr}`);
    },
  };
}

// What a player reads on the card and which buttons answer.
const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => !$(id).hidden;
  const button = (id) => (shown(id) ? `${$(id).textContent}${$(id).disabled ? ' (disabled)' : ''}` : null);
  return {
    headline: $('headline').textContent,
    primary: button('primary'),
    secondary: button('secondary'),
    verify: $('verify').disabled ? 'disabled' : 'enabled',
    uninstall: $('uninstall').disabled ? 'disabled' : 'enabled',
    message: shown('message') ? `${$('message').classList.contains('error') ? 'red: ' : ''}${$('message').textContent}` : null,
  };
});

const waitHeadline = (page, text) => page.waitForFunction(
  (t) => document.getElementById('headline').textContent === t, text);

async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [width, height] of [[980, 740], [760, 560]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(ARTIFACTS, `launcher-${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 980, height: 740 });
}

// The store folder served over loopback HTTP. Chunk requests past the first `pass` are held
// until release(), so that a download is caught in the middle at no cost in real time.
async function serveStore(root, pass) {
  const held = [];
  let chunks = 0;
  let open = false;
  const server = createServer((req, res) => {
    const answer = () => {
      try {
        res.end(readFileSync(join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname))));
      } catch {
        res.statusCode = 404;
        res.end();
      }
    };
    if (req.url.includes('/chunks/') && (chunks += 1) > pass && !open) held.push(answer);
    else answer();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    held: () => held.length,
    chunks: () => chunks,
    release: () => { open = true; held.splice(0).forEach((f) => f()); },
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// The number of pieces the Download fact names.
const pieces = (page) => page.evaluate(() => {
  const m = /in ([\d,]+) pieces/.exec(document.getElementById('facts').textContent);
  return m ? Number(m[1].replace(/,/g, '')) : null;
});

// Until `done()` holds, looked at every 20 ms: the state itself is awaited, and WAIT_MS only ends
// a wait that would never end.
async function until(done) {
  const hung = Date.now() + WAIT_MS;
  while (!done()) {
    assert.ok(Date.now() < hung, `${done} still false after ${WAIT_MS} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits until the page has had the answer to every command it called, so that what it shows
// is drawn from all it has been told.
const settled = (page) => page.waitForFunction(
  () => window.__e2eCalls.length > 0 && window.__e2eCalls.every((c) => c.answered));

// The answers the page has had to `cmd`, in the order of its calls.
const answersTo = (page, cmd) => page.evaluate(
  (c) => window.__e2eCalls.filter((x) => x.cmd === c && x.answered), cmd);

// The store folder `root` over loopback HTTP, with faults on request: while a rule is set, the
// requests whose path it matches are held (hold) until release(), and answered with its status
// instead of the file (status).
async function faultyStore(root) {
  const held = [];
  const seen = [];
  let rule = null;
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    seen.push(path);
    const answer = () => {
      if (rule?.status && rule.match.test(path)) {
        res.statusCode = rule.status;
        res.end();
        return;
      }
      try {
        res.end(readFileSync(join(root, path)));
      } catch {
        res.statusCode = 404;
        res.end();
      }
    };
    if (rule?.hold && rule.match.test(path)) held.push(answer);
    else answer();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    seen: (match) => seen.filter((p) => match.test(p)).length,
    held: () => held.length,
    fault: (r) => { rule = r; },
    release: () => {
      if (rule) rule.hold = false;
      held.splice(0).forEach((f) => f());
    },
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

// An address on loopback where nothing listens.
async function closedStore() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return `http://127.0.0.1:${port}/`;
}

const STABLE = /^\/ue5\/channels\/stable\//;

describe('the page on the real backend', () => {
  test('the display row shows the fake screens and a change is kept by the backend', async () => {
    const store = join(work, 'store-display');
    mkdirSync(store, { recursive: true });
    const s = await open(store);
    try {
      await s.page.waitForFunction(() => !document.getElementById('displayRow').hidden);
      const row = () => s.page.evaluate(() => {
        const opts = (id) => [...document.getElementById(id).options].map((o) => o.textContent);
        const $ = (id) => document.getElementById(id);
        return {
          screens: opts('screen'), screen: $('screen').selectedOptions[0]?.textContent,
          mode: $('mode').value, sizes: opts('resolution'), size: $('resolution').value,
          warn: !$('modeWarn').hidden, hint: $('displayHint').textContent, screenDisabled: $('screen').disabled,
        };
      });
      const first = await row();
      assert.deepEqual(first.screens, ['Left (main)', 'Right']);
      assert.equal(first.screenDisabled, false);
      assert.equal(first.hint, "Applies at the next Play. The game's Graphics tab shares these.");

      await s.page.selectOption('#mode', 'fullscreen');
      await s.page.waitForFunction(() => !document.getElementById('modeWarn').hidden);
      const chosen = await row();
      assert.equal(chosen.mode, 'fullscreen');
      assert.equal(chosen.hint, 'Changed here: the game takes it when you press Play.');

      // What the backend holds, read anew, is what the row shows.
      const held = await s.page.evaluate(() => window.__SHELL__.invoke('display_status'));
      assert.equal(held.source, 'pending');
      assert.equal(held.current.mode, 'fullscreen');
      assert.deepEqual(chosen.size, `${held.current.size[0]}x${held.current.size[1]}`);

      // A screen unplugged: the row reads the screens again when the window takes the focus.
      writeFileSync(screensFile, JSON.stringify({ ...SCREENS, monitors: [SCREENS.monitors[0]], adapters: [SCREENS.adapters[0]] }));
      await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await s.page.waitForFunction(() => document.getElementById('screen').options.length === 1);
      assert.equal(await s.page.evaluate(() => document.getElementById('screen').disabled), true);
    } finally {
      writeFileSync(screensFile, JSON.stringify(SCREENS));
      await s.close();
    }
  });

  // Each failed check without a build installed: the error headline, "Try again" and the
  // backend's text in red.
  const FAILED_CHECKS = [
    {
      name: 'no channel file', headline: 'No build on this channel yet', shot: 'failed',
      // Neither channel has a build: the check names the Beta channel file it fell back to.
      store: () => mkdtempSync(join(work, 'store-empty-')),
      message: /^red: ue5\/channels\/beta\/win-x64\.json is not in the store$/,
    },
    {
      name: 'store out of reach', headline: 'Cannot reach the build store', shot: 'failed-unreachable',
      store: closedStore,
      message: /^red: download failed for ue5\/channels\/stable\/win-x64\.json: .*Couldn't connect/,
    },
    {
      name: 'channel file signed by an unknown key', headline: 'Cannot check for updates',
      store: () => {
        const store = mkdtempSync(join(work, 'store-foreign-'));
        publish(store, 'b1', 'stable', 1, { a: 'a' }, ['--key-seed', 'ab'.repeat(32)]);
        return store;
      },
      message: /^red: (?!download failed).*(?<! is not in the store)$/,
    },
    {
      name: 'install record damaged', headline: 'Install record damaged', uninstall: 'enabled',
      store: () => {
        const store = mkdtempSync(join(work, 'store-record-'));
        publish(store, 'b1', 'stable', 1, { a: 'a' });
        return store;
      },
      home: () => {
        const home = mkdtempSync(join(work, 'home-record-'));
        const state = join(home, 'data', 'Programs', 'corbelwick', '.corbelwick');
        mkdirSync(state, { recursive: true });
        writeFileSync(join(state, 'installed.json'), '{"schema": ');
        return home;
      },
      message: /^red: .*installed\.json/,
    },
  ];
  for (const c of FAILED_CHECKS) {
    test(`a failed check without a build installed: ${c.name}`, async () => {
      const s = await open(await c.store(), { home: c.home?.() });
      try {
        await s.page.waitForFunction(() => document.getElementById('primary').textContent === 'Try again');
        const v = await view(s.page);
        assert.equal(v.headline, c.headline);
        assert.equal(v.primary, 'Try again');
        assert.equal(v.verify, 'disabled');
        assert.equal(v.uninstall, c.uninstall ?? 'disabled');
        assert.match(v.message, c.message);
        if (c.shot) await shot(s.page, c.shot);
      } finally {
        await s.close();
      }
    });
  }

  test('"Try again" asks the store again and shows "Checking" until it answers', async () => {
    const store = await faultyStore(mkdtempSync(join(work, 'store-busy-')));
    store.fault({ match: STABLE, status: 503 });
    const s = await open(store.url);
    try {
      await waitHeadline(s.page, 'Cannot reach the build store');
      assert.match((await view(s.page)).message, /^red: download failed for .*HTTP 503/);
      // Every try of the first check was made: the channel file was asked for six times.
      assert.equal(store.seen(STABLE), 6);

      store.fault({ match: STABLE, status: 503, hold: true });
      await s.page.click('#primary');
      await until(() => store.held() === 1);
      assert.deepEqual(await view(s.page), {
        headline: 'Checking for updates', primary: 'Checking (disabled)', secondary: null,
        verify: 'disabled', uninstall: 'disabled', message: null,
      });
      store.release();
      await waitHeadline(s.page, 'Cannot reach the build store');
      assert.equal(store.seen(STABLE), 12);
      assert.equal((await view(s.page)).primary, 'Try again');
    } finally {
      await s.close();
      await store.close();
    }
  });

  test('an older check that ends after a newer one does not overwrite its answer', async () => {
    // Only a Beta build; the first (Stable) check is held and then fails.
    const root = mkdtempSync(join(work, 'store-late-'));
    publish(root, 'b2', 'beta', 1, { 'game.bin': 'beta' });
    const store = await faultyStore(root);
    store.fault({ match: STABLE, status: 503, hold: true });
    const s = await open(store.url);
    try {
      await until(() => store.held() === 1);
      await s.page.click('.seg button[data-channel="beta"]');
      await waitHeadline(s.page, 'Install corbelwick');
      store.release();
      await until(() => store.seen(STABLE) === 6);
      await settled(s.page);
      const checks = await answersTo(s.page, 'check_update');
      assert.deepEqual(checks.map((c) => c.ok), [false, true], 'the Stable check failed, the Beta check found b2');
      assert.deepEqual(await view(s.page), {
        headline: 'Install corbelwick', primary: 'Install', secondary: null,
        verify: 'disabled', uninstall: 'disabled', message: null,
      });
      assert.match(await s.page.evaluate(() => document.getElementById('facts').textContent), /b2/);
    } finally {
      await s.close();
      await store.close();
    }
  });

  test('a failed check with a build installed: "Checking" first, then "Ready to play" with the text in plain', async () => {
    const root = join(work, 'store-installed');
    publish(root, 'b1', 'stable', 1, { 'game.bin': 'x'.repeat(10_000) });
    const home = mkdtempSync(join(work, 'home-installed-'));
    const first = await open(root, { home });
    try {
      await waitHeadline(first.page, 'Install corbelwick');
      await first.page.click('#primary');
      await waitHeadline(first.page, 'Ready to play');
    } finally {
      await first.close();
    }

    const store = await faultyStore(root);
    store.fault({ match: STABLE, status: 503, hold: true });
    const s = await open(store.url, { home });
    try {
      await until(() => store.held() === 1);
      await s.page.waitForFunction(() => document.getElementById('filesHint').textContent !== 'Not installed.');
      assert.deepEqual(await view(s.page), {
        headline: 'Checking for updates', primary: 'Checking (disabled)', secondary: null,
        verify: 'enabled', uninstall: 'enabled', message: null,
      });
      store.release();
      await s.page.waitForFunction(() => !document.getElementById('message').hidden);
      const v = await view(s.page);
      assert.equal(v.headline, 'Ready to play');
      assert.equal(v.primary, 'Play');
      assert.match(v.message, /^download failed for ue5\/channels\/stable\/win-x64\.json: HTTP 503/);
    } finally {
      await s.close();
      await store.close();
    }
  });

  test('first start installs and shows "Ready to play"; uninstall asked both ways', async () => {
    const store = join(work, 'store-game');
    publish(store, 'b1', 'stable', 1, { 'game.bin': 'x'.repeat(300_000), 'readme.txt': 'hello' });
    const s = await open(store);
    try {
      await waitHeadline(s.page, 'Install corbelwick');
      assert.deepEqual(await view(s.page), {
        headline: 'Install corbelwick', primary: 'Install', secondary: null,
        verify: 'disabled', uninstall: 'disabled', message: null,
      });
      await shot(s.page, 'offer');
      await s.page.click('#primary');
      await waitHeadline(s.page, 'Ready to play');
      const ready = await view(s.page);
      assert.equal(ready.primary, 'Play');
      assert.equal(ready.verify, 'enabled');
      assert.equal(ready.uninstall, 'enabled');
      await shot(s.page, 'ready');

      // Uninstall answered "Keep", then "Uninstall": the ask dialog's call is answered here.
      const asked = [];
      let answer = false;
      await s.page.route('**/.shell/ipc', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.cmd !== 'dialog:message') return route.continue();
        asked.push(JSON.parse(body.args));
        return route.continue({ postData: JSON.stringify({ id: body.id, cmd: 'answer', args: JSON.stringify({ value: answer }) }) });
      });
      await s.page.click('#uninstall');
      await until(() => asked.length === 1);
      assert.equal(asked[0].message, 'Remove the game files from this computer? Saved settings, career and course packs are kept.');
      assert.equal((await view(s.page)).headline, 'Ready to play');
      answer = true;
      await s.page.click('#uninstall');
      await waitHeadline(s.page, 'Install corbelwick');
      assert.equal(asked.length, 2);
    } finally {
      await s.close();
    }
  });

  test('an install paused mid-download resumes from what is already here', async () => {
    const root = join(work, 'store-pause');
    publish(root, 'b1', 'stable', 1, { 'game.bin': randomBytes(150_000).toString('hex'), 'readme.txt': 'hi' });
    const store = await serveStore(root, 10);
    const s = await open(store.url);
    try {
      await waitHeadline(s.page, 'Install corbelwick');
      const before = await pieces(s.page);
      assert.ok(before > 10, `the build has ${before} pieces`);
      await s.page.click('#primary');
      await waitHeadline(s.page, 'Installing');
      await until(() => store.held() > 0);
      const busy = await view(s.page);
      assert.deepEqual(busy, {
        headline: 'Installing', primary: 'Pause', secondary: null,
        verify: 'disabled', uninstall: 'disabled', message: null,
      });
      assert.equal(await s.page.evaluate(() => document.querySelector('.seg button').disabled), true);
      await shot(s.page, 'busy');

      await s.page.click('#primary');
      await waitHeadline(s.page, 'Install corbelwick');
      const paused = await view(s.page);
      assert.equal(paused.primary, 'Install');
      assert.equal(paused.message, 'Paused. Resume continues from what is already downloaded');
      // The offer counts only what is still to fetch.
      await settled(s.page);
      assert.equal(await pieces(s.page), before - 10);

      store.release();
      const asked = store.chunks();
      await s.page.click('#primary');
      await waitHeadline(s.page, 'Ready to play');
      // The ten pieces that arrived before the pause are not fetched again.
      assert.equal(store.chunks() - asked, before - 10);
      assert.equal((await view(s.page)).message, 'Installed build b1');
    } finally {
      await s.close();
      await store.close();
    }
  });

  test('Verify finds a damaged file and Repair mends it; a failed check keeps the build playable', async () => {
    const root = join(work, 'store-repair');
    publish(root, 'b1', 'stable', 1, { 'game.bin': randomBytes(20_000).toString('hex'), 'readme.txt': 'hello' });
    const s = await open(root);
    try {
      await waitHeadline(s.page, 'Install corbelwick');
      await s.page.click('#primary');
      await waitHeadline(s.page, 'Ready to play');
      const { installDir } = await s.page.evaluate(() => window.__SHELL__.invoke('status'));
      writeFileSync(join(installDir, 'readme.txt'), 'hellO');

      // The check that follows the install answers first: a player's Verify comes long after it.
      await settled(s.page);
      await s.page.click('#verify');
      await s.page.waitForFunction(() => !document.getElementById('secondary').hidden);
      assert.deepEqual(await view(s.page), {
        headline: 'Ready to play', primary: 'Play', secondary: 'Repair', verify: 'enabled', uninstall: 'enabled',
        message: 'red: 1 file do not match: Repair downloads them again: readme.txt',
      });
      await s.page.click('#secondary');
      await s.page.waitForFunction(() => /^Repaired/.test(document.getElementById('message').textContent));
      const mended = await view(s.page);
      assert.equal(mended.headline, 'Ready to play');
      assert.equal(mended.secondary, null);
      assert.match(mended.message, /^Repaired 1 file$/);
      assert.equal(readFileSync(join(installDir, 'readme.txt'), 'utf8'), 'hello');

      // The store gone: the check after the next job fails, but the installed build stays ready
      // to play.
      renameSync(join(root, 'ue5'), join(root, 'gone'));
      // The check that followed the repair may still be running when the store goes, and fail
      // while the verify runs; so wait for the verify's end and the check after it.
      await s.page.click('#verify');
      await s.page.waitForFunction(() => !/Latest/.test(document.getElementById('facts').textContent)
        && document.getElementById('headline').textContent === 'Ready to play'
        && document.getElementById('message').textContent === 'Every file matches the installed build');
      assert.deepEqual(await view(s.page), {
        headline: 'Ready to play', primary: 'Play', secondary: null, verify: 'enabled', uninstall: 'enabled',
        message: 'Every file matches the installed build',
      });
    } finally {
      await s.close();
    }
  });

  test('with only a Beta build the launcher moves to Beta and says so; Stable can be picked back', async () => {
    const store = join(work, 'store-beta');
    publish(store, 'b2', 'beta', 1, { 'game.bin': 'beta' });
    const s = await open(store);
    const checked = () => s.page.evaluate(() => document.querySelector('.seg button[aria-checked="true"]')?.dataset.channel);
    try {
      await waitHeadline(s.page, 'Install corbelwick');
      assert.equal((await view(s.page)).message,
        'There is no Stable build yet, so the launcher moved to Beta. Pick Stable under Channel to wait for one.');
      assert.equal(await checked(), 'beta');
      assert.match(await s.page.evaluate(() => document.getElementById('facts').textContent), /b2/);

      await s.page.click('.seg button[data-channel="stable"]');
      await waitHeadline(s.page, 'No build on this channel yet');
      assert.equal(await checked(), 'stable');
      const v = await view(s.page);
      assert.equal(v.primary, 'Try again');
      assert.match(v.message, /^red: .* is not in the store$/);
    } finally {
      await s.close();
    }
  });
});

// A minisign key pair made now in `folder`, with no password, and signatures made with it.
function minisignKey(folder, name) {
  const pub = join(folder, `${name}.pub`);
  const secret = join(folder, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', secret], { stdio: 'ignore' });
  return {
    base64: readFileSync(pub).toString('base64'),
    // The text of the signature file of `file`, as minisign writes it by default (prehashed).
    sign: (file) => {
      execFileSync('minisign', ['-S', '-s', secret, '-m', file, '-x', `${file}.minisig`,
        '-t', 'corbelwick 0.3.0 linux-x86_64'], { stdio: 'ignore' });
      return readFileSync(`${file}.minisig`, 'utf8');
    },
  };
}

// A launcher update feed on loopback: latest.json and the package under /corbelwick. While
// holding, the package's requests wait for release().
async function serveFeed() {
  let feed = null;
  let pkg = Buffer.alloc(0);
  let holding = false;
  const held = [];
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/latest.json') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(feed));
    } else if (req.url === '/corbelwick') {
      const send = () => res.end(pkg);
      if (holding) held.push(send);
      else send();
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    feedUrl: `${url}/latest.json`,
    // Offers `version` with the package bytes `bytes` and the signature text `signature`.
    offer: (version, bytes, signature) => {
      pkg = bytes;
      feed = {
        version, notes: 'Faster start-up', pub_date: '2026-12-17T12:00:00Z',
        platforms: { 'linux-x86_64': { url: `${url}/corbelwick`, signature } },
      };
    },
    asked: (path) => asked.filter((p) => p === path).length,
    hold: () => { holding = true; },
    held: () => held.length,
    release: () => { holding = false; held.splice(0).forEach((f) => f()); },
    close: () => { server.closeAllConnections(); return new Promise((r) => server.close(r)); },
  };
}

describe('the launcher update chip', () => {
  let dir;
  let key;
  let feed;
  let store;
  before(async () => {
    dir = mkdtempSync(join(work, 'launcher-update-'));
    key = minisignKey(dir, 'update');
    feed = await serveFeed();
    store = join(dir, 'store');
    publish(store, 'b1', 'stable', 1, { 'game.bin': 'game' });
  });
  after(() => feed?.close());

  // The chip as a player sees it.
  const chip = (page) => page.evaluate(() => {
    const c = document.getElementById('launcherUpdate');
    return c.hidden ? null : `${c.textContent}${c.disabled ? ' (disabled)' : ''}`;
  });

  test('stays hidden when the feed offers the running version', async () => {
    // Not newer, so the package and its signature are never looked at.
    feed.offer('0.2.1', Buffer.from('same'), 'not read');
    const asked = feed.asked('/latest.json');
    const s = await open(store, { args: ['--update-feed', feed.feedUrl, '--update-public-key', key.base64] });
    try {
      await waitHeadline(s.page, 'Install corbelwick');
      await settled(s.page);
      const [check] = await answersTo(s.page, 'launcher_update_check');
      assert.deepEqual([check?.ok, check?.value], [true, null]);
      assert.equal(feed.asked('/latest.json'), asked + 1);
      assert.equal(await chip(s.page), null);
    } finally {
      await s.close();
    }
  });

  test('offered when newer: a package that does not prove changes nothing, a good one is installed and restarted into', async () => {
    // The file that the update replaces: a copy of the test host in a folder of the test's, so the
    // built program is never touched.
    const program = join(dir, 'corbelwick');
    copyFileSync(hostBinary(), program);
    chmodSync(program, 0o755);
    const old = readFileSync(program);
    // The new "launcher" notes how it was started and runs the test host again in its place.
    const marker = join(dir, 'restarted-with');
    const packageFile = join(dir, 'package');
    writeFileSync(packageFile, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nexec '${hostBinary()}' "$@"\n`);
    const good = readFileSync(packageFile);
    const signature = key.sign(packageFile);
    const stranger = minisignKey(dir, 'stranger');

    feed.offer('0.3.0', good, signature);
    const args = ['--update-feed', feed.feedUrl, '--update-public-key', key.base64, '--update-program', program];
    const s = await open(store, { args });
    try {
      await s.page.waitForFunction(() => !document.getElementById('launcherUpdate').hidden);
      assert.equal(await chip(s.page), 'Restart to update the launcher to 0.3.0');

      // Each refusal: the service's text in red, the chip enabled again with its text kept, the
      // old program in place and the launcher still answering.
      const refusals = [
        ['signed by another key', good, stranger.sign(packageFile), "^the update is signed with key [0-9A-F]{16}, not with the launcher's update key [0-9A-F]{16}$"],
        ['changed after signing', Buffer.concat([good, Buffer.from('# more\n')]), signature, '^the update package failed its signature check: '],
      ];
      for (const [name, bytes, sig, text] of refusals) {
        feed.offer('0.3.0', bytes, sig);
        await s.page.click('#launcherUpdate');
        await s.page.waitForFunction((t) => !document.getElementById('launcherUpdate').disabled
          && new RegExp(t).test(document.getElementById('message').textContent), text);
        assert.equal(await chip(s.page), 'Updating the launcher', name);
        assert.equal((await view(s.page)).message.startsWith('red: '), true, name);
        assert.deepEqual(readFileSync(program), old, name);
        assert.equal((await s.page.evaluate(() => window.__SHELL__.invoke('status'))).launcherVersion, '0.2.1');
      }

      feed.offer('0.3.0', good, signature);
      feed.hold();
      await s.page.click('#launcherUpdate');
      await until(() => feed.held() === 1);
      assert.equal(await chip(s.page), 'Updating the launcher (disabled)');
      feed.release();

      // The program restarts into the new file with its own arguments, and the page loads anew.
      const url = await s.host.readyAgain();
      assert.deepEqual(readFileSync(program), good);
      assert.equal(statSync(program).mode & 0o777, 0o755);
      assert.deepEqual(readFileSync(marker, 'utf8').trim().split('\n').slice(-args.length), args);
      const again = await openLauncherPage(browser.context, url);
      try {
        await waitHeadline(again.page, 'Install corbelwick');
        await again.page.waitForFunction(() => !document.getElementById('launcherUpdate').hidden);
      } finally {
        await again.page.close();
      }
    } finally {
      feed.release();
      await s.close();
    }
  });
});
