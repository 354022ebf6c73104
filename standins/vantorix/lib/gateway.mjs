import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { readConfig, ConfigError, channelSection, writeFileAtomic } from './config.mjs';
import { configPath } from './paths.mjs';
import { log, peerDigest, peerValue, rateLimited } from './log.mjs';
import { SessionStore, MAIN_SESSION } from './sessions.mjs';
import { WhatsAppProvider } from './whatsapp.mjs';
import { requestPairing, pairedSenders } from './telegram.mjs';
import { loadPlugins } from './plugins.mjs';
import { findLaunchctl } from './launchctl.mjs';

export const PROTOCOL_VERSION = 3;
const UI_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'ui');
const UI_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
};
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]']);
const ONBOARDING_MESSAGE = '__onboarding_start__';
const MAX_BODY = 64 * 1024;
const LABEL_RE = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;

export const METHODS = [
  'connect',
  'chat.send',
  'chat.history',
  'sessions.list',
  'sessions.send',
  'channels.status',
  'web.login.start',
  'web.login.wait',
  'web.login.cancel',
  'cron.wake',
];

function hostName(hostHeader) {
  if (typeof hostHeader !== 'string' || hostHeader === '') return null;
  const m = /^(\[[^\]]+\]|[^:]+)(?::\d+)?$/.exec(hostHeader.trim().toLowerCase());
  return m ? m[1] : null;
}

// A page on another site must not reach the gateway through the user's browser (DNS
// rebinding, cross-site WebSocket): only loopback names are served.
export function isLoopbackHost(hostHeader) {
  return LOOPBACK_HOSTS.has(hostName(hostHeader));
}

function isLoopbackOrigin(origin) {
  if (origin === undefined) return true;
  try {
    const u = new URL(origin);
    return (u.protocol === 'http:' || u.protocol === 'https:') && LOOPBACK_HOSTS.has(u.hostname.toLowerCase() === '::1' ? '[::1]' : u.hostname.toLowerCase());
  } catch {
    return false;
  }
}

function tokenMatches(expected, given) {
  if (typeof expected !== 'string' || expected === '' || typeof given !== 'string') return false;
  const a = crypto.createHash('sha256').update(expected).digest();
  const b = crypto.createHash('sha256').update(given).digest();
  return crypto.timingSafeEqual(a, b);
}

class BadRequest extends Error {}

// A target such as "//" is not a URL the parser accepts against a base.
function requestUrl(target) {
  try {
    return new URL(target, 'http://127.0.0.1');
  } catch {
    throw new BadRequest('request target is not a URL');
  }
}

class MethodError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export class Gateway {
  constructor({ stateDir, port, allowUnconfigured, version, env = process.env }) {
    this.stateDir = stateDir;
    this.port = port;
    this.allowUnconfigured = allowUnconfigured;
    this.version = version;
    this.env = env;
    this.ready = false;
    this.clients = new Set();
    this.sessions = new SessionStore();
    this.idempotency = new Map();
    // Anyone on the machine can try the token as often as they like. The line's words are
    // none that the watchdog files a report for: a stranger's connect is not the user's fault.
    this.logRefusedConnect = rateLimited('ws', 'refused connects');
    this.channels = new Map();
    // A user of this stand-in can switch the test peers on without touching the launch
    // agent: a file "test-peers" in the state folder, read at start.
    this.testPeers = env.VANTORIX_TEST_PEERS === '1' || fs.existsSync(path.join(stateDir, 'test-peers'));
  }

  loadConfig() {
    try {
      const { exists, value } = readConfig(configPath(this.stateDir));
      if (!exists) log('config', `no configuration at ${configPath(this.stateDir)}; running unconfigured`);
      return { exists, value };
    } catch (e) {
      if (!(e instanceof ConfigError)) throw e;
      log('config', `Config invalid: ${e.message}; running best-effort with defaults`);
      return { exists: true, value: {}, invalid: true };
    }
  }

