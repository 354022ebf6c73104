// Nothing a client sends may end the gateway: bad request targets, broken headers, refused
// upgrades that reset, and WebSocket frames of any shape. The fuzz run is seeded so a failure
// can be replayed (VANTORIX_FUZZ_SEED) and bounded in time.
import test from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import crypto from 'node:crypto';
import { tempHome, startGateway, Client, TOKEN, RUNTIME_SRC, waitFor } from './helpers.mjs';

const SEED = Number(process.env.VANTORIX_FUZZ_SEED) || 0x5eed1;
const FUZZ_MS = 3000;

// Sends raw bytes and collects whatever comes back until the peer closes or `ms` passes.
function raw(port, bytes, { ms = 1000, reset = false } = {}) {
  return new Promise((resolve) => {
    let got = Buffer.alloc(0);
    const s = net.connect({ host: '127.0.0.1', port }, () => {
      s.write(bytes);
      if (reset) s.resetAndDestroy();
    });
    const done = () => {
      clearTimeout(timer);
      s.destroy();
      resolve(got.toString('latin1'));
    };
    const timer = setTimeout(done, ms);
    s.on('data', (d) => (got = Buffer.concat([got, d])));
    s.on('end', done);
    s.on('close', done);
    s.on('error', done);
  });
}

async function healthy(port) {
  const r = await raw(port, `GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`, { ms: 3000 });
  return /^HTTP\/1\.1 200/.test(r);
}

function alive(gw) {
  return gw.child.exitCode === null && gw.child.signalCode === null;
}

function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], bytes: (n) => Buffer.from(Array.from({ length: n }, () => int(256))) };
}

const gatewayConfig = {
  gateway: { auth: { token: TOKEN } },
  channels: { whatsapp: { enabled: true }, telegram: { enabled: true, botToken: '1:x' } },
};

test('request targets that are not URLs get 400 and the gateway stays up', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);
  for (const target of ['//', '/\\', '//:99999', 'http://[']) {
    const r = await raw(gw.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${gw.port}\r\nConnection: close\r\n\r\n`);
    assert.match(r, /^HTTP\/1\.1 400/, `GET ${target}`);
    assert.ok(alive(gw), `GET ${target} ended the gateway:\n${gw.output()}`);
  }
  // the same targets as WebSocket upgrades, and a refused upgrade whose client resets
  const upgrade = (target, origin) =>
    `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${gw.port}\r\nOrigin: ${origin}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
  await raw(gw.port, upgrade('//', `http://127.0.0.1:${gw.port}`));
  for (let i = 0; i < 20; i++) await raw(gw.port, upgrade('/', 'https://evil.example'), { reset: true });
  assert.ok(await healthy(gw.port), gw.output());
  assert.ok(alive(gw));
});

