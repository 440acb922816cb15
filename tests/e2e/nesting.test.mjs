// Calls whose arguments nest deeply, sent to the test host over plain HTTP: past the shell's limit
// they are refused on the event stream before anything copies them, as text or as an object, for
// the demo dispatcher and the backend alike, and the host goes on answering.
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

// An object whose member "x" holds arrays, `levels` deep in all.
const nested = (levels) => `{"x":${'['.repeat(levels - 1)}${']'.repeat(levels - 1)}}`;

test('arguments nested past the limit are refused and every call is answered once', async () => {
  const { port, token, origin } = host;
  const stream = await openStream(port, `/.shell/events?token=${token}`);
  try {
    const cases = [];
    for (const cmd of ['echo', 'status']) {
      for (const levels of [128, 129, 55_000]) {
        for (const asText of [true, false]) {
          cases.push({ id: `${cmd} ${levels} ${asText ? 'text' : 'object'}`, cmd, levels, asText });
        }
      }
    }
    const post = (body) => request(port, { method: 'POST', path: '/.shell/ipc', body,
      headers: { 'Content-Type': 'application/json', 'X-Shell-Token': token, Origin: origin } });
    for (const c of cases) {
      const args = c.asText ? JSON.stringify(nested(c.levels)) : nested(c.levels);
      const res = await post(`{"id":${JSON.stringify(c.id)},"cmd":"${c.cmd}","args":${args}}`);
      assert.equal(res.status, 204, c.id);
    }
    assert.equal((await post('{"id":"last","cmd":"echo","args":{}}')).status, 204);
    await stream.waitFor((m) => m.id === 'last');

    for (const c of cases) {
      const replies = stream.messages.filter((m) => m.kind === 'reply' && m.id === c.id);
      assert.equal(replies.length, 1, `${c.id}: answered ${replies.length} times`);
      const [reply] = replies;
      if (c.levels > 128) {
        assert.deepEqual(reply, { kind: 'reply', id: c.id, ok: false,
          error: `the arguments of ${c.cmd} could not be read: nested deeper than 128 levels` });
      } else {
        assert.equal(reply.ok, true, `${c.id}: ${reply.error}`);
        if (c.cmd === 'echo') assert.deepEqual(reply.value, JSON.parse(nested(c.levels)), c.id);
      }
    }
  } finally {
    stream.close();
  }
});
