// The page script's pure helpers: formatters, the folder rule, the display sizes, the phase rail,
// the hero card's state table, the facts, the progress block and the message line.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { describe, test } from 'node:test';
import { loadHelpers, plain, UI_DIR } from './load-app.mjs';

const h = loadHelpers();

const table = (rows, fn) => {
  for (const [input, expected] of rows) assert.deepEqual(fn(input), expected, JSON.stringify(input));
};

describe('formatters', () => {
  test('human: decimal units, decimals always written, small values unrounded', () => {
    table([
      [0, '0 B'], [999, '999 B'], [512.5, '512.5 B'], [1000, '1.0 kB'], [999_999, '1000.0 kB'],
      [1_000_000, '1.0 MB'], [999_999_999, '1000.0 MB'], [1e9, '1.00 GB'], [1_234_567_890, '1.23 GB'],
      [52_000_000_000_000, '52000.00 GB'],
    ], h.human);
  });

  test('duration: seconds, minutes from 90 s, hours from 5400 s, never under 1 s', () => {
    table([
      [0, '1 s'], [0.2, '1 s'], [1.5, '2 s'], [89.4, '89 s'], [90, '2 min'], [5399, '90 min'],
      [5400, '2 h'], [36_000, '10 h'],
    ], h.duration);
  });

  test('count groups digits the en-US way; channelName says Beta only for "beta"', () => {
    table([[0, '0'], [999, '999'], [1000, '1,000'], [1_234_567, '1,234,567']], h.count);
    table([['beta', 'Beta'], ['stable', 'Stable'], ['Beta', 'Stable'], ['', 'Stable'], [undefined, 'Stable']],
      h.channelName);
  });

  test('day: en-GB date with short month, in the local time zone', () => {
    const tz = process.env.TZ;
    try {
      process.env.TZ = 'UTC';
      assert.equal(h.day('2026-12-14T10:00:00Z'), '14 Dec 2026');
      assert.equal(h.day('2026-12-14T23:30:00-05:00'), '15 Dec 2026');
      process.env.TZ = 'America/New_York';
      assert.equal(h.day('2026-12-15T02:00:00Z'), '14 Dec 2026');
    } finally {
      if (tz === undefined) delete process.env.TZ;
      else process.env.TZ = tz;
    }
  });
});

test('folder rule: the game gets its own folder inside the one picked', () => {
  table([
    ['D:\\Games', 'D:\\Games\\corbelwick'],
    ['D:\\Games\\', 'D:\\Games\\corbelwick'],
    ['D:\\', 'D:\\corbelwick'],
    ['D:\\Games\\Corbelwick', 'D:\\Games\\Corbelwick'],
    ['D:\\Games\\corbelwick\\', 'D:\\Games\\corbelwick\\'],
    ['D:\\Games\\CORBELWICK/', 'D:\\Games\\CORBELWICK/'],
    ['D:\\corbelwick-old', 'D:\\corbelwick-old\\corbelwick'],
    ['D:\\Games\\mycorbelwick', 'D:\\Games\\mycorbelwick\\corbelwick'],
    ['D:\\Games\\corbelwick\\\\', 'D:\\Games\\corbelwick\\corbelwick'],
    ['\\\\server\\share\\', '\\\\server\\share\\corbelwick'],
    ['/home/p/Games', '/home/p/Games/corbelwick'],
    ['/home/p/Games//', '/home/p/Games/corbelwick'],
    ['/home/p/corbelwick', '/home/p/corbelwick'],
    ['/', '/corbelwick'],
    ['D:/Games/x\\', 'D:/Games/x\\corbelwick'],
  ], h.installPath);
});

