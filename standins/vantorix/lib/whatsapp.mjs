import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { qrDataUrl } from './qr.mjs';
import { writeFileAtomic, channelSection } from './config.mjs';
import { log } from './log.mjs';

const LOGIN_TTL_MS = 3 * 60 * 1000;
const MAX_WAIT_MS = 120000;

// The personal-account provider. This runtime has no route to the WhatsApp servers:
// a login is a QR code of a fresh login token that a phone must scan; the scan is
// delivered by a test peer (see README). A linked account is one with creds.json.
export class WhatsAppProvider {
  constructor({ stateDir, config }) {
    this.stateDir = stateDir;
    this.section = channelSection(config, 'whatsapp');
    this.enabled = this.section.enabled === true;
    this.credsDir = path.join(stateDir, 'credentials', 'whatsapp', 'default');
    this.login = null;
    this.connected = false;
    this.unavailableStarts = 0;
  }

  credsFile() {
    return path.join(this.credsDir, 'creds.json');
  }

  linkedAccount() {
    try {
      const v = JSON.parse(fs.readFileSync(this.credsFile(), 'utf8'));
      return v && typeof v === 'object' ? v : null;
    } catch {
      return null;
    }
  }

  start() {
    if (!this.enabled) return;
    if (this.linkedAccount()) {
      this.connected = true;
      log('whatsapp', 'Listening for personal WhatsApp inbound messages.');
    } else if (fs.existsSync(this.credsFile())) {
      // Credentials the provider cannot use: it keeps trying, as a real provider does
      // with a session the servers refuse; only a fresh link ends this.
      this.brokenCreds();
    } else {
      log('whatsapp', 'no linked account; waiting for web login');
    }
  }

  brokenCreds() {
    for (let attempt = 1; attempt <= 3; attempt += 1) {
      log('whatsapp', `[default] auto-restart attempt ${attempt}/10 in 5s: stored credentials are unusable`);
    }
  }

  status() {
    const account = this.linkedAccount();
    return {
      configured: this.enabled,
      enabled: this.enabled,
      linked: Boolean(account),
      connected: this.enabled && this.connected,
      self: account && account.me && typeof account.me.id === 'string' ? account.me.id : null,
    };
  }

  startLogin({ force }) {
    if (this.unavailableStarts > 0) {
      this.unavailableStarts -= 1;
      throw Object.assign(new Error('web login provider is not available yet: the whatsapp provider is still starting'), { code: 'UNAVAILABLE' });
    }
    if (!this.enabled) {
      throw Object.assign(new Error('web login provider is not available: the whatsapp channel is not enabled'), { code: 'UNAVAILABLE' });
    }
    if (this.linkedAccount() && !force) {
      return { connected: true, message: 'WhatsApp is already linked.' };
    }
    this.cancelLogin('superseded by a new login');
    const token = crypto.randomBytes(24).toString('base64url');
    const ref = crypto.randomBytes(8).toString('hex');
    const qrText = `vantorix-wa:${ref},${token}`;
    this.login = { ref, token, qrText, expiresAt: Date.now() + LOGIN_TTL_MS, waiters: new Set(), outcome: null };
    log('whatsapp', `web login started (ref ${ref}); showing QR code`);
    return {
      qrDataUrl: qrDataUrl(qrText),
      message: 'Scan this QR code in WhatsApp: Settings > Linked devices > Link a device.',
      expiresAt: this.login.expiresAt,
    };
  }

  waitLogin(timeoutMs) {
    const login = this.login;
    if (!login) {
      if (this.linkedAccount()) return Promise.resolve({ connected: true, message: 'WhatsApp is already linked.' });
      return Promise.reject(Object.assign(new Error('no web login in progress; call web.login.start first'), { code: 'NO_LOGIN' }));
    }
    if (login.outcome) return Promise.resolve(login.outcome);
    const wait = Math.max(0, Math.min(Number.isFinite(timeoutMs) ? timeoutMs : MAX_WAIT_MS, MAX_WAIT_MS, login.expiresAt - Date.now()));
    return new Promise((resolve) => {
      const waiter = (outcome) => {
        clearTimeout(timer);
        login.waiters.delete(waiter);
        resolve(outcome);
      };
      const timer = setTimeout(() => {
        login.waiters.delete(waiter);
        if (Date.now() >= login.expiresAt) {
          this.finish(login, { connected: false, message: 'The QR code expired. Start the login again.' });
          resolve(login.outcome);
        } else {
          resolve({ connected: false, message: 'Still waiting for the QR code to be scanned.' });
        }
      }, wait);
      login.waiters.add(waiter);
    });
  }

  finish(login, outcome) {
    if (login.outcome) return;
    login.outcome = outcome;
    for (const w of [...login.waiters]) w(outcome);
  }

  cancelLogin(reason = 'cancelled') {
    const login = this.login;
    if (!login || login.outcome) return false;
    this.finish(login, { connected: false, message: `Login ${reason}.` });
    log('whatsapp', `web login ${reason} (ref ${login.ref})`);
    return true;
  }

  showing() {
    const login = this.login;
    return login && !login.outcome && Date.now() < login.expiresAt ? login : null;
  }

  // The phone's side: it declined the link on the confirmation screen.
  refuse() {
    const login = this.showing();
    if (!login) return false;
    log('whatsapp', `web login refused on the phone (ref ${login.ref})`);
    this.finish(login, { connected: false, message: 'The phone declined the link request.' });
    return true;
  }

  // The code that is showing runs out now instead of at its time-to-live.
  expire() {
    const login = this.showing();
    if (!login) return false;
    login.expiresAt = Date.now();
    log('whatsapp', `web login QR code expired (ref ${login.ref})`);
    this.finish(login, { connected: false, message: 'The QR code expired. Start the login again.' });
    return true;
  }

  // The phone's side: it scanned the code that is showing and confirmed the link. With
  // `restart`, the link is saved but the connection only comes up after the gateway
  // restarts, as after the servers' "restart required" answer.
  scan(phone, { restart = false } = {}) {
    const login = this.showing();
    if (!login) return null;
    const digits = String(phone ?? '').replace(/[^0-9]/g, '') || '10000000000';
    const creds = {
      me: { id: `${digits}@s.whatsapp.net` },
      registered: true,
      loginRef: login.ref,
      deviceKey: crypto.randomBytes(32).toString('base64'),
      linkedAt: new Date().toISOString(),
    };
    fs.mkdirSync(this.credsDir, { recursive: true, mode: 0o700 });
    writeFileAtomic(this.credsFile(), JSON.stringify(creds, null, 2) + '\n', 0o600);
    log('whatsapp', 'account linked; credentials saved');
    if (restart) {
      log('whatsapp', 'connection must restart to finish the link (status 515)');
      this.finish(login, { connected: false, message: 'Linked. The connection must restart to finish (status 515).' });
      return creds.me.id;
    }
    this.connected = true;
    log('whatsapp', 'Listening for personal WhatsApp inbound messages.');
    this.finish(login, { connected: true, message: 'WhatsApp linked.' });
    return creds.me.id;
  }
}
