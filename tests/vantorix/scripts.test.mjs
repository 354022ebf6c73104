import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { tempHome, RESOURCES, readJson, makeTarGz } from './helpers.mjs';

const ENV = (home) => ({ PATH: '/usr/bin:/bin:/usr/sbin:/sbin', HOME: home });

function initConfig(home, mode, stateDir = path.join(home, '.vantorix-quorvane')) {
  const script = path.join(RESOURCES, 'init-config.js');
  const args = [script, stateDir, '8789', 'quorvane', path.join(home, '.vantorix-quorvane', 'bin', 'vantorix'), RESOURCES, '--mode', mode];
  return spawnSync(process.execPath, args, { env: ENV(home), encoding: 'utf8' });
}

// What the application requires of the output: one object, text members only, a URL.
function loginUrlOf(stdout) {
  const v = JSON.parse(stdout.trim());
  assert.ok(v && typeof v === 'object' && !Array.isArray(v));
  assert.ok(Object.values(v).every((x) => typeof x === 'string'));
  return new URL(v.loginUrl);
}

test('init-config first-run on a fresh folder', (t) => {
  const home = tempHome(t);
  const r = initConfig(home, 'first-run');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(loginUrlOf(r.stdout).href, 'http://127.0.0.1:8789/');
  const state = path.join(home, '.vantorix-quorvane');
  const file = path.join(state, 'vantorix.json');
  const text = fs.readFileSync(file, 'utf8');
  const c = JSON.parse(text);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(c.gateway.port, 8789);
  assert.match(c.gateway.auth.token, /^[0-9a-f]{48}$/);
  assert.ok(!r.stdout.includes(c.gateway.auth.token) && !r.stderr.includes(c.gateway.auth.token));
  assert.equal(c.agents.defaults.workspace, path.join(state, 'workspace'));
  assert.equal(typeof c.agents.defaults.model, 'object', 'the provider update rewrites an object model');
  assert.ok(c.agents.list.every((a) => typeof a === 'object'));
  assert.ok(fs.existsSync(path.join(state, 'workspace', 'onboarding_pending')));
  assert.deepEqual(Object.keys(c), [...Object.keys(c)].sort(), 'sorted keys');
});

test('init-config update keeps existing members and creates no onboarding flag', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  fs.mkdirSync(state, { recursive: true });
  const before = {
    gateway: { port: 1234, auth: { mode: 'token', token: 'f'.repeat(48) }, extra: true },
    models: { mode: 'merge', providers: { 'custom-api-quorvane-ai': { apiKey: 'k' } } },
    agents: { defaults: { model: 'custom-api-quorvane-ai/gpt', workspace: '/elsewhere' }, list: [{ id: 'main', model: 'm' }] },
    channels: { feishu: { appId: 'cli_1' } },
    plugins: { entries: { 'vantorix-lark': { enabled: true } } },
    unknown: [1, { a: null }],
  };
  fs.writeFileSync(path.join(state, 'vantorix.json'), JSON.stringify(before));
  const r = initConfig(home, 'update');
  assert.equal(r.status, 0, r.stderr);
  loginUrlOf(r.stdout);
  const after = readJson(path.join(state, 'vantorix.json'));
  assert.deepEqual(after.gateway, { ...before.gateway, port: 8789, mode: 'local', bind: 'loopback' });
  for (const k of ['models', 'agents', 'channels', 'plugins', 'unknown']) assert.deepEqual(after[k], before[k], k);
  assert.ok(!fs.existsSync(path.join(state, 'workspace', 'onboarding_pending')));
});

