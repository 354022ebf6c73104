import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempHome, cli, readJson, writeConfig } from './helpers.mjs';

const P = ['--profile', 'quorvane'];

test('config set stores typed values, keeps unknown members and writes 0600 strict JSON', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  writeConfig(state, { custom: { keep: [1, 2] }, gateway: { auth: { token: 't' }, extra: 'x' } });
  const cases = [
    // [args, key path, expected value]
    [['channels.whatsapp.enabled', 'true'], ['channels', 'whatsapp', 'enabled'], true],
    [['channels.whatsapp.debounceMs', '0'], ['channels', 'whatsapp', 'debounceMs'], 0],
    [['channels.whatsapp.allowFrom', '["*"]'], ['channels', 'whatsapp', 'allowFrom'], ['*']],
    [['channels.telegram.botToken', '123456:ABC-def_ghi'], ['channels', 'telegram', 'botToken'], '123456:ABC-def_ghi'],
    [['channels.feishu.requireMention', 'true', '--json'], ['channels', 'feishu', 'requireMention'], true],
    [['channels.feishu.groupAllowFrom', '[]', '--json'], ['channels', 'feishu', 'groupAllowFrom'], []],
  ];
  for (const [args, keyPath, expected] of cases) {
    const r = cli(home, [...P, 'config', 'set', ...args]);
    assert.equal(r.status, 0, r.stderr);
    const v = keyPath.reduce((o, k) => o[k], readJson(path.join(state, 'vantorix.json')));
    assert.deepEqual(v, expected, args.join(' '));
  }
  const file = path.join(state, 'vantorix.json');
  const config = readJson(file);
  assert.deepEqual(config.custom, { keep: [1, 2] });
  assert.equal(config.gateway.extra, 'x');
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  // no leftovers from the atomic replace
  assert.deepEqual(fs.readdirSync(state).filter((n) => n.includes('.tmp')), []);
});

test('config set takes the value from standard input and never echoes it', (t) => {
  const home = tempHome(t);
  for (const args of [['channels.feishu.appSecret'], ['channels.feishu.appSecret', '-']]) {
    const r = cli(home, [...P, 'config', 'set', ...args], { input: 's3cr3t-value\n' });
    assert.equal(r.status, 0, r.stderr);
    assert.ok(!r.stdout.includes('s3cr3t') && !r.stderr.includes('s3cr3t'));
    const got = cli(home, [...P, 'config', 'get', 'channels.feishu.appSecret']);
    assert.equal(got.status, 0);
    assert.equal(JSON.parse(got.stdout), 's3cr3t-value');
  }
  const viaJson = cli(home, [...P, 'config', 'set', 'channels.weixin.enabled', '-', '--json'], { input: 'true' });
  assert.equal(viaJson.status, 0, viaJson.stderr);
  assert.equal(JSON.parse(cli(home, [...P, 'config', 'get', 'channels.weixin.enabled']).stdout), true);
});

test('config get prints JSON and fails for a missing key', (t) => {
  const home = tempHome(t);
  writeConfig(path.join(home, '.vantorix-quorvane'), { gateway: { port: 8789, auth: { mode: 'token' } } });
  const r = cli(home, [...P, 'config', 'get', 'gateway']);
  assert.equal(r.status, 0);
  assert.deepEqual(JSON.parse(r.stdout), { port: 8789, auth: { mode: 'token' } });
  const missing = cli(home, [...P, 'config', 'get', 'gateway.nothing.here']);
  assert.notEqual(missing.status, 0);
  assert.equal(missing.stdout, '');
});

test('config refuses bad input without touching the file', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  const file = path.join(state, 'vantorix.json');
  const cases = [
    ['invalid --json value', '{"gateway": {"port": 1}}', ['config', 'set', 'a.b', '{not json', '--json']],
    ['intermediate is not an object', '{"gateway": "text"}', ['config', 'set', 'gateway.port', '1']],
    ['file with a comment', '{ // c\n "a": 1 }', ['config', 'set', 'a', '2']],
    ['file with a trailing comma', '{"a": 1,}', ['config', 'get', 'a']],
    ['top level is an array', '[1]', ['config', 'set', 'a', '2']],
    ['prototype key', '{}', ['config', 'set', '__proto__.polluted', '1']],
  ];
  for (const [what, content, args] of cases) {
    writeConfig(state, {});
    fs.writeFileSync(file, content);
    const r = cli(home, [...P, ...args]);
    assert.notEqual(r.status, 0, what);
    assert.ok(r.stderr.length > 0, what);
    assert.equal(fs.readFileSync(file, 'utf8'), content, what);
  }
});

test('profiles: repeated --profile, conflicting --profile, VANTORIX_STATE_DIR', (t) => {
  const home = tempHome(t);
  const r = cli(home, ['--profile', 'quorvane', '--profile', 'quorvane', 'config', 'set', 'x', '1']);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(readJson(path.join(home, '.vantorix-quorvane', 'vantorix.json')).x, 1);

  const clash = cli(home, ['--profile', 'quorvane', '--profile', 'other', 'config', 'set', 'x', '2']);
  assert.notEqual(clash.status, 0);
  assert.match(clash.stderr, /conflicting --profile/);
  assert.equal(readJson(path.join(home, '.vantorix-quorvane', 'vantorix.json')).x, 1);

  const elsewhere = path.join(home, 'state-elsewhere');
  const s = cli(home, ['--profile', 'quorvane-guard', 'config', 'set', 'y', 'true'], { env: { VANTORIX_STATE_DIR: elsewhere } });
  assert.equal(s.status, 0, s.stderr);
  assert.equal(readJson(path.join(elsewhere, 'vantorix.json')).y, true);
  assert.ok(!fs.existsSync(path.join(home, '.vantorix-quorvane-guard')));
});

test('--version prints "vantorix " and the package version, after any profile flags', (t) => {
  const home = tempHome(t);
  const pkg = readJson(new URL('../../standins/vantorix/package.json', import.meta.url));
  for (const args of [['--version'], ['--profile', 'quorvane', '--profile', 'quorvane', '--version']]) {
    const r = cli(home, args);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, `vantorix ${pkg.version}\n`);
    // the update checker takes the second blank-separated word
    assert.equal(r.stdout.trim().split(' ')[1], pkg.version);
  }
});

test('unknown commands and options are usage errors', (t) => {
  const home = tempHome(t);
  for (const args of [['frobnicate'], ['config', 'delete', 'x'], ['gateway', '--port', 'abc'], ['pairing', 'approve', 'whatsapp', 'X']]) {
    const r = cli(home, [...P, ...args]);
    assert.notEqual(r.status, 0, args.join(' '));
  }
});
