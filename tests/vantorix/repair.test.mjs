import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { tempHome, RESOURCES } from './helpers.mjs';

async function freePort() {
  const s = net.createServer().listen(0, '127.0.0.1');
  await new Promise((r) => s.once('listening', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The home the application gives the script: the launch agent with its port, and a
// launchctl first on PATH (the install's bin folder) that records its arguments and, on
// kickstart, brings a listener up on that port; so does a load, unless the agent is `loaded`
// already, which the load reports as launchctl does.
function setup(home, port, { loaded = false } = {}) {
  const bin = path.join(home, '.vantorix-quorvane', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const agents = path.join(home, 'Library', 'LaunchAgents');
  fs.mkdirSync(agents, { recursive: true });
  fs.writeFileSync(
    path.join(agents, 'ai.quorvane.gateway.plist'),
    `<plist version="1.0">\n<dict>\n    <key>ProgramArguments</key>\n    <array>\n        <string>x</string>\n        <string>--port</string>\n        <string>${port}</string>\n    </array>\n</dict>\n</plist>`,
  );
  const server = `require('http').createServer((q, s) => s.end('up')).listen(${port}, '127.0.0.1')`;
  fs.writeFileSync(
    path.join(bin, 'launchctl'),
    `#!/bin/sh\necho "$@" >> '${home}/launchctl.log'\n` +
      (loaded ? `if [ "$1" = load ]; then\n  echo "$3: service already loaded" >&2\n  exit 0\nfi\n` : '') +
      `if [ "$1" = kickstart ] || [ "$1" = load ]; then\n  '${process.execPath}' -e "${server}" & echo $! >> '${home}/server.pid'\nfi\n`,
    { mode: 0o755 },
  );
}

// Ends the listeners the launchctl stand-in of `setup` started.
function killServers(home) {
  const file = path.join(home, 'server.pid');
  for (const pid of fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []) {
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Asynchronous, so that a listener in this process can answer the script's probes. A script
// still running after `killAfterMs` is killed and reported with status null.
function runRepair(home, { env = {}, killAfterMs = 120000 } = {}) {
  const started = Date.now();
  const child = spawn('/bin/bash', [path.join(RESOURCES, 'repair-gateway.sh')], {
    env: { PATH: `${home}/.vantorix-quorvane/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin`, HOME: home, ...env },
  });
  const killer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve) =>
    child.on('exit', (status) => {
      clearTimeout(killer);
      resolve({ status, stdout, stderr, seconds: (Date.now() - started) / 1000 });
    }),
  );
}

// A process that accepts connections on the port and never answers.
async function muteListener(t, port) {
  const child = spawn(process.execPath, ['-e', `require('net').createServer(() => {}).listen(${port}, '127.0.0.1', () => console.log('up'))`], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  await new Promise((r) => child.stdout.once('data', r));
  return child;
}

// A free port usually means an agent that is not loaded: it is loaded at once, without a
// kickstart that could only fail first. One that is loaded says so and is kickstarted.
test('repair script: loads or kickstarts the agent and reports success once the port answers', async (t) => {
  const agent = `ai\\.quorvane\\.gateway`;
  const cases = [
    ['not loaded', false, new RegExp(`^load -w \\S+/${agent}\\.plist$`)],
    ['loaded', true, new RegExp(`^load -w \\S+/${agent}\\.plist\nkickstart -k gui/${process.getuid()}/${agent}$`)],
  ];
  for (const [what, loaded, calls] of cases) {
    const home = tempHome(t);
    const port = await freePort();
    setup(home, port, { loaded });
    // Every load or kickstart may have started a listener: end them all. The pids are read
    // before the temporary home (and the file naming them) goes.
    const pids = [];
    t.after(() => {
      for (const pid of pids) {
        try {
          process.kill(Number(pid));
        } catch {
          // already gone
        }
      }
    });
    const r = await runRepair(home);
    try {
      pids.push(...fs.readFileSync(path.join(home, 'server.pid'), 'utf8').split('\n').filter(Boolean));
    } catch {
      // never started
    }
    assert.equal(r.status, 0, `${what}\n${r.stdout}${r.stderr}`);
    assert.match(fs.readFileSync(path.join(home, 'launchctl.log'), 'utf8').trim(), calls, what);
    const lines = r.stdout.split('\n').filter(Boolean);
    assert.ok(lines.filter((l) => l.includes('Step')).length >= 4, `${what}\n${r.stdout}`);
    assert.ok(lines.every((l) => l.includes('Step') || l.startsWith('#')), `${what}: every line is progress or a comment`);
  }
});

test('repair script: nothing to do when the gateway answers; failure without a launch agent', async (t) => {
  const home = tempHome(t);
  const port = await freePort();
  setup(home, port);
  const server = http.createServer((q, s) => s.end('up')).listen(port, '127.0.0.1');
  t.after(() => server.close());
  await new Promise((r) => server.once('listening', r));
  const up = await runRepair(home);
  assert.equal(up.status, 0, up.stdout);
  assert.equal(fs.existsSync(path.join(home, 'launchctl.log')), false, 'no restart of a running gateway');

  fs.rmSync(path.join(home, 'Library'), { recursive: true });
  const missing = await runRepair(home);
  assert.equal(missing.status, 1);
  assert.match(missing.stdout, /Step 1\/4: ❌/);
});

// The port check reads the kernel's socket tables; on a machine with thousands of open
// connections it must still take a moment, not minutes.
test('repair script: the port check stays quick among many open connections', async (t) => {
  const home = tempHome(t);
  const port = await freePort();
  // Nothing listens on the port until the agent's load: the check reads the tables through.
  setup(home, port);
  const held = net.createServer((s) => s.on('error', () => {})).listen(0, '127.0.0.1');
  await new Promise((r) => held.once('listening', r));
  const clients = [];
  t.after(() => {
    for (const c of clients) c.destroy();
    held.close();
  });
  for (let i = 0; i < 3000; i++) {
    const c = net.connect(held.address().port, '127.0.0.1');
    c.on('error', () => {});
    await new Promise((r) => c.once('connect', r));
    clients.push(c);
  }
  const r = await runRepair(home, { killAfterMs: 60000 });
  // Now, while the home still names them: its removal may come first among the after hooks.
  killServers(home);
  assert.equal(r.status, 0, r.stdout);
  assert.ok(r.seconds < 10, `ran ${r.seconds} s with 6,000 sockets open\n${r.stdout}`);
});

// The application stops waiting after 60 s; the script bounds its whole run, not each try.
// The product's budget is 50 s; QUORVANE_REPAIR_BUDGET scales it down for the test.
test('repair script: ends within its budget against a mute gateway or a hung launchctl', async (t) => {
  // long enough for one 3-s probe, the kickstart and a few probes after it
  const budget = 8;
  const cases = [
    // the gateway accepts and never answers, and comes back the same after the kickstart
    ['mute gateway', `'${process.execPath}' -e "require('net').createServer(() => {}).listen(PORT, '127.0.0.1')" & echo $! >> 'HOME/server.pid'`],
    // launchctl never returns
    ['hung launchctl', 'exec sleep 600'],
  ];
  const runCase = async ([what, onKickstart]) => {
    const home = tempHome(t);
    const port = await freePort();
    setup(home, port);
    fs.writeFileSync(
      path.join(home, '.vantorix-quorvane', 'bin', 'launchctl'),
      `#!/bin/sh\necho "$@" >> '${home}/launchctl.log'\nif [ "$1" = kickstart ]; then\n  ${onKickstart.replaceAll('PORT', port).replaceAll('HOME', home)}\nfi\n`,
      { mode: 0o755 },
    );
    await muteListener(t, port);
    const r = await runRepair(home, { env: { QUORVANE_REPAIR_BUDGET: String(budget) }, killAfterMs: (budget + 10) * 1000 });
    for (const pid of fs.existsSync(path.join(home, 'server.pid')) ? fs.readFileSync(path.join(home, 'server.pid'), 'utf8').split('\n').filter(Boolean) : []) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // already gone
      }
    }
    assert.notEqual(r.status, null, `${what}: still running after ${budget + 10} s\n${r.stdout}`);
    assert.ok(r.seconds <= budget + 3, `${what}: ran ${r.seconds} s with a budget of ${budget} s\n${r.stdout}`);
    assert.equal(r.status, 1, `${what}\n${r.stdout}${r.stderr}`);
    assert.match(r.stdout.trim().split('\n').pop(), /Step 4\/4: ❌/, what);
    assert.match(fs.readFileSync(path.join(home, 'launchctl.log'), 'utf8'), /^kickstart /m, `${what}: the agent was restarted`);
  };
  await Promise.all(cases.map(runCase));
});

// The configuration is checked without starting the runtime: a file the runtime could not
// start with (unreadable, cut short, not an object, no gateway entry) earns the warning.
test('repair script: warns about a configuration the gateway cannot use', async (t) => {
  const home = tempHome(t);
  const port = await freePort();
  setup(home, port);
  const server = http.createServer((q, s) => s.end('up')).listen(port, '127.0.0.1');
  t.after(() => server.close());
  await new Promise((r) => server.once('listening', r));
  const state = path.join(home, '.vantorix-quorvane');
  fs.writeFileSync(path.join(state, 'bin', 'vantorix'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const config = path.join(state, 'vantorix.json');
  const whole = JSON.stringify({ agents: {}, gateway: { mode: 'local', port } }, null, 2) + '\n';
  const cases = [
    ['written by the runtime', whole, false],
    ['on one line', JSON.stringify({ gateway: { port } }), false],
    ['cut short', whole.slice(0, whole.length - 6), true],
    ['without a gateway entry', JSON.stringify({ agents: { gateway: 1 } }, null, 2).replace('"gateway"', '"gate"'), true],
    ['an array', JSON.stringify([{ gateway: {} }]), true],
    ['empty', '', true],
    ['missing', null, true],
  ];
  for (const [what, text, warns] of cases) {
    fs.rmSync(config, { force: true });
    if (text !== null) fs.writeFileSync(config, text);
    const r = await runRepair(home);
    assert.equal(r.status, 0, `${what}\n${r.stdout}`);
    assert.equal(/vantorix\.json 无法读取或缺少 gateway 配置/.test(r.stdout), warns, `${what}\n${r.stdout}`);
  }
});

// Loopback is shared by every user of the machine: a listener of another user that answers on
// the port is not the gateway, whether it was there before the repair or took the port while
// the agent restarted. The script says so and fails, with ss and with only the kernel's tables.
test('repair script: another user\'s process on the port is a failure that names it', async (t) => {
  if (process.getuid() !== 0 || !fs.existsSync('/usr/bin/setpriv')) {
    t.skip('playing another user needs root and setpriv');
    return;
  }
  const squatter = (port) =>
    `/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups '${process.execPath}' -e ` +
    `"require('http').createServer((q, s) => s.end('not the gateway')).listen(${port}, '127.0.0.1')"`;
  const pids = [];
  t.after(() => {
    for (const pid of pids) {
      try {
        process.kill(Number(pid), 'SIGKILL');
      } catch {
        // already gone
      }
    }
  });
  const cases = [];
  for (const when of ['before the repair', 'after the restart']) {
    for (const tools of ['ss', 'kernel tables']) cases.push([when, tools]);
  }
  for (const [when, tools] of cases) {
    const what = `${when}, ${tools}`;
    const home = tempHome(t);
    const port = await freePort();
    setup(home, port);
    const bin = path.join(home, '.vantorix-quorvane', 'bin');
    fs.writeFileSync(
      path.join(bin, 'launchctl'),
      `#!/bin/sh\necho "$@" >> '${home}/launchctl.log'\n` +
        (when === 'after the restart' ? `if [ "$1" = load ]; then\n  ${squatter(port)} & echo $! >> '${home}/server.pid'\nfi\n` : ''),
      { mode: 0o755 },
    );
    if (when === 'before the repair') {
      const child = spawn('/bin/sh', ['-c', `exec ${squatter(port)}`], { stdio: 'ignore' });
      pids.push(child.pid);
      await waitForListener(port);
    }
    // Without ss on the path the script reads the kernel's tables.
    const env = tools === 'ss' ? {} : { PATH: bin };
    const r = await runRepair(home, { env: { ...env, QUORVANE_REPAIR_BUDGET: '15' } });
    killServers(home);
    assert.equal(r.status, 1, `${what}\n${r.stdout}${r.stderr}`);
    assert.doesNotMatch(r.stdout, /✅/, what);
    assert.match(r.stdout, new RegExp(`Step [24]/4: ❌ 端口 ${port} 被其他用户（uid 65534）的进程占用`), `${what}\n${r.stdout}`);
    assert.ok(r.seconds < 10, `${what}: fails as soon as it sees the listener (${r.seconds} s)`);
  }
});

// The user's own listener, which at the first request hands the port to another user's
// process and answers only once that one listens: the port's holder changes between the
// script's check of it and the answer. It records that it answered.
const HANDOVER = `
const http = require('http');
const fs = require('fs');
const path = require('path');
const [port, home] = process.argv.slice(2);
const record = (name, text) => fs.appendFileSync(path.join(home, name), text + '\\n');
let squatter;
let squatterUp;
const server = http.createServer((q, s) => {
  server.close();
  squatterUp.then(() => {
    record('answered', 'yes');
    s.end('up', () => process.exit(0));
  });
});
server.listen(Number(port), '127.0.0.1', () => {
  // Waits for the port, trying every 10 ms, and gives up after a minute.
  const code = "setTimeout(() => process.exit(0), 60000);" +
    "const listen = () => { const s = require('http').createServer((q, r) => r.end('not the gateway'));" +
    "s.once('error', () => setTimeout(listen, 10)); s.listen(" + port + ", '127.0.0.1', () => console.log('up')); };" +
    "listen();";
  squatter = require('child_process').spawn('/usr/bin/setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', code],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  record('server.pid', squatter.pid);
  squatterUp = new Promise((r) => squatter.stdout.once('data', r));
  console.log('up');
});
`;

// The owner is asked again after the gateway answers: an answer after which another user's
// process holds the port is not the gateway's, at the first look (step 2) and after the
// restart (step 4), with ss and with only the kernel's tables.
test('repair script: a listener that hands the port to another user before it answers is no success', async (t) => {
  if (process.getuid() !== 0 || !fs.existsSync('/usr/bin/setpriv')) {
    t.skip('playing another user needs root and setpriv');
    return;
  }
  const cases = [];
  for (const when of ['before the repair', 'after the restart']) {
    for (const tools of ['ss', 'kernel tables']) cases.push([when, tools]);
  }
  for (const [when, tools] of cases) {
    const what = `${when}, ${tools}`;
    const home = tempHome(t);
    const port = await freePort();
    setup(home, port);
    const handover = path.join(home, 'handover.js');
    fs.writeFileSync(handover, HANDOVER);
    const bin = path.join(home, '.vantorix-quorvane', 'bin');
    const start = `'${process.execPath}' '${handover}' ${port} '${home}'`;
    fs.writeFileSync(
      path.join(bin, 'launchctl'),
      `#!/bin/sh\necho "$@" >> '${home}/launchctl.log'\n` +
        (when === 'after the restart' ? `if [ "$1" = load ]; then\n  ${start} >/dev/null & echo $! >> '${home}/server.pid'\nfi\n` : ''),
      { mode: 0o755 },
    );
    if (when === 'before the repair') {
      const child = spawn('/bin/sh', ['-c', `exec ${start}`], { stdio: ['ignore', 'pipe', 'inherit'] });
      fs.appendFileSync(path.join(home, 'server.pid'), `${child.pid}\n`);
      await new Promise((r) => child.stdout.once('data', r));
    }
    const env = tools === 'ss' ? {} : { PATH: bin };
    const r = await runRepair(home, { env: { ...env, QUORVANE_REPAIR_BUDGET: '15' } });
    const answered = fs.existsSync(path.join(home, 'answered'));
    killServers(home);
    assert.ok(answered, `${what}: the user's listener was never asked\n${r.stdout}`);
    assert.equal(r.status, 1, `${what}\n${r.stdout}${r.stderr}`);
    assert.doesNotMatch(r.stdout, /✅/, what);
    assert.match(r.stdout, new RegExp(`Step [24]/4: ❌ 端口 ${port} 被其他用户（uid 65534）的进程占用`), `${what}\n${r.stdout}`);
  }
});

// The user's own listener that, at the first request, hands the port to another user's
// process and then drops the request unanswered: the holder changes between the script's
// check of it and its clean-up of the port.
const DROP_AND_HAND_OVER = `
const http = require('http');
const fs = require('fs');
const path = require('path');
const [port, home] = process.argv.slice(2);
const code = "setTimeout(() => process.exit(0), 120000);" +
  "const listen = () => { const s = require('http').createServer((q, r) => r.end('not the gateway'));" +
  "s.once('error', () => setTimeout(listen, 10)); s.listen(" + port + ", '127.0.0.1', () => console.log('up')); };" +
  "listen();";
const squatter = require('child_process').spawn('/usr/bin/setpriv',
  ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', code],
  { stdio: ['ignore', 'pipe', 'inherit'] });
fs.appendFileSync(path.join(home, 'server.pid'), squatter.pid + '\\n');
fs.writeFileSync(path.join(home, 'squatter.pid'), String(squatter.pid));
const squatterUp = new Promise((r) => squatter.stdout.once('data', r));
const server = http.createServer((q, s) => {
  server.close();
  squatterUp.then(() => s.destroy());
});
server.listen(Number(port), '127.0.0.1', () => console.log('up'));
`;

// Only the user's own processes are ended: another user's listener that took the port after
// it was asked about survives the clean-up, and the repair names it.
test('repair script: the port clean-up never ends another user\'s process', async (t) => {
  if (process.getuid() !== 0 || !fs.existsSync('/usr/bin/setpriv')) {
    t.skip('playing another user needs root and setpriv');
    return;
  }
  const home = tempHome(t);
  const port = await freePort();
  setup(home, port);
  const script = path.join(home, 'drop-and-hand-over.js');
  fs.writeFileSync(script, DROP_AND_HAND_OVER);
  const child = spawn(process.execPath, [script, String(port), home], { stdio: ['ignore', 'pipe', 'inherit'] });
  fs.appendFileSync(path.join(home, 'server.pid'), `${child.pid}\n`);
  await new Promise((r) => child.stdout.once('data', r));
  const r = await runRepair(home, { env: { QUORVANE_REPAIR_BUDGET: '20' } });
  const squatter = Number(fs.readFileSync(path.join(home, 'squatter.pid'), 'utf8'));
  let state = 'gone';
  try {
    state = fs.readFileSync(`/proc/${squatter}/stat`, 'utf8').replace(/^.*\) /s, '')[0];
  } catch {
    // gone
  }
  killServers(home);
  child.kill('SIGKILL');
  assert.ok(state !== 'gone' && state !== 'Z', `the other user's listener was ended (${state})\n${r.stdout}`);
  assert.match(r.stdout, new RegExp(`端口 ${port} 上的进程 ${squatter} 不属于当前用户`), r.stdout);
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.doesNotMatch(r.stdout, /✅/);
});

async function waitForListener(port) {
  const deadline = Date.now() + 10000;
  for (;;) {
    const up = await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port }, () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (up) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}