test('init-config: a corrupt file is moved aside and replaced; bad arguments fail with nothing on stdout', (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-quorvane');
  fs.mkdirSync(state, { recursive: true });
  fs.writeFileSync(path.join(state, 'vantorix.json'), '{ "a": 1, }');
  const r = initConfig(home, 'update');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(typeof readJson(path.join(state, 'vantorix.json')).gateway, 'object');
  const aside = fs.readdirSync(state).filter((n) => n.startsWith('vantorix.json.corrupt-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readFileSync(path.join(state, aside[0]), 'utf8'), '{ "a": 1, }');

  const bad = initConfig(home, 'sideways');
  assert.notEqual(bad.status, 0);
  assert.equal(bad.stdout, '');
  const relative = initConfig(home, 'update', 'relative/dir');
  assert.notEqual(relative.status, 0);
  assert.equal(relative.stdout, '');
});

function extract(home, archive, target) {
  return spawnSync(process.execPath, [path.join(RESOURCES, 'extract-bundle.js'), archive, target], { env: ENV(home), encoding: 'utf8' });
}

test('extract-bundle unpacks a good archive with modes and inner links', (t) => {
  const home = tempHome(t);
  const archive = path.join(home, 'good.tar.gz');
  makeTarGz(archive, [
    { name: './vantorix.mjs', data: 'export {}\n', mode: 0o755 },
    { name: 'lib/', type: '5', mode: 0o755 },
    { name: 'lib/a.mjs', data: 'a' },
    { name: 'node_modules/ws/package.json', data: '{}' },
    { name: 'node_modules/.bin/x', type: '2', link: '../ws/package.json' },
    // links through links that stay inside
    { name: 'node_modules/cur', type: '2', link: 'ws' },
    { name: 'node_modules/.bin/y', type: '2', link: '../cur/../ws/package.json' },
    { name: 'setuid', data: 's', mode: 0o4755 },
  ]);
  const target = path.join(home, 'lib', 'node_modules', 'vantorix');
  const r = extract(home, archive, target);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(fs.readFileSync(path.join(target, 'vantorix.mjs'), 'utf8'), 'export {}\n');
  assert.equal(fs.statSync(path.join(target, 'vantorix.mjs')).mode & 0o777, 0o755);
  assert.equal(fs.statSync(path.join(target, 'setuid')).mode & 0o7777, 0o755, 'no setuid bit');
  assert.equal(fs.readFileSync(path.join(target, 'node_modules', '.bin', 'x'), 'utf8'), '{}');
  assert.equal(fs.readFileSync(path.join(target, 'node_modules', '.bin', 'y'), 'utf8'), '{}');
});

test('extract-bundle refuses hostile archives and writes nothing outside the target', (t) => {
  const home = tempHome(t);
  const cases = [
    ['parent path', [{ name: '../escape.txt', data: 'x' }]],
    ['nested parent path', [{ name: 'a/../../escape.txt', data: 'x' }]],
    ['absolute path', [{ name: path.join(home, 'escape.txt'), data: 'x' }]],
    ['symlink to an absolute path', [{ name: 'l', type: '2', link: home }]],
    ['symlink out, then a file through it', [{ name: 'l', type: '2', link: '../..' }, { name: 'l/escape.txt', data: 'x' }]],
    ['chain of links: p/q -> .., then p/q/s -> ../..', [{ name: 'p/x', data: '' }, { name: 'p/q', type: '2', link: '..' }, { name: 'p/q/s', type: '2', link: '../..' }]],
    ['link through a link to the target itself: b -> ., then c -> b/..', [{ name: 'b', type: '2', link: '.' }, { name: 'c', type: '2', link: 'b/..' }]],
    ['dangling link made to escape by a later link', [{ name: 'c', type: '2', link: 'b/..' }, { name: 'b', type: '2', link: '.' }]],
    ['hard link to a file outside', [{ name: 'h', type: '1', link: '../../outside.txt' }]],
    ['device node', [{ name: 'dev', type: '3' }]],
    ['no entry module', [{ name: 'other.mjs', data: 'x' }]],
  ];
  fs.writeFileSync(path.join(home, 'outside.txt'), 'secret');
  for (const [what, entries] of cases) {
    const archive = path.join(home, 'bad.tar.gz');
    makeTarGz(archive, [{ name: 'vantorix.mjs', data: '' }, ...entries].filter((e, i) => !(what === 'no entry module' && i === 0)));
    const target = path.join(home, 'x', 'target');
    fs.rmSync(path.join(home, 'x'), { recursive: true, force: true });
    const r = extract(home, archive, target);
    assert.notEqual(r.status, 0, what);
    assert.ok(r.stderr.length > 0, what);
    assert.ok(!fs.existsSync(path.join(home, 'escape.txt')) && !fs.existsSync(path.join(home, 'x', 'escape.txt')), what);
    assert.equal(fs.readFileSync(path.join(home, 'outside.txt'), 'utf8'), 'secret', what);
  }
  const notGzip = path.join(home, 'plain');
  fs.writeFileSync(notGzip, 'not an archive');
  assert.notEqual(extract(home, notGzip, path.join(home, 't')).status, 0);
});
