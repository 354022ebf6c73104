import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { writeFileAtomic } from './config.mjs';

const PAIRING_TTL_MS = 60 * 60 * 1000;
const LETTERS = 'ABCDEFGHJKLMNPQRSTUVWXYZ';

function pairingFile(stateDir) {
  return path.join(stateDir, 'credentials', 'telegram-pairing.json');
}
function allowFile(stateDir) {
  return path.join(stateDir, 'credentials', 'telegram-allowFrom.json');
}
function readJson(file, fallback) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return fallback;
  }
}

export function pairedSenders(stateDir) {
  const v = readJson(allowFile(stateDir), {});
  return Array.isArray(v.allowFrom) ? v.allowFrom.filter((x) => typeof x === 'string') : [];
}

function pendingRequests(stateDir, now) {
  const v = readJson(pairingFile(stateDir), {});
  const list = Array.isArray(v.requests) ? v.requests : [];
  return list.filter((r) => r && typeof r.code === 'string' && typeof r.userId === 'string' && r.expiresAt > now);
}

function newCode() {
  const digits = String(crypto.randomInt(0, 100000)).padStart(5, '0');
  let letters = '';
  for (let i = 0; i < 5; i++) letters += LETTERS[crypto.randomInt(0, LETTERS.length)];
  return `${digits}-${letters}`;
}

// A sender that is not yet paired gets a code (reused while it is pending); the
// operator approves it from the command line.
export function requestPairing(stateDir, userId, username, now = Date.now()) {
  if (pairedSenders(stateDir).includes(userId)) return { paired: true };
  const list = pendingRequests(stateDir, now);
  const existing = list.find((r) => r.userId === userId);
  if (existing) return { paired: false, code: existing.code };
  const code = newCode();
  list.push({ code, userId, username: username ?? '', createdAt: now, expiresAt: now + PAIRING_TTL_MS });
  writeFileAtomic(pairingFile(stateDir), JSON.stringify({ requests: list }, null, 2) + '\n', 0o600);
  return { paired: false, code };
}

export function approvePairing(stateDir, code, now = Date.now()) {
  const wanted = String(code).trim().toUpperCase();
  const list = pendingRequests(stateDir, now);
  const hit = list.find((r) => r.code.toUpperCase() === wanted);
  if (!hit) return null;
  const allow = pairedSenders(stateDir);
  if (!allow.includes(hit.userId)) allow.push(hit.userId);
  writeFileAtomic(allowFile(stateDir), JSON.stringify({ allowFrom: allow }, null, 2) + '\n', 0o600);
  const rest = list.filter((r) => r !== hit);
  writeFileAtomic(pairingFile(stateDir), JSON.stringify({ requests: rest }, null, 2) + '\n', 0o600);
  return hit;
}
