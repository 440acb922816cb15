// The page against the real backend: the test host on the loopback transport, a store folder
// published with the test key, fake screens, and per-user folders in a throw-away folder.
// Screenshots go to E2E_ARTIFACTS_DIR (the build folder under CTest).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openLauncherPage } from './lib/browser.mjs';
import { startHost } from './lib/host.mjs';

const TEST_MS = 120_000;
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

// Publishes the files of `files` ({name: text}) as build `id` on `channel` into `store`.
function publish(store, id, channel, seq, files) {
  const source = mkdtempSync(join(work, 'source-'));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(source, name), text);
  const out = execFileSync(PUBLISH, ['--store', store, '--build-id', id, '--channel', channel,
    '--seq', String(seq), '--chunk-size', '4096', source], { encoding: 'utf8' });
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
}, { timeout: TEST_MS });
after(async () => {
  await browser?.close();
  if (work) rmSync(work, { recursive: true, force: true });
}, { timeout: TEST_MS });

// A host on `store` and the page opened on it.
async function open(store) {
  const host = await startHost({
    args: ['--trusted-keys', keysFile, '--fake-displays', screensFile],
    env: { CORBELWICK_STORE: store },
  });
  const { page, console: messages } = await openLauncherPage(browser.context, host.url);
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

async function until(done) {
  for (let i = 0; i < 300 && !done(); i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.ok(done());
}

describe('the page on the real backend', { timeout: TEST_MS }, () => {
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

  test('a failed check without a build installed', async () => {
    // An empty store folder: no channel file in it.
    const store = join(work, 'store-empty');
    mkdirSync(store, { recursive: true });
    const s = await open(store);
    try {
      await s.page.waitForFunction(() => document.getElementById('primary').textContent === 'Try again');
      const v = await view(s.page);
      assert.equal(v.headline, 'No build on this channel yet');
      assert.equal(v.primary, 'Try again');
      assert.equal(v.verify, 'disabled');
      assert.equal(v.uninstall, 'disabled');
      assert.match(v.message, /^red: /);
      await shot(s.page, 'failed');
    } finally {
      await s.close();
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
      await s.page.click('#verify');
      await s.page.waitForFunction(() => !/Latest/.test(document.getElementById('facts').textContent));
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