describe('display row', () => {
  const screen = {
    id: 'MON\\A', index: 0, name: 'Dell', primary: true, size: [2560, 1440], workArea: [2560, 1400],
    fullscreenSizes: [[2560, 1440], [1920, 1080]],
    windowSizes: [[1920, 1080], [1600, 900], [1280, 720]],
  };

  test('displaySizes by mode, a copy of the backend\'s lists', () => {
    assert.deepEqual(plain(h.displaySizes(screen, 'borderless', [1280, 720])), [[2560, 1440]]);
    const full = h.displaySizes(screen, 'fullscreen', [1, 1]);
    assert.deepEqual(plain(full), [[2560, 1440], [1920, 1080]]);
    full.pop();
    const win = h.displaySizes(screen, 'windowed', [1600, 900]);
    assert.deepEqual(plain(win), [[1920, 1080], [1600, 900], [1280, 720]]);
    win.pop();
    assert.equal(screen.fullscreenSizes.length, 2);
    assert.equal(screen.windowSizes.length, 3);
  });

  test('displaySizes: a dragged window size that fits is offered at its place by area', () => {
    table([
      [[1700, 1000], [[1920, 1080], [1700, 1000], [1600, 900], [1280, 720]]],
      // Same area as 1600 x 900: the wider comes first.
      [[1200, 1200], [[1920, 1080], [1600, 900], [1200, 1200], [1280, 720]]],
      [[1800, 800], [[1920, 1080], [1800, 800], [1600, 900], [1280, 720]]],
      [[800, 600], [[1920, 1080], [1600, 900], [1280, 720], [800, 600]]],
      [[2560, 1400], [[2560, 1400], [1920, 1080], [1600, 900], [1280, 720]]],
      // Larger than the work area in one dimension: not offered.
      [[2560, 1401], [[1920, 1080], [1600, 900], [1280, 720]]],
      [[2561, 900], [[1920, 1080], [1600, 900], [1280, 720]]],
    ], (now) => plain(h.displaySizes(screen, 'windowed', now)));
  });

  const other = { ...screen, id: 'MON\\B', index: 1, name: 'LG', primary: false, size: [1920, 1080],
    workArea: [1920, 1040], fullscreenSizes: [[1920, 1080]], windowSizes: [[1600, 900]] };
  const display = (mode, size, current = {}) => ({
    screens: [screen, other], source: 'saved',
    current: { screenId: 'MON\\A', screenIndex: 0, mode, size, ...current },
  });

  test('displayScreen: by id and index, else by id alone, else none', () => {
    assert.equal(h.displayScreen(display('borderless', [1, 1])).name, 'Dell');
    assert.equal(h.displayScreen(display('borderless', [1, 1], { screenId: 'MON\\B', screenIndex: 7 })).name, 'LG');
    assert.equal(h.displayScreen(display('borderless', [1, 1], { screenId: 'gone' })), null);
    assert.equal(h.displayScreen({ screens: [screen], current: null, source: 'saved' }), null);
    assert.equal(h.displayScreen(null), null);
    const twins = { screens: [screen, { ...screen, index: 1, name: 'Dell 2' }], source: 'saved',
      current: { screenId: 'MON\\A', screenIndex: 1, mode: 'borderless', size: [1, 1] } };
    assert.equal(h.displayScreen(twins).name, 'Dell 2');
  });

  test('a change sends the whole choice: sizes follow the mode and the screen', () => {
    const c = (d, select, value) => plain(h.displayChoice(d, select, value));
    const choice = (screenId, screenIndex, mode, size) => ({ screenId, screenIndex, mode, size });
    // Leaving windowed sends the screen's own size; entering it keeps the current size.
    assert.deepEqual(c(display('windowed', [1600, 900]), 'mode', 'borderless'), choice('MON\\A', 0, 'borderless', [2560, 1440]));
    assert.deepEqual(c(display('windowed', [1600, 900]), 'mode', 'fullscreen'), choice('MON\\A', 0, 'fullscreen', [2560, 1440]));
    assert.deepEqual(c(display('borderless', [2560, 1440]), 'mode', 'windowed'), choice('MON\\A', 0, 'windowed', [2560, 1440]));
    // Another screen: full-screen modes take its size, a window keeps its size.
    assert.deepEqual(c(display('fullscreen', [1920, 1080]), 'screen', '1'), choice('MON\\B', 1, 'fullscreen', [1920, 1080]));
    assert.deepEqual(c(display('borderless', [2560, 1440]), 'screen', '1'), choice('MON\\B', 1, 'borderless', [1920, 1080]));
    assert.deepEqual(c(display('windowed', [1280, 720]), 'screen', '1'), choice('MON\\B', 1, 'windowed', [1280, 720]));
    assert.deepEqual(c(display('windowed', [1280, 720]), 'resolution', '1600x900'), choice('MON\\A', 0, 'windowed', [1600, 900]));
    // The key order of the record that the backend stores.
    assert.deepEqual(Object.keys(c(display('windowed', [1, 1]), 'resolution', '1x1')),
      ['screenId', 'screenIndex', 'mode', 'size']);
    assert.equal(h.displayChoice(null, 'mode', 'windowed'), null);
    assert.equal(h.displayChoice(display('windowed', [1, 1]), 'screen', '5'), null);
  });

  test('hint: playing, then a pending choice, then the plain note', () => {
    assert.match(h.displayHintText({ source: 'pending' }, true), /^The game is running/);
    assert.equal(h.displayHintText({ source: 'pending' }, false), 'Changed here: the game takes it when you press Play.');
    assert.equal(h.displayHintText({ source: 'saved' }, false), "Applies at the next Play. The game's Graphics tab shares these.");
    assert.equal(h.sizeText([1920, 1080]), '1920 × 1080');
  });
});

