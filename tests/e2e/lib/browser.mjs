// Debian's Chromium under playwright-core, headless, with a throw-away profile. No browser is
// ever downloaded.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { WAIT_MS } from './hang-guard.mjs';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'corbelwick-e2e-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ARGS,
      timeout: WAIT_MS,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
  // Every wait, click and navigation of playwright's: a slow machine only waits longer.
  context.setDefaultTimeout(WAIT_MS);
  return {
    context,
    close: async () => {
      try {
        await context.close();
      } finally {
        rmSync(profile, { recursive: true, force: true });
      }
    },
  };
}

// Runs before any script of every page: records policy violations and, for each script element
// as it enters the document, whether the shell's API object already existed. The parser lets
// mutation observers run before it executes a script it has just inserted.
function watchPage() {
  const record = { violations: [], scripts: [] };
  Object.defineProperty(window, '__e2e', { value: record });
  document.addEventListener('securitypolicyviolation', (e) => {
    record.violations.push({
      directive: e.effectiveDirective, blocked: e.blockedURI, policy: e.originalPolicy,
    });
  });
  new MutationObserver((mutations) => {
    for (const m of mutations) {
      for (const node of m.addedNodes) {
        if (node.nodeName !== 'SCRIPT') continue;
        record.scripts.push({
          src: node.getAttribute('src'),
          inline: !node.hasAttribute('src'),
          shellPresent: Object.prototype.hasOwnProperty.call(window, '__SHELL__'),
        });
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// Runs before any script of a page: records each command call that the page sends and the
// shell's answer to it, in window.__e2eCalls, so that a test can wait until the page has had its
// answers. The recording listener comes before the page's own, so by the time a test sees an
// answer the page has taken it too.
export function watchCalls() {
  const calls = [];
  Object.defineProperty(window, '__e2eCalls', { value: calls });
  const send = window.fetch;
  window.fetch = function fetch(input, init) {
    if (String(input).endsWith('/.shell/ipc') && typeof init?.body === 'string') {
      try {
        const { id, cmd } = JSON.parse(init.body);
        calls.push({ id, cmd, answered: false });
      } catch {
        // Not a call message: nothing to record.
      }
    }
    return send.call(this, input, init);
  };
  const Source = window.EventSource;
  window.EventSource = class extends Source {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const m = JSON.parse(event.data);
        const call = m.kind === 'reply' && calls.find((c) => c.id === m.id);
        if (call) Object.assign(call, { answered: true, ok: m.ok, value: m.value, error: m.error });
      });
    }
  };
}

// A fresh page of the launcher, loaded, with its console collected. `init` adds scripts that run
// before the page's own.
export async function openLauncherPage(context, url, { init = [] } = {}) {
  const page = await context.newPage();
  await page.addInitScript(watchPage);
  for (const script of init) await page.addInitScript(script);
  const messages = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  const response = await page.goto(url, { waitUntil: 'load' });
  return { page, response, console: messages };
}
