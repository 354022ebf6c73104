import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempHome, startGateway, Client, WebSocket, TOKEN, writeConfig, readJson, cli, waitFor } from './helpers.mjs';

test('handshake: challenge first, wrong token refused and logged, methods before connect refused', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);

  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.next(() => true);
  assert.equal(c.frames[0].type, 'event');
  assert.equal(c.frames[0].event, 'connect.challenge');

  const early = await c.call('sessions.list');
  assert.equal(early.ok, false);
  assert.match(early.error.message, /unauthorized/);

  const wrong = await c.connect('b'.repeat(48));
  assert.equal(wrong.ok, false);
  assert.match(wrong.error.message, /unauthorized/);
  await waitFor(() => /refused connect/.test(gw.output()), 30000, 'the refused-connect log line');
  assert.ok(!gw.output().includes('b'.repeat(48)) && !gw.output().includes(TOKEN), 'tokens never reach the log');

  for (const bad of [{ minProtocol: 4, maxProtocol: 4 }, { minProtocol: 1, maxProtocol: 2 }]) {
    const r = await c.call('connect', { ...bad, auth: { token: TOKEN } });
    assert.equal(r.ok, false);
  }
  const stillLocked = await c.call('channels.status');
  assert.equal(stillLocked.ok, false);

  const ok = await c.call('connect', { minProtocol: 3, maxProtocol: 3, auth: { token: TOKEN } });
  assert.equal(ok.ok, true);
  assert.equal(ok.payload.protocol, 3);
  assert.equal((await c.call('sessions.list')).ok, true);
  // Names an object has of its own kind are no methods.
  for (const name of ['toString', 'constructor', '__proto__', 'hasOwnProperty', 'valueOf']) {
    const r = await c.call(name);
    assert.equal(r.ok, false, name);
    assert.equal(r.error.code, 'UNKNOWN_METHOD', name);
  }
});

test('connect reads the token at connect time and refuses all when none is configured', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home, { config: {} });
  const c1 = await Client.open(gw.port);
  t.after(() => c1.close());
  assert.equal((await c1.connect('')).ok, false);
  assert.equal((await c1.call('connect', { minProtocol: 3, maxProtocol: 3, auth: {} })).ok, false);

  writeConfig(gw.stateDir, { gateway: { auth: { token: TOKEN } } });
  const c2 = await Client.open(gw.port);
  t.after(() => c2.close());
  assert.equal((await c2.connect(TOKEN)).ok, true);
});

test('a foreign Origin cannot open the WebSocket', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);
  await assert.rejects(Client.open(gw.port, { Origin: 'https://evil.example' }));
  await assert.rejects(Client.open(gw.port, { Origin: `http://127.0.0.1:${gw.port}`, Host: 'evil.example' }));
  const noOrigin = await Client.open(gw.port, {});
  noOrigin.close();
});

test('method replies have the shapes the application reads', async (t) => {
  const home = tempHome(t);
  const workspace = path.join(home, 'ws');
  const gw = await startGateway(t, home, { config: { gateway: { auth: { token: TOKEN } }, agents: { defaults: { workspace } } } });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  assert.equal((await c.connect()).ok, true);

  const list = await c.call('sessions.list');
  assert.equal(list.ok, true);
  const first = list.payload.sessions.find((s) => s.channel === 'webchat');
  assert.equal(typeof first.sessionKey, 'string');

  const sent = await c.call('sessions.send', { sessionKey: 'main', message: '[SKILL_LOAD] x', kind: 'systemEvent' });
  assert.equal(sent.ok, true);
  assert.equal(sent.payload.sessionKey, 'agent:main:main');

  const chat = await c.call('chat.send', { sessionKey: 'agent:main:main', message: 'hi', deliver: false, idempotencyKey: 'k-1' });
  assert.equal(chat.ok, true);
  assert.equal(typeof chat.payload.runId, 'string');
  const again = await c.call('chat.send', { sessionKey: 'agent:main:main', message: 'hi', deliver: false, idempotencyKey: 'k-1' });
  assert.equal(again.payload.runId, chat.payload.runId, 'same idempotencyKey, same run');
  const noKey = await c.call('chat.send', { sessionKey: 'agent:main:main', message: 'hi' });
  assert.equal(noKey.ok, false);
  const history = await c.call('chat.history', { sessionKey: 'agent:main:main' });
  assert.deepEqual(history.payload.messages.filter((m) => m.role === 'user').map((m) => m.text), ['hi']);
  assert.ok(history.payload.messages.some((m) => m.kind === 'systemEvent'));

  const status = await c.call('channels.status');
  assert.equal(status.ok, true);
  assert.equal(status.payload.channels.whatsapp.connected, false);

  // WhatsApp is not enabled: the login provider is unavailable
  const start = await c.call('web.login.start', { force: true, timeoutMs: 60000 });
  assert.equal(start.ok, false);
  assert.match(start.error.message.toLowerCase(), /not available/);
  assert.equal((await c.call('web.login.cancel')).ok, true);

  const wake = await c.call('cron.wake', { text: 'check things', mode: 'now' });
  assert.equal(wake.ok, true);
  assert.equal(wake.payload.action, null, 'no repair target in this workspace');
  assert.equal((await c.call('cron.wake', {})).ok, false);

  const unknown = await c.call('no.such.method');
  assert.equal(unknown.ok, false);
});