test('rail: five receding segments, filled ones solid, the active one faint', () => {
  const segs = plain(h.railSegments(2, true));
  assert.deepEqual(segs.map((s) => s.width), [22, 19.25, 16.5, 13.75, 11]);
  assert.deepEqual(segs.map((s) => s.height), [9, 8, 7, 6, 5]);
  assert.deepEqual(segs.map((s) => [s.done, s.now, s.background]), [
    [true, false, '#8ac86f'], [true, false, '#56a94f'], [false, true, '#4fa74c55'],
    [false, false, null], [false, false, null]]);
  assert.ok(h.railSegments(5, false).every((s) => s.done && !s.now));
  assert.ok(h.railSegments(0, false).every((s) => !s.done && !s.now && s.background === null));
  assert.deepEqual(plain(h.railSegments(0, true)).map((s) => s.now), [true, false, false, false, false]);
});

describe('hero card state', () => {
  const installed = { buildId: 'b41', channel: 'stable', installedAt: '2026-12-01T00:00:00Z', files: 12, bytes: 4e9 };
  const status = (o = {}) => ({ channel: 'stable', freeBytes: 50e9, playing: false, busy: null,
    installed: null, installedError: null, launcherNotice: null, ...o });
  const current = { buildId: 'b41', publishedAt: '2026-12-01T00:00:00Z', upToDate: true, needBytes: 0 };
  const newer = { buildId: 'b42', publishedAt: '2026-12-10T00:00:00Z', upToDate: false, needBytes: 10e9,
    downloadBytes: 3e9, downloadChunks: 1234, reuseBytes: 1e9, notes: null };
  const hero = (v) => {
    const s = v.status ?? status();
    const busy = v.job?.name ?? s.busy;
    const r = h.heroState({ status: s, installed: s.installed, busy, job: v.job ?? null,
      offer: v.offer ?? null, offerError: v.offerError ?? null, repair: v.repair ?? null });
    return [r.name, r.headline, r.primary.text, r.primary.enabled, r.secondary?.text ?? null, plain(r.rail)];
  };

  test('without a job: checking, ready, offer, failed, playing', () => {
    const withBuild = status({ installed });
    table([
      [{ status: withBuild }, ['checking', 'Checking for updates', 'Checking', false, null, [0, true]]],
      [{ status: withBuild, offer: current }, ['ready', 'Ready to play', 'Play', true, null, [5, false]]],
      // A failed check with a build installed still lets the player play.
      [{ status: withBuild, offerError: 'download failed for x: y' }, ['ready', 'Ready to play', 'Play', true, null, [5, false]]],
      [{ status: withBuild, offer: newer }, ['offer', 'Update available', 'Update', true, 'Play this build', [0, false]]],
      [{ offer: newer }, ['offer', 'Install corbelwick', 'Install', true, null, [0, false]]],
      [{ offer: current }, ['checking', 'Checking for updates', 'Checking', false, null, [0, true]]],
      [{ offerError: 'boom' }, ['failed', 'Cannot check for updates', 'Try again', true, null, [0, false]]],
      [{ status: status({ playing: true, installed }), offer: newer }, ['playing', 'Playing', 'Running', false, null, [5, false]]],
    ], hero);
  });

  test('error headline from the check\'s text; a damaged install record overrides it', () => {
    table([
      ["'ue5/channels/stable/win-x64.json' is not in the store", 'No build on this channel yet'],
      ['download failed for ue5/x: timed out', 'Cannot reach the build store'],
      ['the channel file is not signed by a trusted key', 'Cannot check for updates'],
      ['is not in the store, really', 'Cannot check for updates'],
    ], (e) => h.errorHeadline(e, status()));
    assert.equal(h.errorHeadline('download failed', status({ installedError: 'damaged' })), 'Install record damaged');
    assert.equal(hero({ status: status({ installedError: 'x' }), offerError: 'a is not in the store' })[1], 'Install record damaged');
  });

  test('room: Install and Update are disabled only when the free space is known and short', () => {
    const enabled = (freeBytes) => hero({ status: status({ freeBytes }), offer: newer })[3];
    assert.equal(enabled(9e9), false);
    assert.equal(enabled(10e9), true);
    assert.equal(enabled(null), true);
  });

  test('damaged files: Repair is the second button in every state but busy and playing, Play this build gives way', () => {
    const repair = { message: { text: 'm', error: true }, installDir: null, buildId: null };
    const withBuild = status({ installed });
    table([
      [{ status: withBuild, offer: current, repair }, ['ready', 'Ready to play', 'Play', true, 'Repair', [5, false]]],
      [{ status: withBuild, offer: newer, repair }, ['offer', 'Update available', 'Update', true, 'Repair', [0, false]]],
      [{ status: withBuild, repair }, ['checking', 'Checking for updates', 'Checking', false, 'Repair', [0, true]]],
      // The backend refuses a repair while the game runs, as the disabled Uninstall beside it says.
      [{ status: status({ installed, playing: true }), offer: current, repair }, ['playing', 'Playing', 'Running', false, null, [5, false]]],
      [{ status: withBuild, offer: current, repair, job: { name: 'repair', progress: null } },
        ['busy', 'Repairing', 'Pause', true, null, [0, true]]],
      [{ status: withBuild, offer: current, repair: null }, ['ready', 'Ready to play', 'Play', true, null, [5, false]]],
    ], hero);
    const r = h.heroState({ status: withBuild, installed, busy: null, job: null, offer: current, offerError: null, repair });
    assert.equal(r.secondary.action, 'repair');
  });

  test('busy: headline by job, rail step by phase or share, what the button may stop', () => {
    const report = (phase, done = 0, total = 100) => ({ phase, done, total, itemsDone: 0, itemsTotal: 1 });
    const busy = (name, progress, s = status({ installed })) => hero({ status: s, job: { name, progress }, offer: newer });
    table([
      [['update', null], ['busy', 'Updating', 'Pause', true, null, [0, true]]],
      [['update', null, status()], ['busy', 'Installing', 'Pause', true, null, [0, true]]],
      [['update', report('downloading')], ['busy', 'Updating', 'Pause', true, null, [1, true]]],
      [['update', report('assembling')], ['busy', 'Updating', 'Pause', true, null, [2, true]]],
      [['update', report('committing')], ['busy', 'Updating', 'Pause', false, null, [3, true]]],
      [['repair', report('committing')], ['busy', 'Repairing', 'Pause', false, null, [3, true]]],
      [['repair', report('verifying', 90)], ['busy', 'Repairing', 'Pause', true, null, [0, true]]],
      [['verify', null], ['busy', 'Verifying files', 'Stop', true, null, [0, true]]],
      [['verify', report('verifying', 50)], ['busy', 'Verifying files', 'Stop', true, null, [2, true]]],
      [['verify', report('verifying', 100)], ['busy', 'Verifying files', 'Stop', true, null, [4, true]]],
      [['verify', report('verifying', 0, 0)], ['busy', 'Verifying files', 'Stop', true, null, [0, true]]],
      [['uninstall', report('removing', 3, 5)], ['busy', 'Uninstalling', 'Pause', false, null, [3, true]]],
      [['cleanup', null], ['busy', 'Working', 'Pause', false, null, [0, true]]],
    ], ([name, progress, s]) => busy(name, progress, s));
    // A verify alongside the game: busy wins over playing.
    assert.equal(busy('verify', null, status({ installed, playing: true }))[0], 'busy');
    // A job known only from the status shows as busy, without a report.
    assert.equal(hero({ status: status({ installed, busy: 'verify' }) })[1], 'Verifying files');
  });
});

