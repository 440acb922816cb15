// The page's behaviour in Chromium with a stand-in shell that answers from fixtures: the hero
// card's states with their texts and buttons, progress, the job's end, the actions, the display
// row and the one-column layout. Screenshots of four states at the window's opening and smallest
// sizes go to E2E_ARTIFACTS_DIR (the build folder under CTest).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from './lib/hang-guard.mjs';
import { launchBrowser } from './lib/browser.mjs';
import * as fx from './lib/fixtures.mjs';
import { openPage, serveUi } from './lib/page-harness.mjs';

const ARTIFACTS = process.env.E2E_ARTIFACTS_DIR ?? join(tmpdir(), 'corbelwick-e2e-artifacts');

let server;
let browser;
before(async () => {
  server = await serveUi();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// What a player reads on the hero card and the buttons' states.
const view = (page) => page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => !$(id).hidden;
  return {
    kicker: $('kicker').textContent,
    headline: $('headline').textContent,
    primary: `${$('primary').textContent}${$('primary').disabled ? ' (disabled)' : ''}`,
    secondary: shown('secondary') ? $('secondary').textContent : null,
    message: shown('message') ? `${$('message').classList.contains('error') ? 'red: ' : ''}${$('message').textContent}` : null,
    progress: shown('progress') ? [$('phase').textContent, $('pct').textContent, $('numbers').textContent] : null,
    facts: [...$('facts').children].map((n) => n.textContent),
    rail: [...$('rail').children].map((i) => (i.classList.contains('done') ? 'done' : i.classList.contains('now') ? 'now' : '-')).join(' '),
  };
});

const waitHeadline = (page, text) => page.waitForFunction(
  (t) => document.getElementById('headline').textContent === t, text);
const calls = (page, command) => page.evaluate((c) => window.__fake.calls.filter((x) => x.command === c).map((x) => x.args), command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
// Lets the page finish all it does in reply to what came before. The stand-in shell answers each
// call with a settled promise, so the page's reply runs as microtasks, and every one of them runs
// before a task queued after them: this waits for an order, not for a length of time.
const settled = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

async function shot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  for (const [width, height] of [[980, 740], [760, 560]]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(ARTIFACTS, `page-${name}-${width}x${height}.png`) });
  }
}

async function clean(page, errors) {
  assert.deepEqual(await page.evaluate(() => window.__violations), [], 'the page broke its security policy');
  assert.deepEqual(errors, []);
  await page.close();
}

