// Plain HTTP to the test host, with the request path and headers sent exactly as given.
import { request as httpRequest } from 'node:http';
import { WAIT_MS } from './hang-guard.mjs';

export function request(port, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const data = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: data, text: data.toString('utf8') });
      });
      res.on('error', reject);
    });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`${method} ${path}: no answer in time`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The server-sent event stream: resolves once the response starts, with its status and, for an
// open stream, the JSON messages that have arrived, waitFor(predicate) over them, and close().
export function openStream(port, path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port, path, headers, agent: false }, (res) => {
      if (res.statusCode !== 200) {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, close: () => {} }));
        return;
      }
      const messages = [];
      const waiters = [];
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (text) => {
        buffer += text;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          for (const line of block.split('\n')) {
            if (line.startsWith('data: ')) messages.push(JSON.parse(line.slice(6)));
          }
        }
        for (const w of [...waiters]) w();
      });
      res.on('error', () => {});
      const waitFor = (predicate) => new Promise((ok, fail) => {
        const check = () => {
          const found = messages.find(predicate);
          if (!found) return;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          ok(found);
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(check), 1);
          fail(new Error(`${path}: the awaited message did not arrive`));
        }, WAIT_MS);
        waiters.push(check);
        check();
      });
      resolve({ status: res.statusCode, headers: res.headers, messages, waitFor, close: () => req.destroy() });
    });
    req.setTimeout(WAIT_MS, () => req.destroy(new Error(`GET ${path}: no answer in time`)));
    req.on('error', (e) => { if (!req.destroyed) reject(e); });
    req.end();
  });
}