test('facts: the installed build, the offer and what an update costs', () => {
  const installed = { buildId: 'b41', channel: 'beta' };
  const offer = { buildId: 'b42', publishedAt: '2026-12-10T12:00:00Z', upToDate: false, downloadBytes: 3_200_000_000,
    downloadChunks: 1234, reuseBytes: 1_000_000_000, needBytes: 4_500_000_000 };
  const rows = (o) => plain(h.facts({ status: { freeBytes: 20e9 }, installed, busy: null, offer, ...o }));
  const tz = process.env.TZ;
  process.env.TZ = 'UTC';
  try {
    assert.deepEqual(rows({}), [
      ['Installed', 'b41 · Beta'], ['Latest', 'b42 · published 10 Dec 2026'],
      ['Download', '3.20 GB in 1,234 pieces'], ['Reused', '1.00 GB already on this drive'],
      ['Space', '4.50 GB needed while updating · 20.00 GB free']]);
    assert.deepEqual(rows({ installed: null, offer: { ...offer, downloadBytes: 0, reuseBytes: 0 }, status: { freeBytes: null } }), [
      ['Build', 'b42 · published 10 Dec 2026'], ['Download', 'nothing (every piece is already here)'],
      ['Space', '4.50 GB needed while updating · free space unknown']]);
    assert.deepEqual(rows({ busy: 'update' }), [['Installed', 'b41 · Beta'], ['Latest', 'b42 · published 10 Dec 2026']]);
    assert.deepEqual(rows({ offer: { ...offer, upToDate: true } }), [['Installed', 'b41 · Beta'], ['Latest', 'b42 · published 10 Dec 2026']]);
    assert.deepEqual(rows({ offer: null }), [['Installed', 'b41 · Beta']]);
  } finally {
    if (tz === undefined) delete process.env.TZ;
    else process.env.TZ = tz;
  }
});