describe('hero card states', () => {
  test('ready: a current build, the settings filled in, the launcher update offered', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      launcher_update_check: { value: { version: '0.3.0', notes: null } },
    }));
    await waitHeadline(page, 'Ready to play');
    await page.waitForSelector('#launcherUpdate:not([hidden])');
    assert.deepEqual(await view(page), {
      kicker: 'Stable', headline: 'Ready to play', primary: 'Play', secondary: null, message: null, progress: null,
      facts: ['Installed', '2026.12.01-b41 · Stable', 'Latest', '2026.12.01-b41 · published 1 Dec 2026'],
      rail: 'done done done done done',
    });
    const settings = await page.evaluate(() => ({
      version: document.getElementById('launcherVersion').textContent,
      chip: document.getElementById('launcherUpdate').textContent,
      dir: document.getElementById('dir').textContent,
      space: document.getElementById('space').textContent,
      files: document.getElementById('filesHint').textContent,
      saved: document.getElementById('saved').textContent,
      storeShown: !document.getElementById('storeRow').hidden,
      checked: [...document.querySelectorAll('.seg button')].map((b) => b.getAttribute('aria-checked')),
      changeDir: [document.getElementById('changeDir').disabled, document.getElementById('changeDir').title],
      verify: document.getElementById('verify').disabled,
      uninstall: document.getElementById('uninstall').disabled,
    }));
    assert.deepEqual(settings, {
      version: 'Launcher 0.2.1', chip: 'Restart to update the launcher to 0.3.0', dir: 'C:\\Games\\corbelwick',
      space: '412.45 GB free on this drive', files: '18,204 files, 41.87 GB, installed 1 Dec 2026.',
      saved: 'C:\\Users\\player\\AppData\\Local\\CorbelwickGame\\Saved', storeShown: false, checked: ['true', 'false'],
      changeDir: [true, 'Uninstall first to install somewhere else'], verify: false, uninstall: false,
    });
    // The start-up order: status, the display row, the check, then the launcher's own check.
    const order = await page.evaluate(() => window.__fake.calls.map((c) => c.command));
    assert.deepEqual(order.slice(0, 5), ['status', 'display_status', 'check_update', 'status', 'launcher_update_check']);
    await shot(page, 'ready');
    await clean(page, errors);
  });

  test('offer: what the update costs, the notes, Update and Play this build', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      check_update: { value: fx.newer },
      status: { value: fx.status({ storeIsDefault: false }) },
    }));
    await waitHeadline(page, 'Update available');
    const v = await view(page);
    assert.equal(v.primary, 'Update');
    assert.equal(v.secondary, 'Play this build');
    assert.deepEqual(v.facts, [
      'Installed', '2026.12.01-b41 · Stable', 'Latest', '2026.12.14-b42 · published 14 Dec 2026',
      'Download', '3.41 GB in 1,873 pieces', 'Reused', '38.46 GB already on this drive',
      'Space', '9.39 GB needed while updating · 412.45 GB free']);
    assert.equal(v.rail, '- - - - -');
    assert.equal(await page.locator('#notes').textContent(), fx.newer.notes);
    assert.equal(await page.locator('#store').textContent(), 'https://store.example/ue5');
    await shot(page, 'offer');
    await page.click('#secondary');
    await page.waitForFunction(() => window.__fake.count('launch_game') === 1);
    await clean(page, errors);
  });

  test('offer without room: Install disabled and the red space message', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ installed: null, freeBytes: 2_000_000_000 }) },
      check_update: { value: { ...fx.newer, installedBuild: null } },
    }));
    await waitHeadline(page, 'Install corbelwick');
    const v = await view(page);
    assert.equal(v.primary, 'Install (disabled)');
    assert.equal(v.secondary, null);
    assert.equal(v.message, 'red: Not enough free space: 9.39 GB needed, 2.00 GB free. Free some space or pick another folder.');
    await clean(page, errors);
  });

  test('failed: the error headline, Try again and a red message; with a build, Ready to play', async () => {
    const error = 'download failed for ue5/channels/stable/win-x64.json: could not connect';
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ installed: null }) },
      check_update: { error },
    }));
    await waitHeadline(page, 'Cannot reach the build store');
    const v = await view(page);
    assert.equal(v.primary, 'Try again');
    assert.equal(v.message, `red: ${error}`);
    assert.equal(v.rail, '- - - - -');
    await shot(page, 'failed');
    await page.evaluate(() => window.__fake.set('check_update', { error: "'ue5/channels/stable/win-x64.json' is not in the store" }));
    await page.click('#primary');
    await waitHeadline(page, 'No build on this channel yet');
    await clean(page, errors);

    const withBuild = await openPage(browser.context, server.origin, fx.answers({ check_update: { error } }));
    await waitHeadline(withBuild.page, 'Ready to play');
    const w = await view(withBuild.page);
    assert.equal(w.primary, 'Play');
    assert.equal(w.message, error);
    await clean(withBuild.page, withBuild.errors);
  });

  test('before the first status the page keeps its initial state, also when the window gains focus', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ status: { hold: true } }));
    await page.waitForFunction(() => window.__fake.count('status') === 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settled(page);
    const initial = () => page.evaluate(() => ({
      headline: document.getElementById('headline').textContent,
      primary: [document.getElementById('primary').textContent, document.getElementById('primary').disabled],
      displayRow: document.getElementById('displayRow').hidden,
      screens: document.getElementById('screen').options.length,
    }));
    assert.deepEqual(await initial(), { headline: 'Checking for updates', primary: ['Checking', true], displayRow: true, screens: 0 });
    await page.evaluate((s) => {
      window.__fake.set('status', { value: s });
      window.__fake.settle('status', { value: s });
    }, fx.status());
    await waitHeadline(page, 'Ready to play');
    await page.waitForSelector('#displayRow:not([hidden])');
    await clean(page, errors);
  });

  test('checking: until the first check answers the button waits', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ check_update: { hold: true } }));
    await page.waitForFunction(() => window.__fake.count('check_update') === 1);
    await settled(page);
    const v = await view(page);
    assert.equal(v.headline, 'Checking for updates');
    assert.equal(v.primary, 'Checking (disabled)');
    assert.equal(v.rail, 'now - - - -');
    await page.evaluate(() => window.__fake.settle('check_update', { value: { upToDate: true, buildId: 'b', publishedAt: '2026-12-01T00:00:00Z' } }));
    await waitHeadline(page, 'Ready to play');
    await clean(page, errors);
  });
});