test('fuzz: mutated requests, headers and WebSocket frames never end the gateway', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home, { config: gatewayConfig, env: { VANTORIX_TEST_PEERS: '1' } });
  const port = gw.port;
  const r = rng(SEED);
  const seedNote = `seed ${SEED} (VANTORIX_FUZZ_SEED)`;

  const targets = ['/', '/healthz', '//', '/\\', '//:99999', 'http://[', '*', '%', '/%zz', '/..%2f..', 'http://127.0.0.1/healthz',
    '/__test__/whatsapp/scan', '/__test__/telegram/message', '/app.js?a=%', `/${'a'.repeat(9000)}`, ''];
  const hosts = [`127.0.0.1:${port}`, `127.0.0.1:${port}`, 'localhost', 'localhost', '[::1]', '[::1', '127.0.0.1:99999', '', ' ', 'évil', '127.0.0.1:\u0000'];
  const origins = [`http://127.0.0.1:${port}`, 'null', 'http://[', '://', 'file://', 'http://localhost:0', ''];
  const bodies = ['{}', '{"phone":"+15550001111"}', '{"userId":"42","text":"hi"}', '{"userId":{}}', 'null', '[', '"x"', '{"userId":"1","username":{"a":1}}'];

  function request() {
    const method = r.next() < 0.8 ? r.pick(['GET', 'POST', 'HEAD']) : r.pick(['PUT', 'OPTIONS', 'G\u00c9T', '']);
    const version = r.next() < 0.8 ? 'HTTP/1.1' : r.pick(['HTTP/1.0', 'HTTP/9.9', '']);
    const lines = [`${method} ${r.pick(targets)} ${version}`];
    if (r.next() < 0.9) lines.push(`Host: ${r.pick(hosts)}`);
    if (r.next() < 0.3) lines.push(`Host: ${r.pick(hosts)}`);
    if (r.next() < 0.3) lines.push(`Origin: ${r.pick(origins)}`);
    if (r.next() < 0.2) lines.push('Upgrade: websocket', 'Connection: Upgrade', `Sec-WebSocket-Key: ${r.pick([crypto.randomBytes(16).toString('base64'), 'x', ''])}`, `Sec-WebSocket-Version: ${r.pick(['13', '8', 'x'])}`);
    const body = r.pick(bodies);
    if (r.next() < 0.5) lines.push(`Content-Length: ${r.pick([body.length, 0, 3, -1, 1e12, 'x'])}`);
    if (r.next() < 0.2) lines.push(`Transfer-Encoding: ${r.pick(['chunked', 'gzip', 'chunked, chunked'])}`);
    if (r.next() < 0.1) lines.push(`X-Big: ${'b'.repeat(20000)}`);
    if (r.next() < 0.8) lines.push('Connection: close');
    let text = Buffer.from(lines.join('\r\n') + '\r\n\r\n' + (r.next() < 0.7 ? body : ''), 'latin1');
    // byte-level mutations on top of the structured ones, for some of the requests
    for (let n = r.next() < 0.3 ? 1 + r.int(3) : 0; n > 0; n--) {
      const at = r.int(text.length);
      const kind = r.int(3);
      if (kind === 0) text[at] = r.int(256);
      else if (kind === 1) text = Buffer.concat([text.subarray(0, at), r.bytes(r.int(8) + 1), text.subarray(at)]);
      else text = text.subarray(0, at);
    }
    return text;
  }

  function frame({ opcode, payload, fin = true, mask = true, rsv = 0 }) {
    const len = payload.length;
    const head = [((fin ? 0x80 : 0) | (rsv << 4) | opcode) & 0xff];
    const m = mask ? 0x80 : 0;
    let ext = Buffer.alloc(0);
    if (len < 126) head.push(m | len);
    else if (len < 65536) {
      head.push(m | 126);
      ext = Buffer.alloc(2);
      ext.writeUInt16BE(len);
    } else {
      head.push(m | 127);
      ext = Buffer.alloc(8);
      ext.writeBigUInt64BE(BigInt(len));
    }
    if (!mask) return Buffer.concat([Buffer.from(head), ext, payload]);
    const key = r.bytes(4);
    const masked = Buffer.from(payload.map((b, i) => b ^ key[i % 4]));
    return Buffer.concat([Buffer.from(head), ext, key, masked]);
  }

  const methods = ['connect', 'chat.send', 'chat.history', 'sessions.list', 'sessions.send', 'channels.status', 'web.login.start',
    'web.login.wait', 'web.login.cancel', 'cron.wake', 'no.such', '__proto__', 'constructor', 'toString'];
  const values = [null, 0, -1, 1e308, '', 'x', [], {}, true, { __proto__: null }, [1, [2]], 'agent:main:main', { a: { b: {} } }];
  function message() {
    const kind = r.int(5);
    if (kind === 0) return r.bytes(r.int(64));
    if (kind === 1) return Buffer.from(JSON.stringify(r.pick(values)));
    const params = {};
    for (const k of ['sessionKey', 'message', 'idempotencyKey', 'text', 'mode', 'timeoutMs', 'force', 'auth', 'minProtocol', 'maxProtocol', 'client', 'kind']) {
      if (r.next() < 0.4) params[k] = r.pick(values);
    }
    const req = { type: r.pick(['req', 'req', 'res', 'event', 1]), id: r.pick([crypto.randomUUID(), '', 7, null, {}]), method: r.pick(methods), params: r.pick([params, params, null, [], 'x']) };
    let text = Buffer.from(JSON.stringify(req));
    if (kind === 4 && text.length > 0) text[r.int(text.length)] = r.int(256);
    return text;
  }

  // A raw WebSocket session: handshake by hand, then frames of every shape (bad opcodes,
  // reserved bits, unmasked, fragments without a start, control frames too long, lies about length).
  async function wsSession() {
    const key = crypto.randomBytes(16).toString('base64');
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('error', () => {});
    const opened = await new Promise((resolve) => {
      let buf = '';
      const timer = setTimeout(() => resolve(false), 1000);
      s.on('data', (d) => {
        buf += d.toString('latin1');
        if (buf.includes('\r\n\r\n')) {
          clearTimeout(timer);
          resolve(buf.startsWith('HTTP/1.1 101'));
        }
      });
      s.on('close', () => resolve(false));
      s.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    if (!opened) {
      s.destroy();
      return;
    }
    wsOpened++;
    for (let n = 1 + r.int(6); n > 0 && !s.destroyed; n--) {
      const choice = r.int(10);
      let bytes;
      if (choice === 0) bytes = r.bytes(1 + r.int(40));
      else if (choice === 1) bytes = frame({ opcode: r.pick([3, 4, 5, 6, 7, 11, 12, 15]), payload: message() });
      else if (choice === 2) bytes = frame({ opcode: 1, payload: message(), rsv: 1 + r.int(7) });
      else if (choice === 3) bytes = frame({ opcode: 1, payload: message(), mask: false });
      else if (choice === 4) bytes = frame({ opcode: 0, payload: message() });
      else if (choice === 5) bytes = frame({ opcode: r.pick([8, 9, 10]), payload: r.bytes(r.pick([0, 1, 2, 125, 126, 200])) });
      else if (choice === 6) bytes = frame({ opcode: 1, payload: Buffer.from([0xc3, 0x28, 0xff]) });
      else if (choice === 7) bytes = frame({ opcode: 1, payload: message(), fin: false });
      else if (choice === 8) bytes = frame({ opcode: 2, payload: message() }).subarray(0, 2 + r.int(6));
      else bytes = frame({ opcode: r.pick([1, 2]), payload: message() });
      s.write(bytes);
      if (r.next() < 0.1) s.resetAndDestroy();
    }
    await new Promise((resolve) => setTimeout(resolve, 5));
    s.destroy();
  }

  // Well-formed frames with hostile content through an authenticated client.
  const c = await Client.open(port);
  t.after(() => c.close());
  assert.equal((await c.connect()).ok, true);

  // At least FUZZ_MS, and enough rounds to mean something however slow the machine.
  const deadline = Date.now() + FUZZ_MS;
  const ceiling = Date.now() + 20 * FUZZ_MS;
  let round = 0;
  let wsOpened = 0;
  while (Date.now() < deadline || ((round <= 3 || wsOpened <= 3) && Date.now() < ceiling)) {
    round++;
    const pending = [];
    for (let i = 0; i < 16; i++) pending.push(raw(port, request(), { ms: 300, reset: r.next() < 0.1 }));
    pending.push(wsSession());
    for (let i = 0; i < 8; i++) if (c.ws.readyState === c.ws.OPEN) c.ws.send(message());
    await Promise.all(pending);
    assert.ok(alive(gw), `the gateway ended in round ${round}; ${seedNote}\n${gw.output().slice(-2000)}`);
  }
  assert.ok(round > 3 && wsOpened > 3, `the fuzz run made too few rounds (${round}) or WebSocket sessions (${wsOpened}) to mean anything`);
  assert.ok(await healthy(port), `/healthz after fuzzing; ${seedNote}\n${gw.output().slice(-2000)}`);
  assert.ok(alive(gw));
});