  // The token is read again at every connect, so a token written while the gateway runs
  // takes effect without a restart.
  currentToken() {
    try {
      const { value } = readConfig(configPath(this.stateDir));
      const t = value.gateway && value.gateway.auth && value.gateway.auth.token;
      return typeof t === 'string' ? t : null;
    } catch {
      return this.startupToken;
    }
  }

  workspaceDir() {
    const d = this.config.agents && this.config.agents.defaults && this.config.agents.defaults.workspace;
    return typeof d === 'string' && d !== '' ? d : path.join(this.stateDir, 'workspace');
  }

  async start() {
    const { exists, value } = this.loadConfig();
    if (!exists && !this.allowUnconfigured) {
      log('gateway', 'refusing to start without a configuration (pass --allow-unconfigured)');
      return false;
    }
    this.config = value;
    const t = value.gateway && value.gateway.auth && value.gateway.auth.token;
    this.startupToken = typeof t === 'string' ? t : null;
    if (!this.startupToken) log('gateway', 'no gateway.auth.token configured; every connect will be refused');

    this.server = http.createServer((req, res) => this.handleHttp(req, res));
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
    this.server.on('upgrade', (req, socket, head) => this.handleUpgrade(req, socket, head));
    try {
      await new Promise((resolve, reject) => {
        this.server.once('error', reject);
        this.server.listen(this.port, '127.0.0.1', () => {
          this.server.off('error', reject);
          resolve();
        });
      });
    } catch (e) {
      log('gateway', `failed to listen on 127.0.0.1:${this.port}: ${e.code === 'EADDRINUSE' ? `listen EADDRINUSE: address already in use 127.0.0.1:${this.port}` : e.message}`);
      return false;
    }
    this.port = this.server.address().port;
    this.writePidFile();
    log('gateway', `listening on ws://127.0.0.1:${this.port} (vantorix ${this.version}, pid ${process.pid})`);

    this.whatsapp = new WhatsAppProvider({ stateDir: this.stateDir, config: this.config });
    this.whatsapp.start();
    const telegram = channelSection(this.config, 'telegram');
    if (telegram.enabled === true && typeof telegram.botToken === 'string' && telegram.botToken !== '') {
      log('telegram', 'bot token configured; this runtime has no network access and does not poll Telegram');
    }
    await loadPlugins({
      stateDir: this.stateDir,
      config: this.config,
      registry: { registerChannel: (pluginId, ch) => this.registerChannel(pluginId, ch) },
    });
    if (this.testPeers) log('gateway', 'test peers enabled (VANTORIX_TEST_PEERS=1)');
    this.ready = true;
    log('gateway', 'ready');
    return true;
  }

  registerChannel(pluginId, channel) {
    if (!channel || typeof channel.id !== 'string' || typeof channel.status !== 'function') {
      throw new Error(`plugin ${pluginId} registered an invalid channel`);
    }
    this.channels.set(channel.id, channel);
  }

  pidFile() {
    return path.join(this.stateDir, 'gateway.pid');
  }

  writePidFile() {
    try {
      writeFileAtomic(this.pidFile(), JSON.stringify({ pid: process.pid, port: this.port }) + '\n', 0o600);
    } catch (e) {
      log('gateway', `cannot write pid file: ${e.message}`);
    }
  }

  async stop() {
    this.ready = false;
    for (const c of this.clients) c.ws.close(1001, 'gateway stopping');
    if (this.whatsapp) this.whatsapp.cancelLogin('ended by gateway shutdown');
    await new Promise((resolve) => (this.server ? this.server.close(() => resolve()) : resolve()));
    for (const c of this.clients) c.ws.terminate();
    try {
      const v = JSON.parse(fs.readFileSync(this.pidFile(), 'utf8'));
      if (v.pid === process.pid) fs.unlinkSync(this.pidFile());
    } catch {
      // already gone
    }
  }

  // ---------------- HTTP ----------------

  // Whatever a client sends, the worst it gets is an error answer: a request that throws
  // is answered 400 (500 once it is known to be ours) and the gateway carries on.
  handleHttp(req, res) {
    try {
      this.routeHttp(req, res);
    } catch (e) {
      this.failRequest(req, res, e);
    }
  }