describe('jobs', () => {
  test('busy: an update with progress, Pause, the committing phase, then its end', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ check_update: { value: fx.newer } }));
    await waitHeadline(page, 'Update available');
    await page.evaluate(() => window.__fake.set('status', { value: { ...window.__fake.answers.status.value, busy: 'update', installed: null } }));
    await page.click('#primary');
    await waitHeadline(page, 'Updating');
    assert.deepEqual(await calls(page, 'start_job'), [{ job: 'update' }]);
    let v = await view(page);
    assert.deepEqual(v.progress, ['Starting', '', '']);
    assert.equal(v.primary, 'Pause');
    // The summary known before the job stays while the backend leaves it out.
    assert.deepEqual(v.facts, ['Installed', '2026.12.01-b41 · Stable', 'Latest', '2026.12.14-b42 · published 14 Dec 2026']);
    assert.equal(await page.locator('#filesHint').textContent(), '18,204 files, 41.87 GB, installed 1 Dec 2026.');
    assert.ok(await page.locator('.seg button').first().isDisabled());

    await emit(page, 'job', { job: 'update', phase: 'downloading', done: 1_236_000_000, total: 3_412_000_000, itemsDone: 702, itemsTotal: 1873, detail: '' });
    v = await view(page);
    assert.deepEqual(v.progress, ['Downloading 702 of 1,873 pieces', '36%', '1.24 GB of 3.41 GB']);
    assert.equal(v.rail, 'done now - - -');
    await shot(page, 'busy');

    await emit(page, 'job', { job: 'update', phase: 'committing', done: 0, total: 412, itemsDone: 0, itemsTotal: 412, detail: '' });
    v = await view(page);
    assert.equal(v.primary, 'Pause (disabled)');
    assert.deepEqual(v.progress, ['Finishing', '0%', '0 B of 412 B']);

    await page.evaluate((s) => window.__fake.set('status', { value: s }), fx.status());
    await page.evaluate(() => window.__fake.set('check_update', { value: { ...window.__fake.answers.check_update.value, upToDate: true } }));
    await emit(page, 'job-done', { job: 'update', ok: true, cancelled: false, message: 'Installed build 2026.12.14-b42', bad: [] });
    await waitHeadline(page, 'Ready to play');
    v = await view(page);
    assert.equal(v.message, 'Installed build 2026.12.14-b42');
    assert.equal(v.progress, null);
    await clean(page, errors);
  });

  test('speed and time left: over one phase of one job, once the samples span 1.5 s', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers());
    await waitHeadline(page, 'Ready to play');
    const report = (phase, done, now) => page.evaluate(([p, d, t]) => {
      window.__fake.now = t;
      window.__fake.emit('job', { job: 'repair', phase: p, done: d, total: 100_000_000, itemsDone: 1, itemsTotal: 4, detail: '' });
      return document.getElementById('numbers').textContent;
    }, [phase, done, now]);
    assert.equal(await report('downloading', 0, 1000), '0 B of 100.0 MB');
    assert.equal(await report('downloading', 1_000_000, 2000), '1.0 MB of 100.0 MB');
    assert.equal(await report('downloading', 4_000_000, 3000), '4.0 MB of 100.0 MB · 2.0 MB/s · about 48 s left');
    // A new phase starts a new measurement.
    assert.equal(await report('assembling', 5_000_000, 3500), '5.0 MB of 100.0 MB');
    assert.equal(await report('assembling', 20_000_000, 6000), '20.0 MB of 100.0 MB · 6.0 MB/s · about 13 s left');
    // Finishing is never timed.
    assert.equal(await report('committing', 0, 9000), '0 B of 100.0 MB');
    await clean(page, errors);
  });

  // The job-done draws the card; start_job's later answer must neither show the job as running
  // nor take away the Repair button that a quick verify offered.
  const endsFirst = [
    { name: 'every file matches', done: { ok: true, message: 'Every file matches the installed build', bad: [] },
      secondary: null, message: 'Every file matches the installed build' },
    { name: 'a damaged file', done: { ok: false, message: '1 file do not match: Repair downloads them again', bad: ['a.pak'] },
      secondary: 'Repair', message: 'red: 1 file do not match: Repair downloads them again: a.pak' },
  ];
  for (const c of endsFirst) {
    test(`a verify that ends before start_job answers is drawn by its job-done: ${c.name}`, async () => {
      const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ start_job: { hold: true } }));
      await waitHeadline(page, 'Ready to play');
      await page.click('#verify');
      await page.waitForFunction(() => window.__fake.count('start_job') === 1);
      await emit(page, 'job-done', { job: 'verify', cancelled: false, ...c.done });
      await page.evaluate(() => window.__fake.settle('start_job', { value: null }));
      await page.waitForFunction(() => window.__fake.count('status') >= 3);
      await settled(page);
      const v = await view(page);
      assert.equal(v.headline, 'Ready to play');
      assert.equal(v.progress, null);
      assert.equal(v.secondary, c.secondary);
      assert.equal(v.message, c.message);
      await clean(page, errors);
    });
  }

  test('a verify that finds damaged files offers Repair; a stopped job\'s message is plain', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers());
    await waitHeadline(page, 'Ready to play');
    const checks = await page.evaluate(() => window.__fake.count('check_update'));
    await emit(page, 'job', { job: 'verify', phase: 'verifying', done: 10, total: 100, itemsDone: 1, itemsTotal: 10, detail: '' });
    assert.equal((await view(page)).primary, 'Stop');
    await emit(page, 'job-done', { job: 'verify', ok: false, cancelled: false,
      message: '5 files do not match: Repair downloads them again', bad: ['a.pak', 'b.pak', 'c.pak', 'd.pak', 'e.pak'] });
    await page.waitForSelector('#secondary:not([hidden])');
    const v = await view(page);
    assert.equal(v.secondary, 'Repair');
    assert.equal(v.message, 'red: 5 files do not match: Repair downloads them again: a.pak, b.pak, c.pak …');
    assert.equal(await page.evaluate(() => window.__fake.count('check_update')), checks, 'no new check after damage');
    await page.click('#secondary');
    await page.waitForFunction(() => window.__fake.count('start_job') === 1);
    assert.deepEqual(await calls(page, 'start_job'), [{ job: 'repair' }]);
    await emit(page, 'job-done', { job: 'repair', ok: false, cancelled: true,
      message: 'Paused. Resume continues from what is already downloaded', bad: [] });
    await page.waitForFunction(() => window.__fake.count('check_update') === 2);
    assert.equal((await view(page)).message, 'Paused. Resume continues from what is already downloaded');
    await clean(page, errors);
  });

  test('the Repair offer stands through a drawing that starts nothing and through Play', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      launcher_update_check: { value: { version: '0.3.0', notes: null } },
      launcher_update_install: { error: 'signature does not match' },
    }));
    await waitHeadline(page, 'Ready to play');
    await page.waitForSelector('#launcherUpdate:not([hidden])');
    await emit(page, 'job-done', { job: 'verify', ok: false, cancelled: false,
      message: '1 file do not match: Repair downloads them again', bad: ['a.pak'] });
    await page.waitForSelector('#secondary:not([hidden])');
    // A refused launcher update draws the window again, with its error.
    await page.click('#launcherUpdate');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'signature does not match');
    assert.equal((await view(page)).secondary, 'Repair');
    await page.click('#primary');
    await page.waitForFunction(() => window.__fake.count('launch_game') === 1);
    await page.waitForFunction(() => window.__fake.count('display_status') === 2);
    const v = await view(page);
    assert.equal(v.secondary, 'Repair');
    assert.equal(v.message, 'red: 1 file do not match: Repair downloads them again: a.pak');
    assert.equal(await page.evaluate(() => window.__fake.count('start_job')), 0);
    await clean(page, errors);
  });

  test('a verify that ends while the game plays: Repair waits for the game to end, a refusal keeps it, '
    + 'and its message goes with it', async () => {
    const damage = 'red: 2 files do not match: Repair downloads them again: a.pak, b.pak';
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ playing: true }) },
      start_job: { error: 'Close the game first' },
    }));
    await waitHeadline(page, 'Playing');
    await emit(page, 'job-done', { job: 'verify', ok: false, cancelled: false,
      message: '2 files do not match: Repair downloads them again', bad: ['a.pak', 'b.pak'] });
    await page.waitForFunction(() => document.getElementById('message').textContent.startsWith('2 files'));
    let v = await view(page);
    assert.deepEqual([v.headline, v.primary, v.secondary, v.message], ['Playing', 'Running (disabled)', null, damage]);
    assert.ok(await page.locator('#uninstall').isDisabled());

    // The game ends: the page checks again, and the offer is back beside Play.
    await page.evaluate((st) => window.__fake.set('status', { value: st }), fx.status());
    await emit(page, 'game', { playing: false });
    await waitHeadline(page, 'Ready to play');
    v = await view(page);
    assert.deepEqual([v.primary, v.secondary, v.message], ['Play', 'Repair', damage]);

    // Refused (the game was started again outside the launcher): the offer stays.
    await page.click('#secondary');
    await page.waitForFunction(() => document.getElementById('message').textContent === 'Close the game first');
    v = await view(page);
    assert.deepEqual([v.secondary, v.message], ['Repair', 'red: Close the game first']);
    assert.deepEqual(await calls(page, 'start_job'), [{ job: 'repair' }]);

    // Play clears the refusal; the offer's message stands as long as the offer.
    await page.click('#primary');
    await page.waitForFunction(() => window.__fake.count('launch_game') === 1);
    await page.waitForFunction((m) => document.getElementById('message').textContent === m, damage.slice(5));
    assert.equal((await view(page)).secondary, 'Repair');

    // A check that finds the game files gone drops the offer, and its message with it.
    await page.evaluate((st) => window.__fake.set('status', { value: st }), fx.status({ installed: null }));
    await page.evaluate((c) => window.__fake.set('check_update', { value: c }), { ...fx.newer, installedBuild: null });
    await emit(page, 'game', { playing: false });
    await waitHeadline(page, 'Install corbelwick');
    v = await view(page);
    assert.deepEqual([v.secondary, v.message], [null, null]);
    await clean(page, errors);
  });

  test('a Repair offer made while the page had seen no record goes when a later status shows another build', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ busy: 'verify', installed: null }) },
    }));
    await waitHeadline(page, 'Verifying files');
    await page.evaluate((st) => window.__fake.set('status', { value: st }), fx.status());
    await emit(page, 'job-done', { job: 'verify', ok: false, cancelled: false,
      message: '1 file do not match: Repair downloads them again', bad: ['a.pak'] });
    await waitHeadline(page, 'Ready to play');
    assert.equal((await view(page)).secondary, 'Repair');
    // Another build is installed now (by another launcher, say): the offer was not for it.
    const b42 = { ...fx.installed, buildId: '2026.12.14-b42' };
    await page.evaluate((st) => window.__fake.set('status', { value: st }), fx.status({ installed: b42 }));
    await emit(page, 'game', { playing: false });
    // The card is drawn from the new status at once, offer and all.
    await page.waitForFunction((b) => document.getElementById('facts').textContent.includes(b), b42.buildId);
    const v = await view(page);
    assert.deepEqual([v.headline, v.secondary, v.message], ['Ready to play', null, null]);
    await clean(page, errors);
  });

  test('uninstall asks first and starts only on "Uninstall"', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers());
    await waitHeadline(page, 'Ready to play');
    await page.click('#uninstall');
    await page.waitForFunction(() => window.__fake.count('dialog:ask') === 1);
    await settled(page);
    assert.equal(await page.evaluate(() => window.__fake.count('start_job')), 0);
    assert.deepEqual((await calls(page, 'dialog:ask'))[0], {
      message: 'Remove the game files from this computer? Saved settings, career and course packs are kept.',
      title: 'Uninstall corbelwick', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep',
    });
    await page.evaluate(() => window.__fake.set('dialog:ask', { value: true }));
    await page.click('#uninstall');
    await page.waitForFunction(() => window.__fake.count('start_job') === 1);
    assert.deepEqual(await calls(page, 'start_job'), [{ job: 'uninstall' }]);
    await emit(page, 'job', { job: 'uninstall', phase: 'removing', done: 3, total: 12, itemsDone: 3, itemsTotal: 12, detail: 'x' });
    const v = await view(page);
    assert.equal(v.headline, 'Uninstalling');
    assert.equal(v.primary, 'Pause (disabled)');
    assert.deepEqual(v.progress, ['Removing 3 of 12 files', '25%', '3 of 12 files']);
    await clean(page, errors);
  });
});

