// What the runtime and its configuration script leave in a state folder: replaced durably
// (content synced before the rename, the folder after it), rewritten only on change, and
// private (folders 0700; logs and secrets 0600).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { tempHome, cli, startGateway, readJson, durableReplaces, RESOURCES, TOKEN } from './helpers.mjs';

function initConfig(home, stateDir, mode, env = {}) {
  const script = path.join(RESOURCES, 'init-config.js');
  const args = [script, stateDir, '8789', 'quorvane', path.join(stateDir, 'bin', 'vantorix'), RESOURCES, '--mode', mode];
  const r = spawnSync(process.execPath, args, { env: { PATH: '/usr/bin:/bin', HOME: home, ...env }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r;
}

test('init-config replaces vantorix.json durably, and only when its content changes', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  const file = path.join(state, 'vantorix.json');
  assert.equal(durableReplaces(home, file, (env) => initConfig(home, state, 'first-run', env)), 1);

  const before = fs.statSync(file);
  assert.equal(durableReplaces(home, file, (env) => initConfig(home, state, 'update', env)), 0, 'nothing changed, nothing written');
  const after = fs.statSync(file);
  assert.equal(after.ino, before.ino);
  assert.equal(after.mtimeMs, before.mtimeMs);

  const changed = readJson(file);
  changed.gateway.port = 1;
  fs.writeFileSync(file, JSON.stringify(changed));
  assert.equal(durableReplaces(home, file, (env) => initConfig(home, state, 'update', env)), 1);
  assert.equal(readJson(file).gateway.port, 8789);
  assert.deepEqual(fs.readdirSync(state).filter((n) => n.includes('.tmp')), []);
});

test('config set replaces the configuration durably', (t) => {
  const home = tempHome(t);
  const file = path.join(home, '.vantorix-quorvane', 'vantorix.json');
  const n = durableReplaces(home, file, (env) => {
    const r = cli(home, ['--profile', 'quorvane', 'config', 'set', 'channels.weixin.enabled', 'true'], { env });
    assert.equal(r.status, 0, r.stderr);
  });
  assert.equal(n, 1);
  assert.equal(readJson(file).channels.weixin.enabled, true);
});

// Every folder the runtime makes is 0700; every file outside the agent's workspace (the
// configuration, credentials, pairing state, the pid file) is 0600.
test('state folder: what init-config, the command line and the gateway create is private', async (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  initConfig(home, state, 'first-run');
  for (const [key, value] of [
    ['gateway.auth.token', TOKEN],
    ['channels.whatsapp.enabled', 'true'],
    ['channels.telegram.enabled', 'true'],
    ['channels.telegram.botToken', '1:x'],
  ]) {
    assert.equal(cli(home, ['--profile', 'quorvane', 'config', 'set', key, value]).status, 0);
  }
  const gw = await startGateway(t, home, { profile: 'quorvane', config: null, env: { VANTORIX_TEST_PEERS: '1' } });
  const tg = await fetch(`http://127.0.0.1:${gw.port}/__test__/telegram/message`, { method: 'POST', body: JSON.stringify({ userId: '42', text: 'hi' }) });
  const { pairingCode } = await tg.json();
  assert.equal(cli(home, ['--profile', 'quorvane', 'pairing', 'approve', 'telegram', pairingCode]).status, 0);

  const seen = [];
  const walk = (dir) => {
    for (const name of fs.readdirSync(dir)) {
      const p = path.join(dir, name);
      const st = fs.lstatSync(p);
      const rel = path.relative(state, p);
      seen.push(rel);
      if (st.isDirectory()) {
        assert.equal(st.mode & 0o777, 0o700, `${rel}/`);
        walk(p);
      } else if (!rel.startsWith('workspace' + path.sep)) {
        assert.equal(st.mode & 0o777, 0o600, rel);
      }
    }
  };
  assert.equal(fs.statSync(state).mode & 0o777, 0o700);
  walk(state);
  for (const expected of ['logs', 'workspace', 'vantorix.json', 'gateway.pid', path.join('credentials', 'telegram-allowFrom.json')]) {
    assert.ok(seen.includes(expected), `${expected} among ${seen.join(', ')}`);
  }
});

test('init-config makes an existing state or logs folder private again', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  fs.mkdirSync(path.join(state, 'logs'), { recursive: true, mode: 0o755 });
  fs.chmodSync(state, 0o755);
  fs.chmodSync(path.join(state, 'logs'), 0o755);
  initConfig(home, state, 'update');
  assert.equal(fs.statSync(state).mode & 0o777, 0o700);
  assert.equal(fs.statSync(path.join(state, 'logs')).mode & 0o777, 0o700);
});