describe('progress', () => {
  test('speed: nothing until the samples span 1.5 s; old samples drop after 8 s, two always stay', () => {
    const samples = [];
    assert.equal(h.sampleRate(samples, 1000, 0), 0);
    assert.equal(h.sampleRate(samples, 2500, 3000), 0);
    assert.equal(h.sampleRate(samples, 3000, 4000), 2000);
    assert.equal(h.sampleRate(samples, 9000, 16_000), 2000);
    assert.equal(h.sampleRate(samples, 12_000, 19_000), 1000);
    assert.deepEqual(plain(samples.map((s) => s[0])), [9000, 12_000]);
    const sparse = [];
    h.sampleRate(sparse, 0, 0);
    assert.equal(h.sampleRate(sparse, 60_000, 6000), 100);
    assert.equal(sparse.length, 2);
  });

  test('the block: label by phase, share, numbers and the estimate for timed phases', () => {
    const p = (phase, done, total, o = {}) => ({ phase, done, total, itemsDone: 1234, itemsTotal: 5000, ...o });
    table([
      [[null, 0], { label: 'Starting', pct: '', width: '0', numbers: '' }],
      [[p('downloading', 0, 0), 0], { label: 'Downloading 1,234 of 5,000 pieces', pct: '0%', width: '0.00%', numbers: '0 B of 0 B' }],
      [[p('downloading', 999, 1000), 0], { label: 'Downloading 1,234 of 5,000 pieces', pct: '99%', width: '99.90%', numbers: '999 B of 1.0 kB' }],
      [[p('downloading', 1e9, 4e9), 25e6], { label: 'Downloading 1,234 of 5,000 pieces', pct: '25%', width: '25.00%',
        numbers: '1.00 GB of 4.00 GB · 25.0 MB/s · about 2 min left' }],
      [[p('assembling', 100, 200), 512.5], { label: 'Writing 1,234 of 5,000 files', pct: '50%', width: '50.00%',
        numbers: '100 B of 200 B · 512.5 B/s · about 1 s left' }],
      [[p('verifying', 0, 3.6e9), 1e5], { label: 'Checking 1,234 of 5,000 files', pct: '0%', width: '0.00%',
        numbers: '0 B of 3.60 GB · 100.0 kB/s · about 10 h left' }],
      [[p('committing', 0, 10), 5e6], { label: 'Finishing', pct: '0%', width: '0.00%', numbers: '0 B of 10 B' }],
      [[p('removing', 1500, 3000), 20], { label: 'Removing 1,234 of 5,000 files', pct: '50%', width: '50.00%',
        numbers: '1,500 of 3,000 files' }],
      [[p('sorting', 1, 4), 0], { label: 'sorting', pct: '25%', width: '25.00%', numbers: '1 B of 4 B' }],
    ], ([report, rate]) => plain(h.progressView(report, rate)));
  });
});