describe('settings', () => {
  test('Change: the game gets its own folder in the one picked; a refusal is red', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ installed: null }) },
      check_update: { value: { ...fx.newer, installedBuild: null } },
      'dialog:open': { value: 'D:\\' },
      set_install_dir: { error: 'Pick a full folder path' },
    }));
    await waitHeadline(page, 'Install corbelwick');
    await page.click('#changeDir');
    await page.waitForFunction(() => window.__fake.count('set_install_dir') === 1);
    assert.deepEqual(await calls(page, 'dialog:open'), [{ title: 'Install corbelwick in', defaultPath: 'C:\\Games\\corbelwick', directory: true, multiple: false }]);
    assert.deepEqual(await calls(page, 'set_install_dir'), [{ path: 'D:\\corbelwick' }]);
    await page.waitForFunction(() => window.__fake.count('check_update') === 2);
    await settled(page);
    assert.equal((await view(page)).message, 'red: Pick a full folder path');
    await clean(page, errors);
  });

  test('channel: the chosen one does nothing, the other switches and checks again', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      check_update: { value: { ...fx.newer, channelFallback: true } },
    }));
    await waitHeadline(page, 'Update available');
    assert.equal((await view(page)).message,
      'There is no Stable build yet, so the launcher moved to Beta. Pick Stable under Channel to wait for one.');
    await page.click('[data-channel="stable"]');
    await settled(page);
    assert.equal(await page.evaluate(() => window.__fake.count('set_channel')), 0);
    await page.evaluate(() => window.__fake.set('check_update', { hold: true }));
    await page.click('[data-channel="beta"]');
    await waitHeadline(page, 'Checking for updates');
    assert.deepEqual(await calls(page, 'set_channel'), [{ channel: 'beta' }]);
    await clean(page, errors);
  });

  test('display row: options, change rules, the warning and the game running', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers());
    await page.waitForSelector('#displayRow:not([hidden])');
    const row = () => page.evaluate(() => {
      const sel = (id) => {
        const s = document.getElementById(id);
        return { value: s.value, disabled: s.disabled, title: s.title, options: [...s.options].map((o) => o.textContent) };
      };
      return { screen: sel('screen'), mode: sel('mode'), resolution: sel('resolution'),
        warn: !document.getElementById('modeWarn').hidden, hint: document.getElementById('displayHint').textContent };
    });
    let r = await row();
    assert.deepEqual(r.screen, { value: '0', disabled: false, title: 'DELL U2723QE: 2560 × 1440', options: ['DELL U2723QE (main)', 'LG ULTRAGEAR'] });
    assert.deepEqual(r.resolution, { value: '2560x1440', disabled: true,
      title: "Borderless always uses the screen's own size; the game's Render scale sets how many pixels it draws", options: ['2560 × 1440'] });
    assert.equal(r.warn, false);
    assert.equal(r.hint, "Applies at the next Play. The game's Graphics tab shares these.");

    // The backend stores the choice as pending; the row shows what it answers next.
    const pending = { ...fx.display, source: 'pending', current: { ...fx.display.current, mode: 'fullscreen' } };
    await page.evaluate((d) => window.__fake.set('display_status', { value: d }), pending);
    await page.selectOption('#mode', 'fullscreen');
    await page.waitForFunction(() => document.getElementById('displayHint').textContent.startsWith('Changed here'));
    assert.deepEqual(await calls(page, 'set_display'), [{ choice: { ...fx.display.current, mode: 'fullscreen', size: [2560, 1440] } }]);
    r = await row();
    assert.equal(r.warn, true);
    assert.deepEqual(r.resolution.options, ['2560 × 1440', '1920 × 1080', '1600 × 900', '1280 × 720']);
    assert.equal(r.resolution.disabled, false);

    // A refusal is red and the selects snap back to what the backend holds.
    await page.evaluate(() => window.__fake.set('set_display', { error: 'That screen is no longer connected' }));
    await page.selectOption('#screen', '1');
    await page.waitForFunction(() => window.__fake.count('set_display') === 2);
    await settled(page);
    assert.equal((await view(page)).message, 'red: That screen is no longer connected');
    assert.equal((await row()).screen.value, '0');

    // While the game runs: all three disabled, and the focus does not ask again.
    await page.evaluate(() => window.__fake.set('status', { value: { ...window.__fake.answers.status.value, playing: true } }));
    await emit(page, 'game', { playing: true });
    await waitHeadline(page, 'Playing');
    r = await row();
    assert.ok(r.screen.disabled && r.mode.disabled && r.resolution.disabled);
    assert.match(r.hint, /^The game is running/);
    const asked = await page.evaluate(() => window.__fake.count('display_status'));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settled(page);
    assert.equal(await page.evaluate(() => window.__fake.count('display_status')), asked);
    assert.equal((await view(page)).primary, 'Running (disabled)');
    assert.ok(await page.locator('#uninstall').isDisabled());

    // A failed display_status hides the row.
    await page.evaluate(() => window.__fake.set('status', { value: { ...window.__fake.answers.status.value, playing: false } }));
    await page.evaluate(() => window.__fake.set('display_status', { error: 'no' }));
    await emit(page, 'game', { playing: false });
    await page.waitForSelector('#displayRow[hidden]', { state: 'attached' });
    await clean(page, errors);
  });

  test('launcher update chip: disabled while it works, enabled again after a refusal', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      launcher_update_check: { value: { version: '0.3.0', notes: null } },
      launcher_update_install: { hold: true },
    }));
    await page.waitForSelector('#launcherUpdate:not([hidden])');
    await page.click('#launcherUpdate');
    assert.ok(await page.locator('#launcherUpdate').isDisabled());
    assert.equal(await page.locator('#launcherUpdate').textContent(), 'Updating the launcher');
    await page.evaluate(() => window.__fake.settle('launcher_update_install', { error: 'signature does not match' }));
    await page.waitForFunction(() => !document.getElementById('launcherUpdate').disabled);
    assert.equal((await view(page)).message, 'red: signature does not match');
    await clean(page, errors);
  });
});