test('replies are matched by id while events and other replies interleave', async (t) => {
  const home = tempHome(t);
  const config = { gateway: { auth: { token: TOKEN } }, channels: { whatsapp: { enabled: true } } };
  const gw = await startGateway(t, home, { config, env: { VANTORIX_TEST_PEERS: '1' } });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  assert.equal((await c.call('web.login.start', { force: true, timeoutMs: 1000 })).ok, true);

  // a long poll stays open while other requests are answered and events pushed
  const wait = c.send('web.login.wait', { timeoutMs: 10000 });
  const chat = c.send('chat.send', { sessionKey: 'agent:main:main', message: 'hello', deliver: false, idempotencyKey: 'x1' });
  const list = c.send('sessions.list');
  const chatReply = await c.next((f) => f.id === chat);
  await c.next((f) => f.event === 'chat' && f.payload.runId === chatReply.payload.runId && f.payload.message.role === 'assistant');
  const listReply = await c.next((f) => f.id === list);
  assert.equal(c.frames.some((f) => f.id === wait), false, 'the long poll is still open');

  await fetch(`http://127.0.0.1:${gw.port}/__test__/whatsapp/scan`, { method: 'POST', body: '{}' });
  const waitReply = await c.next((f) => f.id === wait);
  assert.equal(waitReply.payload.connected, true);
  assert.equal(typeof chatReply.payload.runId, 'string');
  assert.ok(Array.isArray(listReply.payload.sessions));
  const at = (id) => c.frames.findIndex((f) => f.id === id && f.type !== 'event');
  const firstEvent = c.frames.findIndex((f, i) => i > at(chat) && f.event === 'chat');
  assert.ok(firstEvent > at(chat) && firstEvent < at(wait), 'events arrived between replies');
  assert.ok(at(list) < at(wait), 'a later request was answered first');
  assert.ok(c.frames.filter((f) => f.type === 'event').every((f) => f.id === undefined), 'events carry no request id');
});

test('onboarding message removes the flag and gets an answer', async (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  const flag = path.join(state, 'workspace', 'onboarding_pending');
  fs.mkdirSync(path.dirname(flag), { recursive: true });
  fs.writeFileSync(flag, '');
  const gw = await startGateway(t, home, { profile: 'quorvane', config: { gateway: { auth: { token: TOKEN } }, agents: { defaults: { workspace: path.join(state, 'workspace') } } } });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  const r = await c.call('chat.send', { sessionKey: 'agent:main:main', message: '__onboarding_start__', deliver: false, idempotencyKey: crypto.randomUUID() });
  assert.equal(r.ok, true);
  await c.next((f) => f.event === 'chat' && f.payload.message.role === 'assistant');
  assert.equal(fs.existsSync(flag), false);
});