test('message line: own message, then the failed check, then the launcher notice', () => {
  const status = { launcherNotice: null };
  const line = (o) => plain(h.messageLine({ lastMessage: null, offerError: null, busy: null, installed: null, status, ...o }));
  assert.equal(line({}), null);
  assert.deepEqual(line({ offerError: 'x failed' }), { text: 'x failed', error: true });
  assert.deepEqual(line({ offerError: 'x failed', installed: {} }), { text: 'x failed', error: false });
  assert.equal(line({ offerError: 'x failed', busy: 'verify' }), null);
  assert.deepEqual(line({ offerError: 'x', lastMessage: { text: 'mine', error: false } }), { text: 'mine', error: false });
  assert.deepEqual(line({ status: { launcherNotice: 'note' } }), { text: 'note', error: false });
  // A repair offer's message comes after the page's own and before the failed check's.
  const repair = { message: { text: 'damaged', error: true } };
  assert.deepEqual(line({ repair, offerError: 'x failed', status: { launcherNotice: 'note' } }), { text: 'damaged', error: true });
  assert.deepEqual(line({ repair, lastMessage: { text: 'mine', error: false } }), { text: 'mine', error: false });
});

test('job end message: up to three bad paths, red only for a failure', () => {
  const done = (o) => plain(h.doneMessage({ job: 'verify', ok: true, cancelled: false, message: 'M', bad: [], ...o }));
  assert.deepEqual(done({}), { text: 'M', error: false });
  assert.deepEqual(done({ ok: false, bad: ['a', 'b', 'c', 'd', 'e'] }), { text: 'M: a, b, c …', error: true });
  assert.deepEqual(done({ ok: false, bad: ['a', 'b', 'c'] }), { text: 'M: a, b, c', error: true });
  assert.deepEqual(done({ ok: false, cancelled: true }), { text: 'M', error: false });
  assert.deepEqual(done({ ok: false }), { text: 'M', error: true });
});

