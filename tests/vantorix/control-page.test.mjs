// The control interface as a person sees it: the page in a real browser (Debian's chromium,
// headless, driven over its DevTools protocol) against a running gateway.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { tempHome, startGateway, Client, WebSocket, TOKEN, waitFor } from './helpers.mjs';

const CHROMIUM = '/usr/bin/chromium';

// A headless browser with one page; ended with the test.
async function openBrowser(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vx-chromium-'));
  const args = ['--headless', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'];
  if (process.getuid() === 0) args.unshift('--no-sandbox');
  // A process group of its own: the wrapper script does not exec the browser.
  const chrome = spawn(CHROMIUM, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  t.after(() => {
    try { process.kill(-chrome.pid, 'SIGKILL'); } catch { /* gone */ }
    fs.rmSync(profile, { recursive: true, force: true });
  });
  let stderr = '';
  const url = await new Promise((resolve, reject) => {
    chrome.stderr.on('data', (d) => {
      stderr += d;
      const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
      if (m) resolve(m[1]);
    });
    chrome.on('exit', (code) => reject(new Error(`chromium exited ${code}: ${stderr}`)));
  });
  const socket = new WebSocket(url);
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  t.after(() => socket.terminate());
  let nextId = 1;
  const pending = new Map();
  socket.on('message', (data) => {
    const m = JSON.parse(data);
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.error) p.reject(new Error(m.error.message));
    else p.resolve(m.result);
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params, sessionId }));
  });
  const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
  return {
    navigate: (to) => send('Page.navigate', { url: to }, sessionId),
    evaluate: async (expression) => {
      const r = await send('Runtime.evaluate', { expression, returnByValue: true }, sessionId);
      return r.result.value;
    },
  };
}

const shownMessages = `Array.from(document.querySelectorAll('#messages .msg'), (e) => e.className + ': ' + e.textContent)`;

test('the chat does not show the onboarding trigger as the user\'s message, live or from history',
  { skip: !fs.existsSync(CHROMIUM) && 'no chromium on this machine' }, async (t) => {
    const home = tempHome(t);
    const gw = await startGateway(t, home);
    const c = await Client.open(gw.port);
    t.after(() => c.close());
    await c.connect();
    const send = async (message) => {
      const r = await c.call('chat.send', { sessionKey: 'agent:main:main', message, deliver: false, idempotencyKey: crypto.randomUUID() });
      assert.equal(r.ok, true);
      await c.next((f) => f.event === 'chat' && f.payload.runId === r.payload.runId && f.payload.message.role === 'assistant');
    };
    const page = await openBrowser(t);
    // The page draws a session's history in one go, then each turn as it comes.
    const shows = async (when, expected) => {
      let shown = [];
      await waitFor(async () => (shown = await page.evaluate(shownMessages) ?? []).length >= expected.length, 20000, `${when}: the turns`);
      assert.equal(shown.length, expected.length, `${when}: ${JSON.stringify(shown)}`);
      expected.forEach((re, i) => assert.match(shown[i], re, `${when}: ${JSON.stringify(shown)}`));
    };

    await send('__onboarding_start__');
    await page.navigate(`http://127.0.0.1:${gw.port}/#token=${TOKEN}`);
    await shows('from history', [/^msg assistant: Welcome!/]);

    await send('__onboarding_start__');
    await send('hello there');
    await shows('live', [
      /^msg assistant: Welcome!/,
      /^msg assistant: Welcome!/,
      /^msg user: hello there$/,
      /^msg assistant: Message recorded/,
    ]);
  });
