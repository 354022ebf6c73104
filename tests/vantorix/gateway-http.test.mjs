import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import fs from 'node:fs';
import path from 'node:path';
import { tempHome, startGateway, cli, TOKEN } from './helpers.mjs';

function get(port, pathname, host = `127.0.0.1:${port}`) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathname, headers: { Host: host } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body, headers: res.headers }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('HTTP: control interface, health, and loopback-only Host', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);

  const root = await get(gw.port, '/');
  assert.equal(root.status, 200);
  assert.match(root.body, /<title>[^<]*Dashboard[^<]*<\/title>/);
  assert.match(root.body, /<textarea/);
  const js = await get(gw.port, '/app.js');
  assert.equal(js.status, 200);
  assert.match(js.body, /vantorix\.control\.settings\.v1/);
  assert.match(js.body, /chat\.send/);
  assert.ok(!root.body.includes(TOKEN) && !js.body.includes(TOKEN));

  const health = await get(gw.port, '/healthz');
  assert.equal(health.status, 200);
  assert.equal(JSON.parse(health.body).ok, true);

  for (const host of [`localhost:${gw.port}`, `[::1]:${gw.port}`, '127.0.0.1']) {
    assert.equal((await get(gw.port, '/', host)).status, 200, host);
  }
  for (const host of ['evil.example', `evil.example:${gw.port}`, `127.0.0.1.evil.example:${gw.port}`, `localhost.:${gw.port}`]) {
    const r = await get(gw.port, '/healthz', host);
    assert.equal(r.status, 403, `Host "${host}"`);
  }
  // HTTP/1.0 without any Host header
  const raw = await new Promise((resolve, reject) => {
    let buf = '';
    const s = net.connect({ host: '127.0.0.1', port: gw.port }, () => s.write('GET /healthz HTTP/1.0\r\n\r\n'));
    s.on('data', (d) => (buf += d));
    s.on('end', () => resolve(buf));
    s.on('error', reject);
  });
  assert.match(raw, /^HTTP\/1\.[01] 403/);
  assert.equal((await get(gw.port, '/../../etc/passwd')).status, 404);
  // test peers are off unless switched on
  assert.equal((await get(gw.port, '/__test__/whatsapp/scan')).status, 404);
});

test('the gateway listens on 127.0.0.1 only', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home);
  const addrs = Object.values((await import('node:os')).networkInterfaces()).flat().filter((a) => a && a.family === 'IPv4' && !a.internal);
  for (const a of addrs) {
    const reached = await new Promise((resolve) => {
      const s = net.connect({ host: a.address, port: gw.port }, () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    assert.equal(reached, false, a.address);
  }
});

test('lifecycle: gateway stop (SIGTERM) exits 0, port in use logs EADDRINUSE, gateway stop, unconfigured refusal', async (t) => {
  const home = tempHome(t);
  const gw = await startGateway(t, home, { profile: 'one' });
  assert.ok(fs.existsSync(path.join(gw.stateDir, 'gateway.pid')));

  // a second gateway on the same port
  const { spawnSync } = await import('node:child_process');
  const { entryFor, baseEnv } = await import('./helpers.mjs');
  const clash = spawnSync(process.execPath, [entryFor(), '--profile', 'two', 'gateway', '--port', String(gw.port), '--allow-unconfigured'], {
    env: baseEnv(home),
    encoding: 'utf8',
    timeout: 10000,
  });
  assert.notEqual(clash.status, 0);
  assert.match(clash.stdout, /EADDRINUSE/);

  const stop = cli(home, ['--profile', 'one', 'gateway', 'stop']);
  assert.equal(stop.status, 0, stop.stderr);
  assert.match(stop.stdout, /stopped/);
  const end = await gw.exited;
  assert.equal(end.code, 0);
  assert.ok(!fs.existsSync(path.join(gw.stateDir, 'gateway.pid')));
  assert.match(cli(home, ['--profile', 'one', 'gateway', 'stop']).stdout, /not running/);

  // a stale pid file naming some other process is not signalled
  fs.writeFileSync(path.join(gw.stateDir, 'gateway.pid'), JSON.stringify({ pid: process.pid }));
  assert.match(cli(home, ['--profile', 'one', 'gateway', 'stop']).stdout, /not running/);

  const noConfig = spawnSync(process.execPath, [entryFor(), '--profile', 'three', 'gateway', '--port', '0'], {
    env: baseEnv(home),
    encoding: 'utf8',
    timeout: 10000,
  });
  assert.notEqual(noConfig.status, 0);
});

test('an invalid configuration is logged and the gateway still serves', async (t) => {
  const home = tempHome(t);
  const state = path.join(home, '.vantorix-test');
  fs.mkdirSync(state, { recursive: true });
  fs.writeFileSync(path.join(state, 'vantorix.json'), '{ "gateway": { "port": 1, }, }');
  const gw = await startGateway(t, home, { config: null });
  assert.match(gw.output(), /config invalid/i);
  assert.equal((await get(gw.port, '/healthz')).status, 200);
});

// A stale pid file (its gateway killed by a port clean-up, the pid reused by another
// profile's gateway) must not let one profile stop another's gateway.
test('gateway stop signals only a gateway started with its own profile', async (t) => {
  const home = tempHome(t);
  const guard = await startGateway(t, home, { profile: 'quorvane-guard' });
  const strangers = [
    ['.vantorix', []],
    ['.vantorix-quorvane', ['--profile', 'quorvane']],
    ['.vantorix-quorvane', ['--profile=quorvane']],
    ['.vantorix-quorvane-guard-2', ['--profile', 'quorvane-guard-2']],
  ];
  for (const [dir, profileArgs] of strangers) {
    fs.mkdirSync(path.join(home, dir), { recursive: true });
    fs.writeFileSync(path.join(home, dir, 'gateway.pid'), JSON.stringify({ pid: guard.child.pid }));
    const r = cli(home, [...profileArgs, 'gateway', 'stop']);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /not running/, profileArgs.join(' ') || 'no profile');
  }
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(guard.child.exitCode, null, 'the other profile\'s gateway still runs');
  assert.equal(guard.child.signalCode, null);

  const own = cli(home, ['--profile=quorvane-guard', 'gateway', 'stop']);
  assert.match(own.stdout, /stopped/, own.stderr);
  assert.equal((await guard.exited).code, 0);
});
