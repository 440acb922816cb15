// Debian's Chromium under playwright-core, headless, with a throw-away profile. No browser is
// ever downloaded.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// Generous bounds: a slow machine only waits longer, a hang still ends.
export const WAIT_MS = 30_000;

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
      timeout: 60_000,
    });
  } catch (error) {
    rmSync(profile, { recursive: true, force: true });
    throw error;
  }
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

// A fresh page of the launcher, loaded, with its console collected.
export async function openLauncherPage(context, url) {
  const page = await context.newPage();
  await page.addInitScript(watchPage);
  const messages = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`pageerror: ${e.message}`));
  const response = await page.goto(url, { waitUntil: 'load' });
  return { page, response, console: messages };
}
