'use strict';
(function () {
  const SETTINGS_KEY = 'vantorix.control.settings.v1';
  const statusEl = document.getElementById('status');
  const sessionsEl = document.getElementById('sessions');
  const messagesEl = document.getElementById('messages');
  const form = document.getElementById('composer');
  const input = document.getElementById('input');
  let ws = null;
  let current = 'agent:main:main';
  const pending = new Map();

  function loadSettings() {
    try {
      const v = JSON.parse(localStorage.getItem(SETTINGS_KEY) || '{}');
      return v && typeof v === 'object' ? v : {};
    } catch (e) {
      return {};
    }
  }

  // The token may arrive in the URL fragment; keep it in local storage and take it out of
  // the address bar so it is not left in history.
  function takeToken() {
    const settings = loadSettings();
    const hash = new URLSearchParams(location.hash.slice(1));
    const query = new URLSearchParams(location.search);
    const fromUrl = hash.get('token') || query.get('token');
    if (fromUrl) {
      settings.token = fromUrl;
      try { localStorage.setItem(SETTINGS_KEY, JSON.stringify(settings)); } catch (e) { /* storage off */ }
      history.replaceState(null, '', location.pathname);
    }
    return typeof settings.token === 'string' ? settings.token : '';
  }

  function uuid() {
    if (window.crypto && crypto.randomUUID) return crypto.randomUUID();
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40; b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return h.slice(0, 8) + '-' + h.slice(8, 12) + '-' + h.slice(12, 16) + '-' + h.slice(16, 20) + '-' + h.slice(20);
  }

  function request(method, params) {
    return new Promise((resolve, reject) => {
      if (!ws || ws.readyState !== WebSocket.OPEN) return reject(new Error('not connected'));
      const id = uuid();
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ type: 'req', id, method, params: params || {} }));
    });
  }

  // Messages the application sends to start a flow of the agent (onboarding) are kept in the
  // session but are not the user's own words: the chat does not show them.
  const TRIGGER_MESSAGES = new Set(['__onboarding_start__']);

  function addMessage(m) {
    if (!m || (m.role === 'user' && TRIGGER_MESSAGES.has(m.text))) return;
    const div = document.createElement('div');
    div.className = 'msg ' + (m.role || 'system');
    div.textContent = m.text;
    messagesEl.appendChild(div);
    messagesEl.scrollTop = messagesEl.scrollHeight;
  }

  async function showSession(key) {
    current = key;
    for (const li of sessionsEl.children) li.classList.toggle('active', li.dataset.key === key);
    messagesEl.textContent = '';
    const r = await request('chat.history', { sessionKey: key });
    r.messages.forEach(addMessage);
  }

  async function refreshSessions() {
    const r = await request('sessions.list', {});
    sessionsEl.textContent = '';
    for (const s of r.sessions) {
      const li = document.createElement('li');
      li.dataset.key = s.sessionKey;
      li.textContent = s.sessionKey + ' (' + s.channel + ')';
      li.onclick = () => showSession(s.sessionKey);
      sessionsEl.appendChild(li);
    }
  }

  function connect() {
    const token = takeToken();
    ws = new WebSocket('ws://' + location.host);
    ws.onmessage = async (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg.type === 'event') {
        if (msg.event === 'connect.challenge') {
          try {
            await request('connect', {
              minProtocol: 3, maxProtocol: 3,
              client: { id: 'vantorix-control-ui', version: 'web', platform: navigator.platform || 'web', mode: 'webchat' },
              role: 'operator', scopes: ['operator.admin'], auth: { token: takeToken() || token },
            });
            statusEl.textContent = 'connected';
            await refreshSessions();
            await showSession(current);
          } catch (e) {
            statusEl.textContent = 'not connected: ' + e.message;
          }
        } else if (msg.event === 'chat' && msg.payload && msg.payload.sessionKey === current) {
          addMessage(msg.payload.message);
        }
        return;
      }
      const p = pending.get(msg.id);
      if (!p) return;
      pending.delete(msg.id);
      if (msg.ok) p.resolve(msg.payload || {});
      else p.reject(new Error((msg.error && msg.error.message) || 'request failed'));
    };
    ws.onclose = () => {
      statusEl.textContent = 'disconnected; retrying…';
      for (const p of pending.values()) p.reject(new Error('connection closed'));
      pending.clear();
      setTimeout(connect, 2000);
    };
  }

  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const text = input.value.trim();
    if (!text) return;
    input.value = '';
    try {
      await request('chat.send', { sessionKey: current, message: text, deliver: false, idempotencyKey: uuid() });
      refreshSessions();
    } catch (e) {
      statusEl.textContent = 'send failed: ' + e.message;
    }
  });
  input.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); form.requestSubmit(); }
  });

  connect();
})();
