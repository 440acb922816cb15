// The launcher's page in Chromium, talking to the test host's demo dispatcher over the loopback
// transport: the API object, calls and their answers, events, and which shell commands the page
// may call.
import assert from 'node:assert/strict';
import { after, before, describe, test } from './lib/hang-guard.mjs';
import { launchBrowser, openLauncherPage } from './lib/browser.mjs';
import { startHost } from './lib/host.mjs';

let host;
let browser;
let page;
let pageConsole;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  ({ page, console: pageConsole } = await openLauncherPage(browser.context, host.url));
});

after(async () => {
  try {
    await browser?.close();
  } finally {
    const ended = await host?.stop();
    if (ended) assert.equal(ended.code, 0, `the test host did not end cleanly: ${JSON.stringify(ended)}`);
  }
});

// invoke() in the page, settled into { ok, value } or { ok: false, error }.
const call = (cmd, args) => page.evaluate(
  ([c, a]) => window.__SHELL__.invoke(c, a).then(
    (value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) })),
  [cmd, args]);

describe('the page', () => {
  test('is the launcher page, with the API object in place before any page script', async () => {
    assert.equal(await page.title(), 'corbelwick');
    const seen = await page.evaluate(() => {
      const d = Object.getOwnPropertyDescriptor(window, '__SHELL__');
      return {
        scripts: window.__e2e.scripts,
        writable: d?.writable, configurable: d?.configurable,
        frozen: Object.isFrozen(window.__SHELL__),
        api: ['invoke', 'listen', 'emit'].map((k) => typeof window.__SHELL__[k]),
        dialogs: ['open', 'ask'].map((k) => typeof window.__SHELL__.dialog[k]),
      };
    });
    assert.ok(seen.scripts.length >= 1, 'no script entered the page');
    assert.deepEqual(seen.scripts[0], { src: '/.shell/api.js', inline: false, shellPresent: false },
      'the shell\'s script is the first of the page');
    for (const later of seen.scripts.slice(1)) {
      assert.equal(later.shellPresent, true, `page script ${later.src ?? '(inline)'} ran before the API object existed`);
    }
    assert.deepEqual([seen.writable, seen.configurable, seen.frozen], [false, false, true]);
    assert.deepEqual(seen.api, ['function', 'function', 'function']);
    assert.deepEqual(seen.dialogs, ['function', 'function']);
  });

  test('loads within its own security policy', async () => {
    const violations = await page.evaluate(() => window.__e2e.violations);
    assert.deepEqual(violations, [], `console: ${pageConsole.join('\n')}`);
  });
});

describe('invoke', () => {
  const payload = {
    text: 'grüße, 世界 "quoted" \\ back\nline', number: -12.5, big: 9007199254740991,
    yes: true, none: null, list: [1, 'two', { three: [3] }], empty: {},
  };
  const cases = [
    { what: 'a command resolves with its JSON result', cmd: 'echo', args: payload,
      expect: { ok: true, value: payload } },
    { what: 'a call without arguments sends an empty object', cmd: 'echo', args: undefined,
      expect: { ok: true, value: {} } },
    { what: 'a failing command rejects with its message', cmd: 'fail', args: { message: 'the disk is full' },
      expect: { ok: false, error: 'the disk is full' } },
    { what: 'an unknown backend command is refused by name', cmd: 'no_such_command', args: {},
      expect: { ok: false, error: 'command no_such_command not found' } },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      assert.deepEqual(await call(c.cmd, c.args), c.expect);
    });
  }

  test('many calls at once each get their own answer', async () => {
    const answers = await page.evaluate(() => Promise.all(
      Array.from({ length: 200 }, (_, i) => (i % 2
        ? window.__SHELL__.invoke('echo', { i })
        : window.__SHELL__.invoke('fail', { message: `no ${i}` }).catch((e) => e)))));
    assert.deepEqual(answers, Array.from({ length: 200 }, (_, i) => (i % 2 ? { i } : `no ${i}`)));
  });
});