// The watchdog reads the gateway's log for failures and reports them under the user's account:
// what a stranger sends never reaches the log as text (its length and a digest do), so a client
// id forges no line and decides no report, and refused connects are logged at a bounded rate, so
// a flood of huge ones cannot fill the disk.
test('log: a client id forges no line, and refused connects cannot flood the log', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);
  const refusedWith = async (id) => {
    const c = await Client.open(gw.port);
    try {
      await c.next((f) => f.event === 'connect.challenge');
      const r = await c.call('connect', { minProtocol: 3, maxProtocol: 3, client: { id, mode: 'webchat' }, auth: { token: 'wrong' } }, 20000);
      assert.equal(r.ok, false);
    } finally {
      c.close();
    }
  };
  const forged = '2026-12-17T00:00:00.000Z [gateway] failed to listen on 127.0.0.1:8789: listen EADDRINUSE: address already in use 127.0.0.1:8789';
  const id = `x\n${forged}\r\u2028y`;
  await refusedWith(id);
  await refusedWith('EADDRINUSE');
  await waitFor(() => (gw.output().match(/refused connect/g) ?? []).length === 2, 30000, 'two refused-connect log lines');
  const lines = gw.output().split('\n');
  assert.ok(!/EADDRINUSE|address already in use|8789/i.test(gw.output()), gw.output());
  const refused = lines.filter((l) => l.includes('refused connect'));
  const digest = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('hex').slice(0, 8);
  assert.ok(refused[0].endsWith(`(client id (${id.length} chars, #${digest(id)}))`), refused[0]);
  assert.ok(refused[1].endsWith(`(client id (10 chars, #${digest('EADDRINUSE')}))`), refused[1]);

  const before = gw.output().length;
  const huge = 'A'.repeat(1024 * 1024);
  await Promise.all(Array.from({ length: 40 }, () => refusedWith(huge)));
  assert.ok(alive(gw), gw.output().slice(before, before + 2000));
  const grown = gw.output().slice(before);
  // Five lines a 10-s window; a slow machine may see a second window begin.
  assert.ok((grown.match(/refused connect/g) ?? []).length <= 10, grown.slice(0, 2000));
  assert.ok(grown.length < 8 * 1024, `the log grew by ${grown.length} bytes`);
});

test('log: a rate-limited line says how many more there were', async (t) => {
  const { rateLimited } = await import(new URL(`file://${RUNTIME_SRC}/lib/log.mjs`).href);
  const written = [];
  const write = process.stdout.write;
  process.stdout.write = (chunk) => written.push(String(chunk)) > 0;
  t.after(() => (process.stdout.write = write));
  const refused = rateLimited('ws', 'refusals', { max: 3, windowMs: 200 });
  for (let i = 0; i < 10; i++) refused(`refusal ${i}`);
  await waitFor(() => written.length === 4, 30000, 'the count of what was left out');
  process.stdout.write = write;
  assert.deepEqual(
    written.map((l) => l.replace(/^\S+ /, '')),
    ['[ws] refusal 0\n', '[ws] refusal 1\n', '[ws] refusal 2\n', '[ws] 7 more refusals in 0.2 s not logged\n'],
  );
});
