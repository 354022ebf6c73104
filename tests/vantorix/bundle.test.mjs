// The install path end to end, as the application drives it: unpack the runtime archive
// with extract-bundle.js, write the command-line wrapper, run init-config, put the
// plug-ins in place, and start the gateway through the wrapper.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { tempHome, RESOURCES, RUNTIME_SRC, PKG_DIR, readJson } from './helpers.mjs';

const ENV = (home) => ({ PATH: '/usr/bin:/bin:/usr/sbin:/sbin', HOME: home });

// The build's archives when the build made them; otherwise packed here the same way.
function archives(home) {
  let runtime = process.env.VANTORIX_BUNDLE;
  let ext = process.env.VANTORIX_EXT_BUNDLE;
  if (!runtime) {
    runtime = path.join(home, 'vantorix-bundle.tar.gz');
    const files = ['vantorix.mjs', 'package.json', 'lib', 'ui', 'node_modules'];
    const r = spawnSync('tar', ['czf', runtime, ...files], { cwd: PKG_DIR });
    assert.equal(r.status, 0, String(r.stderr));
  }
  if (!ext) {
    ext = path.join(home, 'extensions-bundle.tar.gz');
    const r = spawnSync('tar', ['czf', ext, 'vantorix-lark', 'vantorix-weixin'], { cwd: path.join(RUNTIME_SRC, 'extensions') });
    assert.equal(r.status, 0, String(r.stderr));
  }
  return { runtime, ext };
}

test('a gateway unpacked from the archive and run through the wrapper answers on its port', async (t) => {
  const home = tempHome(t);
  const { runtime, ext } = archives(home);
  const install = path.join(home, '.vantorix-quorvane');
  const pkg = path.join(install, 'lib', 'node_modules', 'vantorix');
  fs.mkdirSync(pkg, { recursive: true });
  const x = spawnSync(process.execPath, [path.join(RESOURCES, 'extract-bundle.js'), runtime, pkg], { env: ENV(home), encoding: 'utf8' });
  assert.equal(x.status, 0, x.stderr);
  assert.ok(fs.existsSync(path.join(pkg, 'vantorix.mjs')));

  fs.mkdirSync(path.join(install, 'bin'), { recursive: true });
  const wrapper = path.join(install, 'bin', 'vantorix');
  fs.writeFileSync(
    wrapper,
    [
      '#!/bin/sh',
      '# Quorvane — vantorix CLI wrapper',
      '# 自动生成，请勿手动修改',
      '# --profile quorvane 让所有数据写入 ~/.vantorix-quorvane',
      '# 与本地 ~/.vantorix 完全隔离',
      `exec "${process.execPath}" "${path.join(pkg, 'vantorix.mjs')}" --profile quorvane "$@"`,
    ].join('\n'),
    { mode: 0o755 },
  );

  const init = spawnSync(process.execPath, [path.join(RESOURCES, 'init-config.js'), install, '8789', 'quorvane', wrapper, RESOURCES, '--mode', 'first-run'], { env: ENV(home), encoding: 'utf8' });
  assert.equal(init.status, 0, init.stderr);

  const extDir = path.join(install, 'extensions');
  fs.mkdirSync(extDir, { recursive: true });
  assert.equal(spawnSync('tar', ['-xzf', ext, '-C', extDir]).status, 0);
  assert.deepEqual(fs.readdirSync(extDir).sort(), ['vantorix-lark', 'vantorix-weixin']);
  const set = (k, v) => spawnSync(wrapper, ['config', 'set', k, v, '--json'], { env: ENV(home), encoding: 'utf8' });
  for (const id of ['vantorix-lark', 'vantorix-weixin']) assert.equal(set(`plugins.entries.${id}.enabled`, 'true').status, 0);
  const version = spawnSync(wrapper, ['--version'], { env: ENV(home), encoding: 'utf8' });
  assert.equal(version.stdout, `vantorix ${readJson(path.join(PKG_DIR, 'package.json')).version}\n`);

  // the launch agent passes --profile too: the runtime sees it twice
  const child = spawn(wrapper, ['--profile', 'quorvane', 'gateway', '--port', '0', '--allow-unconfigured'], {
    env: { ...ENV(home), VANTORIX_STATE_DIR: install },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  t.after(() => child.kill('SIGKILL'));
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const deadline = Date.now() + 10000;
  while (!/\[gateway\] ready/.test(out)) {
    assert.ok(Date.now() < deadline && child.exitCode === null, out);
    await new Promise((r) => setTimeout(r, 25));
  }
  const port = Number(/127\.0\.0\.1:(\d+)/.exec(out)[1]);
  const health = await fetch(`http://127.0.0.1:${port}/healthz`);
  assert.equal(health.status, 200);
  assert.match(await (await fetch(`http://127.0.0.1:${port}/`)).text(), /Dashboard/);
  assert.match(out, /loaded plugin vantorix-lark/);
  assert.match(out, /loaded plugin vantorix-weixin/);
  child.kill('SIGTERM');
  assert.equal(await new Promise((r) => child.on('exit', r)), 0);
});