test('WhatsApp web login: QR, wait, phone scan by the test peer, linked after restart', async (t) => {
  const home = tempHome(t);
  const config = { gateway: { auth: { token: TOKEN } }, channels: { whatsapp: { enabled: true } } };
  const gw = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();

  const scanUrl = `http://127.0.0.1:${gw.port}/__test__/whatsapp/scan`;
  assert.equal((await fetch(scanUrl, { method: 'POST', body: '{}' })).status, 409, 'nothing to scan yet');

  const start = await c.call('web.login.start', { force: true, timeoutMs: 60000 });
  assert.equal(start.ok, true, JSON.stringify(start.error));
  assert.match(start.payload.qrDataUrl, /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);
  const png = Buffer.from(start.payload.qrDataUrl.slice('data:image/png;base64,'.length), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');

  const still = await c.call('web.login.wait', { timeoutMs: 200 });
  assert.equal(still.ok, true);
  assert.equal(still.payload.connected, false);
  assert.match(still.payload.message, /still waiting/i);

  const waitId = c.send('web.login.wait', { timeoutMs: 20000 });
  const scan = await fetch(scanUrl, { method: 'POST', body: JSON.stringify({ phone: '+15550001111' }) });
  assert.equal(scan.status, 200);
  const linked = await c.next((f) => f.id === waitId);
  assert.equal(linked.payload.connected, true);

  const creds = path.join(gw.stateDir, 'credentials', 'whatsapp', 'default', 'creds.json');
  assert.equal(fs.statSync(creds).mode & 0o777, 0o600);
  assert.equal((await c.call('channels.status')).payload.channels.whatsapp.connected, true);
  assert.match(gw.output(), /\[whatsapp\] Listening for personal WhatsApp/);

  // after a restart the linked account is listening again
  gw.child.kill('SIGTERM');
  await gw.exited;
  const gw2 = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  assert.match(gw2.output(), /\[whatsapp\] Listening for personal WhatsApp/);
  const c2 = await Client.open(gw2.port);
  t.after(() => c2.close());
  await c2.connect();
  assert.equal((await c2.call('channels.status')).payload.channels.whatsapp.connected, true);
  const relink = await c2.call('web.login.start', { force: false, timeoutMs: 1000 });
  assert.equal(relink.payload.qrDataUrl, undefined);

  // cancel ends a pending wait
  await c2.call('web.login.start', { force: true, timeoutMs: 1000 });
  const w = c2.send('web.login.wait', { timeoutMs: 20000 });
  assert.equal((await c2.call('web.login.cancel')).payload.cancelled, true);
  assert.equal((await c2.next((f) => f.id === w)).payload.connected, false);
});

test('Telegram pairing: a sender asks, the command line approves, a wrong code is refused', async (t) => {
  const home = tempHome(t);
  const config = { gateway: { auth: { token: TOKEN } }, channels: { telegram: { enabled: true, botToken: '1:x' } } };
  const gw = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  const url = `http://127.0.0.1:${gw.port}/__test__/telegram/message`;
  const ask = async () => (await fetch(url, { method: 'POST', body: JSON.stringify({ userId: '42', username: 'u', text: 'hi' }) })).json();
  const first = await ask();
  assert.match(first.pairingCode, /^\d{5}-[A-Z]{5}$/);
  assert.equal((await ask()).pairingCode, first.pairingCode, 'a pending request keeps its code');

  const wrong = cli(home, ['--profile', 'quorvane', 'pairing', 'approve', 'telegram', '00000-AAAAA']);
  assert.notEqual(wrong.status, 0);
  assert.ok(!/approved|success/i.test(wrong.stdout + wrong.stderr), 'the app reads these words as success');

  const ok = cli(home, ['--profile', 'quorvane', 'pairing', 'approve', 'telegram', first.pairingCode.toLowerCase()]);
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /approved/i);
  assert.deepEqual(await ask(), { paired: true });
  assert.notEqual(cli(home, ['--profile', 'quorvane', 'pairing', 'approve', 'telegram', first.pairingCode]).status, 0, 'a code is used once');
});

