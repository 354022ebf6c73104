export const MAIN_SESSION = 'agent:main:main';

// Sessions live in memory for the life of the gateway process.
export class SessionStore {
  constructor() {
    this.sessions = new Map();
    this.ensure(MAIN_SESSION);
  }

  static normalize(key) {
    if (typeof key !== 'string' || key.trim() === '' || key === 'main') return MAIN_SESSION;
    return key.trim();
  }

  // A session's channel is the one its key names: "agent:<agent>:<channel>:<peer>" is a chat
  // of that channel ("agent:main:telegram:42"); any other key is the control interface's own
  // chat, "webchat".
  static channelOf(key) {
    const parts = key.split(':');
    return parts.length >= 4 && parts[0] === 'agent' && parts[2] !== '' ? parts[2] : 'webchat';
  }

  ensure(key) {
    const k = SessionStore.normalize(key);
    let s = this.sessions.get(k);
    if (!s) {
      const now = Date.now();
      const agentId = k.startsWith('agent:') ? k.split(':')[1] || 'main' : 'main';
      const channel = SessionStore.channelOf(k);
      s = { sessionKey: k, channel, agentId, createdAt: now, updatedAt: now, messages: [] };
      this.sessions.set(k, s);
    }
    return s;
  }

  append(key, message) {
    const s = this.ensure(key);
    const m = { ...message, ts: Date.now() };
    s.messages.push(m);
    s.updatedAt = m.ts;
    return m;
  }

  list() {
    return [...this.sessions.values()]
      .sort((a, b) => b.updatedAt - a.updatedAt)
      .map((s) => ({
        sessionKey: s.sessionKey,
        channel: s.channel,
        agentId: s.agentId,
        updatedAt: s.updatedAt,
        messageCount: s.messages.length,
      }));
  }
}