describe('layout', () => {
  test('every figure is set in the data face at 600 with tabular numbers, select texts included', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ check_update: { value: fx.newer } }));
    await waitHeadline(page, 'Update available');
    await page.waitForSelector('#displayRow:not([hidden])');
    const faces = await page.evaluate(() => Object.fromEntries(
      ['#launcherVersion', '#dir', '#saved', '#store', '#pct', '#numbers', '.facts dd', '#screen', '#mode', '#resolution']
        .map((sel) => {
          const cs = getComputedStyle(document.querySelector(sel));
          return [sel, [cs.fontFamily.split(',')[0], cs.fontWeight, cs.fontVariantNumeric]];
        })));
    for (const [sel, face] of Object.entries(faces)) {
      assert.deepEqual(face, ['"Corbelwick Sans"', '600', 'tabular-nums'], sel);
    }
    await clean(page, errors);
  });

  test('two equal columns above 860 px; one column below, every card whole, the area scrolls', async () => {
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({ check_update: { value: fx.newer } }));
    await waitHeadline(page, 'Update available');
    const boxes = () => page.evaluate(() => {
      const box = (sel) => {
        const n = document.querySelector(sel);
        const r = n.getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, clipped: n.scrollHeight > n.clientHeight + 1 };
      };
      const main = document.querySelector('main');
      return { hero: box('.hero'), settings: box('.settings'), scrolls: main.scrollHeight > main.clientHeight };
    });
    await page.setViewportSize({ width: 861, height: 740 });
    let b = await boxes();
    assert.equal(b.hero.y, b.settings.y);
    assert.equal(b.hero.w, b.settings.w);
    await page.setViewportSize({ width: 860, height: 740 });
    b = await boxes();
    assert.ok(b.settings.y > b.hero.y + b.hero.h, 'the settings card stands under the hero card');
    for (const [width, height] of [[860, 740], [760, 560]]) {
      await page.setViewportSize({ width, height });
      b = await boxes();
      assert.ok(!b.hero.clipped && !b.settings.clipped, `a card is cut at ${width}x${height}`);
      assert.ok(b.settings.h > 300, `the settings card is squeezed at ${width}x${height}`);
      assert.ok(b.scrolls, `the area under the header does not scroll at ${width}x${height}`);
    }
    await clean(page, errors);
  });

  test('a failed install\'s message with a chunk key stays inside the hero card at both window sizes', async () => {
    const key = `ue5/chunks/9c/9c4e${'07d1b3a8f6e25c40'.repeat(3)}a8f6e25c40d1b3.zst`;
    assert.match(key, /[0-9a-f]{64}\.zst$/);
    const failure = `download failed for ${key}: HTTP 503 Service Unavailable`;
    const { page, errors } = await openPage(browser.context, server.origin, fx.answers({
      status: { value: fx.status({ installed: null }) },
      check_update: { value: { ...fx.newer, installedBuild: null } },
    }));
    await waitHeadline(page, 'Install corbelwick');
    await emit(page, 'job-done', { job: 'update', ok: false, cancelled: false, message: failure, bad: [] });
    await page.waitForFunction((m) => document.getElementById('message').textContent === m, failure);
    // Where the glyphs are drawn, not the paragraph's own box: that keeps the card's width
    // while its text runs on past it.
    const extent = () => page.evaluate(() => {
      const message = document.getElementById('message');
      const card = document.querySelector('.hero');
      const text = document.createRange();
      text.selectNodeContents(message);
      const t = text.getBoundingClientRect();
      const c = card.getBoundingClientRect();
      const pad = getComputedStyle(card);
      return {
        left: t.left, right: t.right, bottom: t.bottom,
        inner: { left: c.left + parseFloat(pad.paddingLeft), right: c.right - parseFloat(pad.paddingRight), bottom: c.bottom },
        overflows: message.scrollWidth > message.clientWidth,
        lines: text.getClientRects().length,
      };
    });
    for (const [width, height] of [[980, 740], [760, 560]]) {
      await page.setViewportSize({ width, height });
      const e = await extent();
      const at = `at ${width}x${height}`;
      assert.ok(e.left >= e.inner.left - 0.5 && e.right <= e.inner.right + 0.5,
        `the message runs from ${e.left} to ${e.right}, outside the card's ${e.inner.left} to ${e.inner.right} ${at}`);
      assert.ok(e.bottom <= e.inner.bottom, `the message runs below the card ${at}`);
      assert.equal(e.overflows, false, `the message overflows its own box ${at}`);
      assert.ok(e.lines > 1, `the key did not wrap ${at}`);
    }
    await shot(page, 'failed-install');
    await clean(page, errors);
  });
});