test('sessions carry the channel their key names, the most recently active first', async (t) => {
  const home = tempHome(t);
  const config = {
    gateway: { auth: { token: TOKEN } },
    channels: { telegram: { enabled: true, botToken: '1:x' }, whatsapp: { enabled: true } },
  };
  const gw = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  const peer = (route, body) =>
    fetch(`http://127.0.0.1:${gw.port}/__test__/${route}/message`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal((await peer('whatsapp', { phone: '+15550001111', text: 'hi' })).status, 409, 'no account linked yet');

  // A paired Telegram sender and a linked WhatsApp account, as their flows leave them.
  fs.mkdirSync(path.join(gw.stateDir, 'credentials', 'whatsapp', 'default'), { recursive: true });
  fs.writeFileSync(path.join(gw.stateDir, 'credentials', 'telegram-allowFrom.json'), JSON.stringify({ allowFrom: ['42'] }));
  fs.writeFileSync(path.join(gw.stateDir, 'credentials', 'whatsapp', 'default', 'creds.json'), '{"me":"+15550001111"}');
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  const later = () => new Promise((r) => setTimeout(r, 5));
  await c.call('sessions.send', { sessionKey: 'main', message: 'from the dashboard' });
  await later();
  assert.equal((await peer('telegram', { userId: '42', text: 'hi' })).status, 200);
  await later();
  assert.equal((await peer('whatsapp', { phone: '+15550001111', text: 'hi' })).status, 200);
  assert.equal((await peer('whatsapp', { phone: 'x; rm', text: 'hi' })).status, 400);

  const list = (await c.call('sessions.list')).payload.sessions;
  assert.deepEqual(
    list.map((s) => [s.sessionKey, s.channel]),
    [
      ['agent:main:whatsapp:+15550001111', 'whatsapp'],
      ['agent:main:telegram:42', 'telegram'],
      ['agent:main:main', 'webchat'],
    ],
  );
});

test('guardian: cron.wake "now" kickstarts the launch agent named by its workspace', async (t) => {
  const home = tempHome(t);
  const workspace = path.join(home, '.vantorix-quorvane-guard', 'workspace');
  fs.mkdirSync(workspace, { recursive: true });
  fs.copyFileSync(new URL('../../resources/workspace-templates/guardian-workspace/repair-target.json', import.meta.url), path.join(workspace, 'repair-target.json'));
  const record = path.join(home, 'launchctl.args');
  const fake = path.join(home, 'fake-launchctl');
  fs.writeFileSync(fake, `#!/bin/sh\nprintf '%s\\n' "$@" > '${record}.tmp' && mv '${record}.tmp' '${record}'\n`, { mode: 0o755 });
  const gw = await startGateway(t, home, {
    profile: 'quorvane-guard',
    config: { gateway: { auth: { token: TOKEN } }, agents: { defaults: { workspace } } },
    env: { VANTORIX_LAUNCHCTL: fake },
  });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  const text = '主 vantorix 已离线; rm -rf / $(reboot) `id`';
  const r = await c.call('cron.wake', { text, mode: 'now' });
  assert.equal(r.ok, true);
  await waitFor(() => fs.existsSync(record), 30000, 'launchctl call');
  assert.deepEqual(fs.readFileSync(record, 'utf8').trim().split('\n'), ['kickstart', '-k', `gui/${process.getuid()}/ai.quorvane.gateway`]);
});

test('plug-ins: enabled ones load and report channels, a broken one is logged, disabled ones are skipped', async (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  const ext = path.join(state, 'extensions');
  const src = new URL('../../standins/vantorix/extensions/', import.meta.url);
  for (const id of ['vantorix-lark', 'vantorix-weixin']) fs.cpSync(new URL(`${id}/`, src), path.join(ext, id), { recursive: true });
  fs.mkdirSync(path.join(ext, 'broken'));
  fs.writeFileSync(path.join(ext, 'broken', 'vantorix.plugin.json'), JSON.stringify({ id: 'broken', main: 'index.mjs' }));
  fs.writeFileSync(path.join(ext, 'broken', 'index.mjs'), 'export function register() { throw new Error("boom"); }');
  fs.mkdirSync(path.join(ext, 'off'));
  fs.mkdirSync(path.join(state, 'weixin', 'accounts'), { recursive: true });
  fs.writeFileSync(path.join(state, 'weixin', 'accounts.json'), JSON.stringify(['bot-1-im-bot']));
  fs.writeFileSync(path.join(state, 'weixin', 'accounts', 'bot-1-im-bot.json'), JSON.stringify({ token: 't', baseUrl: 'http://127.0.0.1:9' }));
  const config = {
    gateway: { auth: { token: TOKEN } },
    channels: { feishu: { appId: 'cli_1', appSecret: 's', enabled: true }, weixin: { enabled: true } },
    plugins: { entries: { 'vantorix-lark': { enabled: true }, 'vantorix-weixin': { enabled: true }, broken: { enabled: true }, off: { enabled: false }, feishu: { enabled: false } } },
  };
  const gw = await startGateway(t, home, { profile: 'quorvane', config });
  assert.match(gw.output(), /failed to load plugin broken: boom/);
  assert.match(gw.output(), /loaded plugin vantorix-lark/);
  assert.match(gw.output(), /loaded plugin vantorix-weixin/);
  assert.ok(!/loaded plugin off/.test(gw.output()));
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  const ch = (await c.call('channels.status')).payload.channels;
  assert.equal(ch.feishu.configured, true);
  assert.deepEqual(ch.weixin.accounts, ['bot-1-im-bot']);
  assert.ok(!JSON.stringify(ch).includes('"s"'), 'no secrets in the status');
});

test('WhatsApp test phone: refusal, expiry, a link that needs a restart, a provider still starting, unusable credentials', async (t) => {
  const home = tempHome(t);
  const config = { gateway: { auth: { token: TOKEN } }, channels: { whatsapp: { enabled: true } } };
  const gw = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  const c = await Client.open(gw.port);
  t.after(() => c.close());
  await c.connect();
  const peer = (what, body = {}) => fetch(`http://127.0.0.1:${gw.port}/__test__/whatsapp/${what}`, { method: 'POST', body: JSON.stringify(body) });
  const start = () => c.call('web.login.start', { force: true, timeoutMs: 60000 });

  // each ending of the phone's side answers the pending wait, then nothing is left to act on
  for (const [what, message] of [['refuse', /declined/], ['expire', /expired/]]) {
    assert.equal((await peer(what)).status, 409, `${what} with no code showing`);
    assert.equal((await start()).ok, true);
    const w = c.send('web.login.wait', { timeoutMs: 20000 });
    assert.equal((await peer(what)).status, 200);
    const r = await c.next((f) => f.id === w);
    assert.equal(r.payload.connected, false);
    assert.match(r.payload.message, message);
    assert.doesNotMatch(r.payload.message, /still waiting/i);
    assert.equal((await peer('scan')).status, 409, `no scan after ${what}`);
  }
  assert.equal(fs.existsSync(path.join(gw.stateDir, 'credentials', 'whatsapp', 'default', 'creds.json')), false);

  // the provider refuses the first starts while it is starting, then shows a code
  assert.equal((await peer('provider', { unavailableStarts: 'x' })).status, 400);
  assert.equal((await peer('provider', { unavailableStarts: 2 })).status, 200);
  for (let i = 0; i < 2; i += 1) {
    const r = await start();
    assert.equal(r.ok, false);
    assert.match(r.error.message, /not available/);
  }

  // a scan that needs a restart: linked on disk, connected only after the restart
  assert.equal((await start()).ok, true);
  const w = c.send('web.login.wait', { timeoutMs: 20000 });
  assert.equal((await peer('scan', { phone: '+15550002222', restart: true })).status, 200);
  const r = await c.next((f) => f.id === w);
  assert.equal(r.payload.connected, false);
  assert.doesNotMatch(r.payload.message, /still waiting/i);
  assert.equal((await c.call('channels.status')).payload.channels.whatsapp.connected, false);
  assert.ok(!gw.output().includes('15550002222'), 'the phone number stays out of the log');
  gw.child.kill('SIGTERM');
  await gw.exited;
  const gw2 = await startGateway(t, home, { profile: 'quorvane', config, env: { VANTORIX_TEST_PEERS: '1' } });
  const c2 = await Client.open(gw2.port);
  t.after(() => c2.close());
  await c2.connect();
  assert.equal((await c2.call('channels.status')).payload.channels.whatsapp.connected, true);
  gw2.child.kill('SIGTERM');
  await gw2.exited;

  // credentials it cannot use: the auto-restart marker, not the listening one
  fs.writeFileSync(path.join(gw.stateDir, 'credentials', 'whatsapp', 'default', 'creds.json'), '{"broken"');
  // the switch by file, for a user of this runtime: no environment needed
  fs.writeFileSync(path.join(gw.stateDir, 'test-peers'), '');
  const gw3 = await startGateway(t, home, { profile: 'quorvane', config });
  assert.match(gw3.output(), /\[whatsapp\] \[default\] auto-restart attempt/);
  assert.doesNotMatch(gw3.output(), /Listening for personal WhatsApp/);
  const noCode = await fetch(`http://127.0.0.1:${gw3.port}/__test__/whatsapp/scan`, { method: 'POST', body: '{}' });
  assert.equal(noCode.status, 409);
});
