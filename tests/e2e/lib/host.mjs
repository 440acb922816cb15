// Starts the launcher's test host on the loopback transport and stops it again. The host prints
// "ready http://127.0.0.1:<port>/?token=<token>" once it listens.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { WAIT_MS } from './hang-guard.mjs';

export function hostBinary() {
  const path = process.env.LAUNCHER_TEST_HOST;
  if (!path) throw new Error('LAUNCHER_TEST_HOST must name the built launcher_test_host');
  return path;
}

// Every host ever started by this process, so that none outlives it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function exited(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// `args` go to the host's command line, `env` adds to its environment (a store, for example).
// `home` names the folder that holds the host's per-user folders, so that a second host finds
// what the first left; it is the caller's to remove. Without it the host gets a throw-away one.
export async function startHost({ args = [], env = {}, home: given } = {}) {
  // The host's per-user folders point into a throw-away folder, never at the user's own.
  const home = given ?? mkdtempSync(join(tmpdir(), 'corbelwick-e2e-host-'));
  const child = spawn(hostBinary(), args, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: home,
      ...env,
    },
  });
  running.add(child);
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  const done = exited(child);

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    let result;
    try {
      result = await withTimeout(done, WAIT_MS, 'the test host ending on SIGTERM');
    } catch (error) {
      child.kill('SIGKILL');
      await done;
      result = { code: null, signal: 'SIGKILL', error: error.message };
    }
    running.delete(child);
    if (!given) rmSync(home, { recursive: true, force: true });
    return { ...result, stderr };
  };

  // Every "ready" line: the first when the host listens, a later one when the program that it
  // restarted into (a launcher update) listens in its place.
  const readyLines = [];
  const readyWaiters = [];
  const lines = createInterface({ input: child.stdout });
  lines.on('line', (line) => {
    if (!line.startsWith('ready ')) return;
    readyLines.push(line.slice('ready '.length).trim());
    readyWaiters.splice(0).forEach((wake) => wake());
  });
  const readyNumber = (n) => new Promise((resolve, reject) => {
    const look = () => {
      if (readyLines.length > n) resolve(readyLines[n]);
      else readyWaiters.push(look);
    };
    look();
    done.then(({ code, signal }) =>
      reject(new Error(`the test host ended before it was ready (${code ?? signal}): ${stderr}`)));
  });
  let url;
  try {
    url = await withTimeout(readyNumber(0), WAIT_MS, 'the test host becoming ready');
  } catch (error) {
    await stop();
    throw error;
  }
  const parsed = new URL(url);
  if (parsed.hostname !== '127.0.0.1') {
    await stop();
    throw new Error(`the test host listens on ${parsed.hostname}, not on 127.0.0.1`);
  }
  return {
    url,
    origin: parsed.origin,
    port: Number(parsed.port),
    token: parsed.searchParams.get('token'),
    home,
    stop,
    // The address that the restarted program prints, the n-th start after the first.
    readyAgain: (n = 1) => withTimeout(readyNumber(n), WAIT_MS, 'the restarted host becoming ready'),
  };
}