describe('the repair offer', () => {
  const installed = { buildId: 'b41', channel: 'stable' };
  const status = (o = {}) => ({ installDir: '/games/cw', channel: 'stable', playing: false, busy: null, installed,
    installedError: null, launcherNotice: null, freeBytes: null, ...o });
  const upToDate = { buildId: 'b41', upToDate: true };
  const verified = (o = {}) => ({ job: 'verify', ok: false, cancelled: false,
    message: '2 files do not match: Repair downloads them again', bad: ['a.pak', 'b.pak'], ...o });
  const damageMessage = { text: '2 files do not match: Repair downloads them again: a.pak, b.pak', error: true };

  test('only a verify that found damaged files makes one, for the install it ended on', () => {
    assert.deepEqual(plain(h.repairOffer(verified(), status())), {
      message: damageMessage, installDir: '/games/cw', buildId: 'b41' });
    for (const done of [verified({ ok: true, bad: [] }), verified({ job: 'repair' }), verified({ bad: undefined }),
      verified({ cancelled: true, bad: [] })]) {
      assert.equal(h.repairOffer(done, status()), null, JSON.stringify(done));
    }
    // Before the first status nothing of the install is known, so nothing is compared later.
    assert.deepEqual(plain(h.repairOffer(verified(), null)).installDir, null);
  });

  test('a status drops it when the install it was found in is gone, and only then', () => {
    const offer = h.repairOffer(verified(), status());
    table([
      [status(), true],
      [status({ playing: true }), true],
      [status({ channel: 'beta' }), true],
      // The backend leaves the install record out while a job runs.
      [status({ busy: 'verify', installed: null }), true],
      [status({ installed: null }), false],
      [status({ installedError: 'the install record is damaged' }), false],
      [status({ installDir: '/elsewhere/cw' }), false],
      [status({ installed: { ...installed, buildId: 'b42' } }), false],
    ], (s) => h.repairStands(offer, s) === offer);
    const unknown = h.repairOffer(verified(), null);
    assert.deepEqual(plain(h.repairStands(unknown, status({ installDir: '/elsewhere/cw' }))),
      { ...plain(unknown), buildId: 'b41' });
    assert.equal(h.repairStands(null, status()), null);
  });

  // The page opened during the verify: the statuses it saw came while the job ran, without the
  // record, so the offer names no build. The first status with a record gives it one.
  test('an offer made before any record takes the build of the first status that has one', () => {
    const during = status({ busy: 'verify', installed: null });
    let offer = h.repairOffer(verified(), { ...during, busy: null });
    assert.equal(offer.buildId, null);
    assert.equal(h.repairStands(offer, during), offer);
    offer = h.repairStands(offer, status());
    assert.deepEqual(plain(offer), { message: damageMessage, installDir: '/games/cw', buildId: 'b41' });
    assert.equal(h.repairStands(offer, status()), offer);
    assert.equal(h.repairStands(offer, status({ installed: { ...installed, buildId: 'b42' } })), null);
    // Nor does a first record of another build after it count as this one.
    const taken = h.repairStands(h.repairOffer(verified(), { ...during, busy: null }),
      status({ installed: { ...installed, buildId: 'b42' } }));
    assert.equal(h.repairStands(taken, status()), null);
  });

  test('start_job\'s answer: a started job takes it, a refusal keeps it, an end that came first set it', () => {
    const offer = h.repairOffer(verified(), status());
    assert.equal(h.repairAfterStart(offer, true, false), null);
    assert.equal(h.repairAfterStart(offer, false, false), offer);
    assert.equal(h.repairAfterStart(offer, false, true), offer);
    assert.equal(h.repairAfterStart(offer, true, true), offer);
  });

  // The whole story of a verify that ends while the game plays, through the page's rules: what the
  // hero card's second button and the message line show at each step.
  test('hidden while the game plays, back when it ends, kept by a refusal, its message going with it', () => {
    let s = status({ playing: true });
    let repair = null;
    let lastMessage = null;
    const shown = () => {
      const view = { status: s, installed: s.installed, busy: s.busy, job: null, offer: upToDate, offerError: null,
        lastMessage, repair };
      return [h.heroState(view).secondary?.text ?? null, plain(h.messageLine(view))?.text ?? null];
    };
    // The verify ends while the game plays: the card says Playing, the message names the damage.
    repair = h.repairOffer(verified(), s);
    repair = h.repairStands(repair, s);
    assert.deepEqual(shown(), [null, damageMessage.text]);
    // The game ends, the page checks again: Repair is back beside Play.
    s = status();
    repair = h.repairStands(repair, s);
    assert.deepEqual(shown(), ['Repair', damageMessage.text]);
    // Repair pressed, the backend refuses (the game was started outside the launcher).
    lastMessage = { text: 'Close the game first', error: true };
    repair = h.repairAfterStart(repair, false, false);
    repair = h.repairStands(repair, s);
    assert.deepEqual(shown(), ['Repair', 'Close the game first']);
    // Play clears the page's own message: the offer's shows again while the offer stands.
    lastMessage = null;
    assert.deepEqual(shown(), ['Repair', damageMessage.text]);
    // A later check finds the game files gone: offer and message go together.
    s = status({ installed: null });
    repair = h.repairStands(repair, s);
    assert.deepEqual(shown(), [null, null]);
  });
});

