import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..');
// A copy of the package with node_modules: the build's, or the source folder after npm ci.
export const PKG_DIR = process.env.VANTORIX_PKG_DIR || path.join(SOURCE_DIR, 'standins', 'vantorix');
export const RUNTIME_SRC = path.join(SOURCE_DIR, 'standins', 'vantorix');
export const ENTRY = path.join(RUNTIME_SRC, 'vantorix.mjs');
export const RESOURCES = path.join(SOURCE_DIR, 'resources');
export const WebSocket = createRequire(path.join(PKG_DIR, 'package.json'))('ws');

export function tempHome(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantorix-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export function baseEnv(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home, ...extra };
}

export function cli(home, args, { input, env = {} } = {}) {
  const r = spawnSync(process.execPath, [entryFor(), ...args], {
    env: baseEnv(home, env),
    input,
    encoding: 'utf8',
    timeout: 60000,
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// The runtime under test: the package copy (which carries node_modules) when it was built
// from this source, else the source folder.
export function entryFor() {
  const built = path.join(PKG_DIR, 'vantorix.mjs');
  return fs.existsSync(built) ? built : ENTRY;
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

export function writeConfig(stateDir, config) {
  fs.mkdirSync(stateDir, { recursive: true });
  fs.writeFileSync(path.join(stateDir, 'vantorix.json'), JSON.stringify(config, null, 2));
}

export const TOKEN = 'a'.repeat(16) + '0123456789abcdef0123456789abcdef';

// Starts "gateway --port 0" and resolves once it logs its port and readiness.
export async function startGateway(t, home, { profile = 'test', args = [], env = {}, config } = {}) {
  const stateDir = path.join(home, `.vantorix-${profile}`);
  if (config !== null) writeConfig(stateDir, config ?? { gateway: { auth: { token: TOKEN } } });
  const child = spawn(process.execPath, [entryFor(), '--profile', profile, 'gateway', '--port', '0', '--allow-unconfigured', ...args], {
    env: baseEnv(home, env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  });
  const deadline = Date.now() + 10000;
  while (!/\[gateway\] ready/.test(out)) {
    if (child.exitCode !== null) throw new Error(`gateway exited early:\n${out}`);
    if (Date.now() > deadline) throw new Error(`gateway did not start:\n${out}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  const port = Number(/listening on ws:\/\/127\.0\.0\.1:(\d+)/.exec(out)[1]);
  return { child, port, stateDir, output: () => out, exited };
}

// Ceilings are for a machine several times slower than the one a test was written on: a wait
// ends as soon as what it waits for happens, and says what that was when it runs out.
export async function waitFor(pred, ms = 30000, what = 'condition') {
  const deadline = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A WebSocket client that keeps every frame, so tests can look at order and interleaving.
export class Client {
  static async open(port, headers = { Origin: `http://127.0.0.1:${port}` }) {
    const c = new Client();
    c.frames = [];
    c.waiters = [];
    c.ws = new WebSocket(`ws://127.0.0.1:${port}`, { headers });
    c.ws.on('message', (data) => {
      const f = JSON.parse(data.toString());
      c.frames.push(f);
      for (const w of [...c.waiters]) w();
    });
    await new Promise((resolve, reject) => {
      c.ws.once('open', resolve);
      c.ws.once('error', reject);
    });
    return c;
  }

  async next(pred, ms = 30000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const f = this.frames.find(pred);
      if (f) return f;
      if (Date.now() > deadline) throw new Error(`no frame within ${ms} ms for ${pred}`);
      await new Promise((r) => {
        this.waiters.push(r);
        setTimeout(r, 50);
      });
      this.waiters = [];
    }
  }

  send(method, params = {}, id = crypto.randomUUID()) {
    this.ws.send(JSON.stringify({ type: 'req', id, method, params }));
    return id;
  }

  async call(method, params = {}, ms = 30000) {
    const id = this.send(method, params);
    return this.next((f) => f.id === id && f.type !== 'event', ms);
  }

  async connect(token = TOKEN) {
    await this.next((f) => f.event === 'connect.challenge');
    return this.call('connect', {
      minProtocol: 3,
      maxProtocol: 3,
      client: { id: 'vantorix-control-ui', version: 'quorvane-app', platform: 'macOS', mode: 'webchat' },
      role: 'operator',
      scopes: ['operator.admin'],
      auth: { token },
    });
  }

  close() {
    this.ws.terminate();
  }
}

// --- tar writer for hand-made (also hostile) archives ---
function header(name, { type = '0', size = 0, mode = 0o644, link = '' } = {}) {
  const h = Buffer.alloc(512);
  h.write(name, 0, 100, 'utf8');
  h.write(mode.toString(8).padStart(7, '0') + '\0', 100, 'ascii');
  h.write('0000000\0', 108, 'ascii');
  h.write('0000000\0', 116, 'ascii');
  h.write(size.toString(8).padStart(11, '0') + '\0', 124, 'ascii');
  h.write('00000000000\0', 136, 'ascii');
  h.write('        ', 148, 'ascii');
  h.write(type, 156, 'ascii');
  h.write(link, 157, 100, 'utf8');
  h.write('ustar\0', 257, 'ascii');
  h.write('00', 263, 'ascii');
  let sum = 0;
  for (const b of h) sum += b;
  h.write(sum.toString(8).padStart(6, '0') + '\0 ', 148, 'ascii');
  return h;
}

// entries: [{ name, data?, type?, link?, mode? }]
export function makeTarGz(file, entries) {
  const parts = [];
  for (const e of entries) {
    const data = Buffer.from(e.data ?? '');
    parts.push(header(e.name, { type: e.type ?? '0', size: e.type && e.type !== '0' ? 0 : data.length, mode: e.mode, link: e.link }));
    if (!e.type || e.type === '0') {
      parts.push(data, Buffer.alloc((512 - (data.length % 512)) % 512));
    }
  }
  parts.push(Buffer.alloc(1024));
  fs.writeFileSync(file, zlib.gzipSync(Buffer.concat(parts)));
}

// Runs `run(env)` with the file-operation trace preloaded and checks that `file` was
// replaced durably: the new content synced before the rename, the folder after it.
// Returns the number of replaces of `file`.
export function durableReplaces(home, file, run) {
  const trace = path.join(home, `fs-trace-${crypto.randomUUID()}.jsonl`);
  run({ NODE_OPTIONS: `--require=${path.join(here, 'fs-trace.cjs')}`, VX_FS_TRACE: trace });
  // no trace file: the run synced and renamed nothing
  const text = fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8') : '';
  fs.rmSync(trace, { force: true });
  const ops = text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const renames = ops.map((o, i) => [o, i]).filter(([o]) => o.op === 'rename' && o.to === file);
  for (const [r, i] of renames) {
    const synced = ops.slice(0, i).some((o) => o.op === 'fsync' && o.path === r.from);
    if (!synced) throw new Error(`${file} was replaced before its new content was synced`);
    const dirSynced = ops.slice(i + 1).some((o) => o.op === 'fsync' && o.path === path.dirname(file));
    if (!dirSynced) throw new Error(`the folder of ${file} was not synced after the rename`);
  }
  return renames.length;
}
