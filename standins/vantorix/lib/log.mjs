// One line per event on standard output; launchd sends it to the gateway log that the
// application's watchdog scans, so the wording of failure lines matters.

import crypto from 'node:crypto';

// Control characters and the Unicode line and paragraph separators, as escapes: whatever a
// message holds, it stays one line.
const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/g;
const NAMED = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };

function escapeControl(text) {
  return text.replace(CONTROL, (c) => NAMED[c] ?? `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

export function log(tag, message) {
  process.stdout.write(`${new Date().toISOString()} [${tag}] ${escapeControl(String(message))}\n`);
}

// A value a peer sent, as it may go into a log line. A plain name (letters, digits and
// ". _ : -") within `max` characters stands as it is; anything else is quoted, its quotes,
// backslashes and control characters escaped (so it can neither end the line nor pass for the
// line's own words), and cut to `max` characters with the length of what was left out.
// Anything but a string is only named by its type. Only for peers that proved they hold the
// gateway's token: the application's watchdog reads these lines.
export function peerValue(value, max = 64) {
  if (typeof value !== 'string') return value === undefined ? '(none)' : `(${value === null ? 'null' : typeof value})`;
  if (value.length <= max && /^[A-Za-z0-9._:-]+$/.test(value)) return value;
  const cut = value.length > max ? value.slice(0, max) : value;
  const body = escapeControl(cut.replace(/[\\"]/g, (c) => `\\${c}`));
  return `"${body}"${value.length > max ? `…(+${value.length - max} chars)` : ''}`;
}

// A value that anyone on the machine may have sent (before the token is proved): its length and
// a short digest, never its text. The watchdog files reports from words in these lines, so a
// stranger's words must not reach them; the digest still tells two values apart.
export function peerDigest(value) {
  if (typeof value !== 'string') return value === undefined ? '(none)' : `(${value === null ? 'null' : typeof value})`;
  const digest = crypto.createHash('sha256').update(value, 'utf8').digest('hex').slice(0, 8);
  return `(${value.length} chars, #${digest})`;
}

function nowMs() {
  return Number(process.hrtime.bigint() / 1000000n);
}

// A log of events a peer can cause as often as it likes: at most `max` lines in each window
// of `windowMs`; how many more there were is said in one line when the window ends.
export function rateLimited(tag, what, { max = 5, windowMs = 10000 } = {}) {
  let windowStart = -Infinity;
  let logged = 0;
  let dropped = 0;
  let timer = null;
  const flush = () => {
    timer = null;
    if (dropped > 0) log(tag, `${dropped} more ${what} in ${windowMs / 1000} s not logged`);
    dropped = 0;
  };
  return (message) => {
    const now = nowMs();
    if (now - windowStart >= windowMs) {
      if (timer) {
        clearTimeout(timer);
        flush();
      }
      windowStart = now;
      logged = 0;
    }
    if (logged < max) {
      logged += 1;
      log(tag, message);
      return;
    }
    dropped += 1;
    if (!timer) {
      timer = setTimeout(flush, Math.max(0, windowStart + windowMs - now));
      timer.unref();
    }
  };
}
