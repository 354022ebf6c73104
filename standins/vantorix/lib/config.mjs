import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

export class ConfigError extends Error {}

// Strict JSON only: the application's readers reject comments and trailing commas,
// so the runtime must never accept what they would not.
export function readConfig(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return { exists: false, value: {} };
    throw new ConfigError(`cannot read ${file}: ${e.message}`);
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new ConfigError(`${file} is not valid JSON: ${e.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new ConfigError(`${file} does not hold a JSON object`);
  }
  return { exists: true, value };
}

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = sortKeys(v[k]);
    return out;
  }
  return v;
}

export function serializeConfig(value) {
  return JSON.stringify(sortKeys(value), null, 2) + '\n';
}

// The file holds the gateway token and channel secrets: owner-only, replaced whole.
export function writeFileAtomic(file, text, mode = 0o600) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, 'wx', mode);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.chmodSync(tmp, mode);
  fs.renameSync(tmp, file);
  syncDir(path.dirname(file));
}

// The rename lives in the folder: without this a power loss can bring back the old file.
function syncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

export function writeConfig(file, value) {
  writeFileAtomic(file, serializeConfig(value), 0o600);
}

export function splitKey(key) {
  if (typeof key !== 'string' || key.length === 0) throw new ConfigError('empty key');
  const parts = key.split('.');
  if (parts.some((p) => p.length === 0)) throw new ConfigError(`invalid key: ${key}`);
  for (const p of parts) {
    if (p === '__proto__' || p === 'constructor' || p === 'prototype') throw new ConfigError(`invalid key: ${key}`);
  }
  return parts;
}

export function getPath(obj, key) {
  let cur = obj;
  for (const p of splitKey(key)) {
    if (cur === null || typeof cur !== 'object' || Array.isArray(cur) || !Object.hasOwn(cur, p)) {
      return { found: false };
    }
    cur = cur[p];
  }
  return { found: true, value: cur };
}

export function setPath(obj, key, value) {
  const parts = splitKey(key);
  let cur = obj;
  for (let i = 0; i < parts.length - 1; i++) {
    const p = parts[i];
    if (!Object.hasOwn(cur, p)) {
      cur[p] = {};
    } else if (cur[p] === null || typeof cur[p] !== 'object' || Array.isArray(cur[p])) {
      // Refuse rather than silently dropping the value that is in the way.
      throw new ConfigError(`cannot set ${key}: ${parts.slice(0, i + 1).join('.')} is not an object`);
    }
    cur = cur[p];
  }
  cur[parts[parts.length - 1]] = value;
}

// Without --json a value that reads as JSON (true, 0, ["*"]) is taken as such and
// anything else as plain text, so that "config set channels.x.enabled true" stores a
// boolean. With --json the value must be JSON.
export function parseValue(text, strictJson) {
  if (strictJson) {
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new ConfigError(`value is not valid JSON: ${e.message}`);
    }
  }
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function channelSection(config, id) {
  const ch = config && typeof config.channels === 'object' && config.channels ? config.channels[id] : undefined;
  return ch && typeof ch === 'object' && !Array.isArray(ch) ? ch : {};
}