test('during a job the installed summary known before it is kept', () => {
  const before = { busy: null, installed: { buildId: 'b41' }, installedError: null };
  const during = { busy: 'update', installed: null, installedError: null };
  assert.equal(h.keepInstalled(before, during).installed.buildId, 'b41');
  assert.equal(h.keepInstalled(before, { ...during, busy: null }).installed, null);
  assert.equal(h.keepInstalled(null, during).installed, null);
  assert.equal(h.keepInstalled(before, { ...during, installedError: 'damaged' }).installed, null);
});

describe('page files', () => {
  const html = readFileSync(join(UI_DIR, 'index.html'), 'utf8');

  test('exactly the eleven files the launcher serves', () => {
    const files = readdirSync(UI_DIR, { recursive: true, withFileTypes: true })
      .filter((e) => e.isFile())
      .map((e) => relative(UI_DIR, join(e.parentPath ?? e.path, e.name)).split(sep).join('/'))
      .sort();
    assert.deepEqual(files, [
      'app.js', 'assets/Jost-OFL.txt', 'assets/corbelwick-logo.png', 'assets/jost-600.woff2',
      'assets/jost-800.woff2', 'assets/montserrat-OFL.txt', 'assets/montserrat-alternates-800-latin.woff2',
      'assets/montserrat-alternates-OFL.txt', 'assets/montserrat-latin.woff2', 'index.html', 'style.css']);
  });

  test('no inline script or style; the script is one module; every id the script uses is there', () => {
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /\btype="module"/);
    assert.match(scripts[0][1], /\bsrc="app\.js"/);
    assert.equal(scripts[0][2].trim(), '');
    assert.doesNotMatch(html, /<style\b/i);
    assert.doesNotMatch(html, /\sstyle=/i);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
    const source = readFileSync(join(UI_DIR, 'app.js'), 'utf8');
    const ids = JSON.parse(source.match(/const IDS = (\[[^\]]*\])/)[1].replace(/'/g, '"').replace(/,\s*\]/, ']'));
    assert.equal(ids.length, 30);
    for (const id of ids) assert.match(html, new RegExp(`\\bid="${id}"`), id);
    assert.doesNotMatch(source, /^export (?!function human\b)/m, 'the module exports human only');
  });
});
