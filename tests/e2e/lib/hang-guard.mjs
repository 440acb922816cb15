// The end-to-end tests' bounds, and node:test's functions with them. A bound here only ends a
// hang: a test or a wait that reaches one has stopped, it has not been slow. On 8 cores under a
// load average of 55 the slowest test took 34 s (a launcher update, restart included).
import assert from 'node:assert/strict';
import * as node from 'node:test';

// One test, or one before/after hook.
export const TEST_MS = 300_000;
// One wait within a test for a state or an event (the page, the browser, the test host, an
// answer): a part of a test, so it too took at most 34 s there.
export const WAIT_MS = 120_000;

// Each test and hook gets its own bound; a suite gets none, since its time is the sum of its
// tests' and grows with every test added to it.
let guarded = 0;
export function test(name, fn) {
  guarded += 1;
  return node.test(name, { timeout: TEST_MS }, fn);
}
export function before(fn) {
  guarded += 1;
  return node.before(fn, { timeout: TEST_MS });
}
export function after(fn) {
  guarded += 1;
  return node.after(fn, { timeout: TEST_MS });
}
export const describe = (name, fn) => node.describe(name, fn);

// The file's own bound under CTest (E2E_FILE_TIMEOUT_S) is a sum too: it must let every test and
// hook of the file run to its bound, so that it only ever catches a hang outside them.
node.after(() => {
  const file = Number(process.env.E2E_FILE_TIMEOUT_S);
  if (!file) return;
  assert.ok(guarded * TEST_MS < file * 1000,
    `${guarded} tests and hooks of ${TEST_MS / 1000} s each need a CTest TIMEOUT above ${guarded * TEST_MS / 1000} s, not ${file} s`);
});
