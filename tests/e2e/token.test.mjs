// The per-launch token and the origin checks of the loopback transport, over plain HTTP: the page,
// the command channel and the event stream are refused to whoever lacks them.
import assert from 'node:assert/strict';
import { after, before, test } from './lib/hang-guard.mjs';
import { startHost } from './lib/host.mjs';
import { openStream, request } from './lib/http.mjs';

let host;

before(async () => { host = await startHost(); });
after(async () => {
  const ended = await host?.stop();
  if (ended) assert.equal(ended.code, 0, `the test host did not end cleanly: ${JSON.stringify(ended)}`);
});

const callBody = (id) => JSON.stringify({ id, cmd: 'echo', args: { id } });

test('requests without the token, with a wrong one or from elsewhere are refused', async () => {
  const { port, token, origin } = host;
  const wrong = [
    token.slice(0, -1),                                 // one character short
    `${token}0`,                                        // one character long
    token.slice(0, -1) + (token.endsWith('0') ? '1' : '0'),  // last character changed
    token.toUpperCase() === token ? token.toLowerCase() : token.toUpperCase(),
    '', '0'.repeat(token.length),
  ];
  const post = (headers) => ({ method: 'POST', path: '/.shell/ipc', body: callBody('refused'),
    headers: { 'Content-Type': 'application/json', ...headers } });
  const cases = [
    ['the page without a token', { path: '/' }],
    ['an unknown path without a token', { path: '/no/such/page' }],
    ['the page with the token in another parameter', { path: `/?tok=${token}` }],
    ['the page with the token as a header only', { path: '/', headers: { 'X-Shell-Token': token } }],
    ['the page under another host name', { path: `/?token=${token}`, headers: { Host: `rebound.example:${port}` } }],
    ['the page under localhost', { path: `/?token=${token}`, headers: { Host: `localhost:${port}` } }],
    ['a call without the token', post({ Origin: origin })],
    ['a call with the token in the address only', { ...post({ Origin: origin }), path: `/.shell/ipc?token=${token}` }],
    ['a call without an origin', post({ 'X-Shell-Token': token })],
    ['a call from another site', post({ 'X-Shell-Token': token, Origin: 'http://evil.example' })],
    ['a call from another port', post({ 'X-Shell-Token': token, Origin: `http://127.0.0.1:${port + 1}` })],
    ['a call from an opaque origin', post({ 'X-Shell-Token': token, Origin: 'null' })],
    ['a call under another host name', post({ 'X-Shell-Token': token, Origin: origin, Host: `rebound.example:${port}` })],
    ...wrong.map((t, i) => [`the page with wrong token ${i}`, { path: `/?token=${encodeURIComponent(t)}` }]),
    ...wrong.map((t, i) => [`a call with wrong token ${i}`, post({ 'X-Shell-Token': t, Origin: origin })]),
  ];
  for (const [what, options] of cases) {
    const res = await request(port, options);
    assert.equal(res.status, 403, what);
    assert.ok(!res.text.includes(token), `${what}: the answer holds the token`);
    assert.equal(res.headers['content-security-policy'], undefined, `${what}: served as the page`);
  }

  const streams = [
    ['the event stream without the token', '/.shell/events', {}],
    ['the event stream with a wrong token', `/.shell/events?token=${'0'.repeat(token.length)}`, {}],
    ['the event stream with the token as a header only', '/.shell/events', { 'X-Shell-Token': token }],
    ['the event stream under another host name', `/.shell/events?token=${token}`, { Host: `rebound.example:${port}` }],
    ['the event stream from another site', `/.shell/events?token=${token}`, { Origin: 'http://evil.example' }],
  ];
  for (const [what, path, headers] of streams) {
    const stream = await openStream(port, path, headers);
    stream.close();
    assert.equal(stream.status, 403, what);
  }
});

test('with the token, a call from the page\'s origin is answered on the event stream', async () => {
  const { port, token, origin } = host;
  const page = await request(port, { path: `/?token=${token}` });
  assert.equal(page.status, 200);
  assert.ok(page.text.includes(`<meta name="shell-token" content="${token}">`));

  const stream = await openStream(port, `/.shell/events?token=${token}`);
  try {
    assert.equal(stream.status, 200);
    assert.match(stream.headers['content-type'], /^text\/event-stream/);
    const res = await request(port, { method: 'POST', path: '/.shell/ipc', body: callBody('plain-http'),
      headers: { 'Content-Type': 'application/json', 'X-Shell-Token': token, Origin: origin } });
    assert.equal(res.status, 204);
    const reply = await stream.waitFor((m) => m.kind === 'reply' && m.id === 'plain-http');
    assert.deepEqual(reply, { kind: 'reply', id: 'plain-http', ok: true, value: { id: 'plain-http' } });
  } finally {
    stream.close();
  }
});

test('refused calls never reach the dispatcher', async () => {
  const { port, token, origin } = host;
  const stream = await openStream(port, `/.shell/events?token=${token}`);
  try {
    const send = (id, headers) => request(port, { method: 'POST', path: '/.shell/ipc', body: callBody(id),
      headers: { 'Content-Type': 'application/json', ...headers } });
    assert.equal((await send('no-token', { Origin: origin })).status, 403);
    assert.equal((await send('no-origin', { 'X-Shell-Token': token })).status, 403);
    assert.equal((await send('foreign', { 'X-Shell-Token': token, Origin: 'http://evil.example' })).status, 403);
    // Calls are answered in order, so once this one is answered the refused ones would have been.
    assert.equal((await send('last', { 'X-Shell-Token': token, Origin: origin })).status, 204);
    await stream.waitFor((m) => m.id === 'last');
    const early = await stream.waitFor((m) => m.id === 'last' || ['no-token', 'no-origin', 'foreign'].includes(m.id));
    assert.equal(early.id, 'last');
  } finally {
    stream.close();
  }
});