describe('listen', () => {
  test('a handler gets the event with its payload, and nothing after it stops listening', async () => {
    const got = await page.evaluate(async () => {
      const shell = window.__SHELL__;
      const seen = [];
      const stop = await shell.listen('e2e-one', (e) => seen.push({ event: e.event, payload: e.payload }));
      await shell.invoke('emit', { event: 'e2e-one', payload: { first: [1, 2] } });
      await shell.invoke('emit', { event: 'e2e-other', payload: 'not for us' });
      await shell.invoke('emit', { event: 'e2e-one', payload: 'second' });
      await stop();
      await shell.invoke('emit', { event: 'e2e-one', payload: 'after stop' });
      // Events and answers share one ordered channel: once this answer is in, every earlier event
      // has been delivered.
      await shell.invoke('echo', {});
      return seen;
    });
    assert.deepEqual(got, [
      { event: 'e2e-one', payload: { first: [1, 2] } },
      { event: 'e2e-one', payload: 'second' },
    ]);
  });

  test('a burst from a backend thread arrives complete and in order, before its answer', async () => {
    const count = 2000;
    const got = await page.evaluate(async (n) => {
      const shell = window.__SHELL__;
      const a = [];
      const b = [];
      const stopA = await shell.listen('e2e-burst', (e) => a.push(e.payload.n));
      const stopB = await shell.listen('e2e-burst', (e) => b.push(e.payload.n));
      const answer = await shell.invoke('burst', { event: 'e2e-burst', count: n });
      const atAnswer = [a.length, b.length];
      await stopA();
      await stopB();
      return { answer, atAnswer, a, b };
    }, count);
    const expected = Array.from({ length: count }, (_, i) => i);
    assert.equal(got.answer, count);
    assert.deepEqual(got.atAnswer, [count, count]);
    assert.deepEqual(got.a, expected);
    assert.deepEqual(got.b, expected);
  });
});

describe('the page\'s shell commands', () => {
  test('commands outside the allowed set are refused', async () => {
    const refused = [
      'dialog:save', 'dialog:confirm', 'window:set-size', 'window:close', 'window:set-fullscreen',
      'window:set-always-on-top', 'webview:set-zoom', 'updater:check', 'updater:download-and-install',
      'process:exit', 'fs:read-file', 'shell:open', 'http:fetch', 'event:', ':listen', 'EVENT:LISTEN',
    ];
    for (const cmd of refused) {
      assert.deepEqual(await call(cmd, {}),
        { ok: false, error: `shell command ${cmd} is not allowed in window main` }, cmd);
    }
  });

  test('allowed commands get past the check', async () => {
    // This transport has no native dialogs and few window facilities; what matters is that the
    // answer is the command's own, not a refusal.
    for (const cmd of ['dialog:open', 'dialog:message', 'app:version', 'window:title', 'path:join',
      'event:emit', 'event:unlisten']) {
      const answer = await call(cmd, { event: 'e2e-none', handler: 'none' });
      assert.ok(answer.ok || !/not allowed/.test(answer.error), `${cmd}: ${answer.error}`);
    }
  });

  test('a backend command such as start_job goes to the dispatcher', async () => {
    const answer = await call('start_job', { kind: 'update' });
    // The backend reads its arguments strictly: the member it needs is missing.
    assert.deepEqual(answer, { ok: false,
      error: 'the arguments of start_job could not be read: missing field `job` at line 1 column 17' });
  });

  test('a call whose text the shell cannot read is still answered', async () => {
    // A lone surrogate survives the page's JSON encoding as an escape the shell refuses.
    const args = await call('start_job', { job: '\ud800' });
    assert.equal(args.ok, false);
    assert.match(args.error, /^the arguments of start_job could not be read: .*surrogate/);
    const name = await call('\ud800', {});
    assert.equal(name.ok, false);
    assert.match(name.error, /^the call could not be read: .*surrogate/);
  });
});