  failRequest(req, res, e) {
    log('http', `request failed: ${e && e.message ? e.message : e}`);
    if (res.headersSent) {
      res.destroy();
      return;
    }
    res.writeHead(e instanceof BadRequest ? 400 : 500, { 'content-type': 'text/plain; charset=utf-8', connection: 'close' });
    res.end(e instanceof BadRequest ? 'bad request\n' : 'internal error\n');
  }

  routeHttp(req, res) {
    if (!isLoopbackHost(req.headers.host)) {
      log('http', `refused request with non-loopback Host header`);
      res.writeHead(403, { 'content-type': 'text/plain; charset=utf-8' });
      res.end('forbidden: host not allowed\n');
      return;
    }
    const url = requestUrl(req.url);
    if (url.pathname === '/healthz') {
      res.writeHead(this.ready ? 200 : 503, { 'content-type': 'application/json', 'cache-control': 'no-store' });
      res.end(JSON.stringify({ ok: this.ready, version: this.version }));
      return;
    }
    if (this.testPeers && url.pathname.startsWith('/__test__/')) {
      this.handleTestPeer(req, res, url.pathname).catch((e) => this.failRequest(req, res, e));
      return;
    }
    const ui = UI_FILES[url.pathname];
    if (ui && (req.method === 'GET' || req.method === 'HEAD')) {
      fs.readFile(path.join(UI_DIR, ui[0]), (err, data) => {
        if (err) {
          res.writeHead(500, { 'content-type': 'text/plain' });
          res.end('control interface missing\n');
          return;
        }
        res.writeHead(200, { 'content-type': ui[1], 'cache-control': 'no-cache', 'x-frame-options': 'DENY' });
        res.end(req.method === 'HEAD' ? undefined : data);
      });
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    res.end('not found\n');
  }

  readBody(req) {
    return new Promise((resolve, reject) => {
      let size = 0;
      const chunks = [];
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_BODY) {
          reject(new Error('body too large'));
          req.destroy();
        } else chunks.push(c);
      });
      req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
      req.on('error', reject);
    });
  }

  // Test peers: the phone that scans the WhatsApp code and the Telegram user who asks to
  // pair. Served only when VANTORIX_TEST_PEERS=1.
  async handleTestPeer(req, res, pathname) {
    const reply = (status, body) => {
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.method !== 'POST') return reply(405, { error: 'POST only' });
    let body;
    try {
      const text = await this.readBody(req);
      body = text ? JSON.parse(text) : {};
    } catch (e) {
      return reply(400, { error: `bad body: ${e.message}` });
    }
    if (pathname === '/__test__/whatsapp/scan') {
      const id = this.whatsapp.scan(body.phone, { restart: body.restart === true });
      return id ? reply(200, { linked: true }) : reply(409, { error: 'no QR code is showing' });
    }
    if (pathname === '/__test__/whatsapp/refuse') {
      return this.whatsapp.refuse() ? reply(200, { refused: true }) : reply(409, { error: 'no QR code is showing' });
    }
    if (pathname === '/__test__/whatsapp/expire') {
      return this.whatsapp.expire() ? reply(200, { expired: true }) : reply(409, { error: 'no QR code is showing' });
    }
    if (pathname === '/__test__/whatsapp/provider') {
      const n = body.unavailableStarts;
      if (!Number.isInteger(n) || n < 0 || n > 1000) return reply(400, { error: 'unavailableStarts: an integer 0..1000' });
      this.whatsapp.unavailableStarts = n;
      return reply(200, { unavailableStarts: n });
    }
    if (pathname === '/__test__/whatsapp/message') {
      if (!this.whatsapp.linkedAccount()) return reply(409, { error: 'no WhatsApp account is linked' });
      if (typeof body.phone !== 'string' || !/^\+?[0-9]{5,20}$/.test(body.phone)) {
        return reply(400, { error: 'phone: digits, with an optional leading +' });
      }
      this.sessions.append(`agent:main:whatsapp:${body.phone}`, { role: 'user', text: String(body.text ?? '') });
      return reply(200, { delivered: true });
    }
    if (pathname === '/__test__/telegram/message') {
      const tg = channelSection(this.config, 'telegram');
      if (tg.enabled !== true || typeof tg.botToken !== 'string' || tg.botToken === '') {
        return reply(409, { error: 'telegram channel is not configured' });
      }
      if (typeof body.userId !== 'string' || body.userId === '') return reply(400, { error: 'userId required' });
      const r = requestPairing(this.stateDir, body.userId, body.username);
      if (r.paired) {
        this.sessions.append(`agent:main:telegram:${body.userId}`, { role: 'user', text: String(body.text ?? '') });
        return reply(200, { paired: true });
      }
      log('telegram', 'pairing requested by an unknown sender; waiting for approval');
      return reply(200, { paired: false, pairingCode: r.code });
    }
    return reply(404, { error: 'unknown test peer' });
  }

  // ---------------- WebSocket ----------------

  // The HTTP server stops watching a socket once it is upgraded: a client that resets it
  // must not surface as an unhandled error.
  handleUpgrade(req, socket, head) {
    socket.on('error', (e) => log('ws', `upgrade socket error: ${e.code || e.message}`));
    try {
      if (!isLoopbackHost(req.headers.host) || !isLoopbackOrigin(req.headers.origin)) {
        log('ws', 'refused upgrade from a non-loopback host or origin');
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
        return;
      }
      requestUrl(req.url);
      this.wss.handleUpgrade(req, socket, head, (ws) => this.onConnection(ws));
    } catch (e) {
      log('ws', `refused upgrade: ${e && e.message ? e.message : e}`);
      socket.end(`HTTP/1.1 ${e instanceof BadRequest ? '400 Bad Request' : '500 Internal Server Error'}\r\nConnection: close\r\n\r\n`);
    }
  }

  onConnection(ws) {
    const client = { ws, id: crypto.randomUUID(), authed: false, info: null };
    this.clients.add(client);
    ws.on('close', () => this.clients.delete(client));
    ws.on('error', () => this.clients.delete(client));
    ws.on('message', (data, isBinary) => {
      this.onMessage(client, data, isBinary).catch((e) => {
        log('ws', `frame failed: ${e && e.message ? e.message : e}`);
        ws.close(1011, 'internal error');
      });
    });
    this.sendJson(ws, {
      type: 'event',
      event: 'connect.challenge',
      payload: { nonce: crypto.randomBytes(16).toString('hex'), ts: Date.now() },
    });
  }

  sendJson(ws, obj) {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(obj));
  }

  broadcast(event, payload) {
    for (const c of this.clients) if (c.authed) this.sendJson(c.ws, { type: 'event', event, payload });
  }

  async onMessage(client, data) {
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      this.sendJson(client.ws, { type: 'event', event: 'error', payload: { message: 'frame is not valid JSON' } });
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const id = msg.id;
    if (typeof id !== 'string' || id === '') {
      this.sendJson(client.ws, { type: 'event', event: 'error', payload: { message: 'request without a string id' } });
      return;
    }
    const respond = (ok, payloadOrError) => {
      const frame = { type: 'res', id, ok };
      if (ok) frame.payload = payloadOrError ?? {};
      else frame.error = payloadOrError;
      this.sendJson(client.ws, frame);
    };
    if (msg.type !== 'req' || typeof msg.method !== 'string') {
      respond(false, { code: 'INVALID_REQUEST', message: 'expected {"type":"req","id","method","params"}' });
      return;
    }
    const params = msg.params && typeof msg.params === 'object' && !Array.isArray(msg.params) ? msg.params : {};
    try {
      if (msg.method === 'connect') {
        respond(true, this.connect(client, params));
        return;
      }
      if (!client.authed) throw new MethodError('UNAUTHORIZED', 'unauthorized: send connect first');
      // Only the table's own entries: "toString" or "constructor" are no methods.
      const handlers = this.handlers();
      const handler = Object.hasOwn(handlers, msg.method) ? handlers[msg.method] : undefined;
      if (!handler) throw new MethodError('UNKNOWN_METHOD', `unknown method: ${msg.method}`);
      const { payload, after } = await handler(params, client);
      respond(true, payload);
      if (after) setImmediate(after);
    } catch (e) {
      if (e instanceof MethodError) respond(false, { code: e.code, message: e.message });
      else {
        log('ws', `method ${peerValue(msg.method)} failed: ${e.message}`);
        respond(false, { code: 'INTERNAL', message: e.message });
      }
    }
  }

  connect(client, params) {
    if (client.authed) throw new MethodError('INVALID_REQUEST', 'already connected');
    const min = params.minProtocol;
    const max = params.maxProtocol;
    if (!Number.isInteger(min) || !Number.isInteger(max) || min > PROTOCOL_VERSION || max < PROTOCOL_VERSION) {
      throw new MethodError('PROTOCOL_MISMATCH', `protocol mismatch: this gateway speaks protocol ${PROTOCOL_VERSION}`);
    }
    const c = params.client && typeof params.client === 'object' ? params.client : {};
    const token = params.auth && typeof params.auth === 'object' ? params.auth.token : undefined;
    if (!tokenMatches(this.currentToken(), token)) {
      this.logRefusedConnect(`refused connect: gateway token mismatch (client id ${peerDigest(c.id)})`);
      throw new MethodError('UNAUTHORIZED', 'unauthorized: gateway token mismatch');
    }
    client.authed = true;
    client.info = { id: c.id, version: c.version, platform: c.platform, mode: c.mode };
    log('ws', `client connected: ${peerValue(c.id)} (${peerValue(c.mode)})`);
    return {
      type: 'hello-ok',
      protocol: PROTOCOL_VERSION,
      server: { name: 'vantorix', version: this.version, connId: client.id },
      features: { methods: METHODS, events: ['connect.challenge', 'chat', 'error'] },
    };
  }

  handlers() {
    return {
      'chat.send': (p) => this.chatSend(p),
      'chat.history': (p) => {
        const s = this.sessions.ensure(p.sessionKey);
        return { payload: { sessionKey: s.sessionKey, messages: s.messages.slice(-200) } };
      },
      'sessions.list': () => ({ payload: { sessions: this.sessions.list() } }),
      'sessions.send': (p) => this.sessionsSend(p),
      'channels.status': () => ({ payload: { ts: Date.now(), channels: this.channelsStatus() } }),
      'web.login.start': (p) => {
        try {
          return { payload: this.whatsapp.startLogin({ force: p.force === true }) };
        } catch (e) {
          throw new MethodError(e.code || 'UNAVAILABLE', e.message);
        }
      },
      'web.login.wait': async (p) => {
        try {
          return { payload: await this.whatsapp.waitLogin(Number(p.timeoutMs)) };
        } catch (e) {
          throw new MethodError(e.code || 'UNAVAILABLE', e.message);
        }
      },
      'web.login.cancel': () => ({ payload: { cancelled: this.whatsapp.cancelLogin() } }),
      'cron.wake': (p) => this.cronWake(p),
    };
  }

  chatSend(p) {
    if (typeof p.message !== 'string' || p.message === '') throw new MethodError('INVALID_REQUEST', 'chat.send needs a non-empty "message"');
    if (typeof p.idempotencyKey !== 'string' || p.idempotencyKey === '') {
      throw new MethodError('INVALID_REQUEST', 'chat.send needs an "idempotencyKey"');
    }
    const seen = this.idempotency.get(p.idempotencyKey);
    if (seen) return { payload: { runId: seen, status: 'ok', duplicate: true } };
    const runId = crypto.randomUUID();
    this.idempotency.set(p.idempotencyKey, runId);
    const sessionKey = this.sessions.ensure(p.sessionKey).sessionKey;
    const userMsg = this.sessions.append(sessionKey, { role: 'user', text: p.message });
    const after = () => {
      this.broadcast('chat', { runId, sessionKey, state: 'final', message: userMsg });
      const reply = this.sessions.append(sessionKey, { role: 'assistant', text: this.agentReply(p.message) });
      this.broadcast('chat', { runId, sessionKey, state: 'final', message: reply });
    };
    return { payload: { runId, status: 'started' }, after };
  }

  // No language model is attached to this runtime: the agent records each turn and
  // answers with what it can honestly say; onboarding has a fixed opening.
  agentReply(message) {
    if (message === ONBOARDING_MESSAGE) {
      const flag = path.join(this.workspaceDir(), 'onboarding_pending');
      try {
        fs.unlinkSync(flag);
        log('agent', 'onboarding started; onboarding_pending removed');
      } catch {
        log('agent', 'onboarding started');
      }
      return 'Welcome! Connect a chat channel (WhatsApp, Telegram, Feishu/Lark or Weixin) from the channel panel, then say hello from there.';
    }
    return 'Message recorded. No language model is attached to this gateway, so it cannot answer yet.';
  }

  sessionsSend(p) {
    if (typeof p.message !== 'string' || p.message === '') throw new MethodError('INVALID_REQUEST', 'sessions.send needs a non-empty "message"');
    const kind = p.kind === 'systemEvent' ? 'systemEvent' : 'message';
    const s = this.sessions.ensure(p.sessionKey);
    const m = this.sessions.append(s.sessionKey, { role: kind === 'systemEvent' ? 'system' : 'user', kind, text: p.message });
    return { payload: { sessionKey: s.sessionKey, kind, ts: m.ts } };
  }

  channelsStatus() {
    const out = { whatsapp: this.whatsapp.status() };
    const tg = channelSection(this.config, 'telegram');
    out.telegram = {
      configured: typeof tg.botToken === 'string' && tg.botToken !== '',
      enabled: tg.enabled === true,
      running: false,
      connected: false,
      pairedSenders: pairedSenders(this.stateDir).length,
      lastError: 'no network access in this runtime',
    };
    for (const [id, ch] of this.channels) {
      try {
        out[id] = ch.status();
      } catch (e) {
        out[id] = { configured: false, connected: false, lastError: e.message };
      }
    }
    return out;
  }

  cronWake(p) {
    if (typeof p.text !== 'string' || p.text === '') throw new MethodError('INVALID_REQUEST', 'cron.wake needs a non-empty "text"');
    const mode = p.mode === 'now' ? 'now' : 'next-heartbeat';
    this.sessions.append(MAIN_SESSION, { role: 'system', kind: 'wake', text: p.text });
    log('cron', `wake received (mode ${mode})`);
    const target = this.repairTarget();
    const after = mode === 'now' && target ? () => this.kickstart(target) : null;
    return { payload: { mode, queued: true, action: target ? `kickstart ${target}` : null }, after };
  }

  // The guardian's workspace names the launch agent it looks after; the wake text itself
  // never chooses what is run.
  repairTarget() {
    try {
      const v = JSON.parse(fs.readFileSync(path.join(this.workspaceDir(), 'repair-target.json'), 'utf8'));
      return typeof v.launchAgentLabel === 'string' && LABEL_RE.test(v.launchAgentLabel) ? v.launchAgentLabel : null;
    } catch {
      return null;
    }
  }

  kickstart(label) {
    const launchctl = findLaunchctl(this.env);
    if (!launchctl) {
      log('cron', `cannot restart ${label}: launchctl not found`);
      return;
    }
    const uid = typeof process.getuid === 'function' ? process.getuid() : 0;
    execFile(launchctl, ['kickstart', '-k', `gui/${uid}/${label}`], { timeout: 20000 }, (err) => {
      const code = err ? (typeof err.code === 'number' ? err.code : err.message) : 0;
      log('cron', `launchctl kickstart -k gui/${uid}/${label} exit=${code}`);
    });
  }
}
