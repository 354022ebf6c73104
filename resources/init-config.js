#!/usr/bin/env node
// Creates or brings up to date the gateway configuration of a profile:
//   node init-config.js STATE_DIR PORT PROFILE CLI_PATH SCRIPT_DIR --mode first-run|update
// Prints one JSON object of text members, with "loginUrl", on standard output.
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const PROVIDER_MODEL = 'custom-api-quorvane-ai/default';

function fail(message) {
  process.stderr.write(`init-config: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = argv.slice(2);
  const modeAt = args.indexOf('--mode');
  if (args.length !== 7 || modeAt !== 5) fail('usage: init-config.js STATE_DIR PORT PROFILE CLI_PATH SCRIPT_DIR --mode first-run|update');
  const [stateDir, portText, profile, cliPath, scriptDir, , mode] = args;
  if (mode !== 'first-run' && mode !== 'update') fail(`unknown mode: ${mode}`);
  if (!path.isAbsolute(stateDir)) fail('STATE_DIR must be an absolute path');
  const port = Number(portText);
  if (!/^\d+$/.test(portText) || port < 1 || port > 65535) fail(`invalid port: ${portText}`);
  if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(profile)) fail(`invalid profile: ${profile}`);
  return { stateDir, port, profile, cliPath, scriptDir, mode };
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function sortKeys(v) {
  if (Array.isArray(v)) return v.map(sortKeys);
  if (isObject(v)) {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = sortKeys(v[k]);
    return out;
  }
  return v;
}

function syncDir(dir) {
  const fd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// The gateway relies on this file after a power loss: the new content reaches the disk
// before the rename, and the rename before we report success.
function writeAtomic(file, text, mode) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  const fd = fs.openSync(tmp, 'wx', mode);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.chmodSync(tmp, mode);
  fs.renameSync(tmp, file);
  syncDir(path.dirname(file));
}

// Rewriting an unchanged file at every start costs a write and a sync for nothing; a file
// left with looser permissions is still made owner-only.
function writeIfChanged(file, text, mode) {
  let current = null;
  try {
    current = fs.readFileSync(file, 'utf8');
  } catch {
    // missing or unreadable: written below
  }
  if (current !== text) {
    writeAtomic(file, text, mode);
    return;
  }
  const st = fs.lstatSync(file);
  if (st.isFile() && (st.mode & 0o777) !== mode) fs.chmodSync(file, mode);
}

// The state folder holds the gateway token and channel secrets, its logs the conversations.
// A folder the user replaced by a link is the user's choice and left as it is.
function privateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const st = fs.lstatSync(dir);
  if (st.isSymbolicLink()) return;
  if (!st.isDirectory()) throw new Error(`${dir} is not a directory`);
  if (typeof process.getuid === 'function' && st.uid !== process.getuid()) throw new Error(`${dir} belongs to another user`);
  if ((st.mode & 0o777) !== 0o700) fs.chmodSync(dir, 0o700);
}

// Reads the existing file. A file that is not a strict JSON object is kept aside under a
// new name rather than lost, and a fresh configuration takes its place.
function readExisting(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'ENOENT') return {};
    fail(`cannot read ${file}: ${e.message}`);
  }
  try {
    const v = JSON.parse(text);
    if (isObject(v)) return v;
  } catch {
    // fall through
  }
  const aside = `${file}.corrupt-${Date.now()}`;
  fs.renameSync(file, aside);
  process.stderr.write(`init-config: ${file} was not a JSON object; moved to ${aside}\n`);
  return {};
}

function objectAt(parent, key) {
  if (!isObject(parent[key])) parent[key] = {};
  return parent[key];
}

function ensureDefaults(config, { stateDir, port }) {
  const gateway = objectAt(config, 'gateway');
  gateway.port = port;
  if (typeof gateway.mode !== 'string') gateway.mode = 'local';
  if (typeof gateway.bind !== 'string') gateway.bind = 'loopback';
  const auth = objectAt(gateway, 'auth');
  if (typeof auth.mode !== 'string') auth.mode = 'token';
  // The application puts its own token here right after; a fresh random one keeps the
  // gateway closed until then.
  if (typeof auth.token !== 'string' || auth.token === '') auth.token = crypto.randomBytes(24).toString('hex');

  const agents = objectAt(config, 'agents');
  const defaults = objectAt(agents, 'defaults');
  if (typeof defaults.workspace !== 'string' || defaults.workspace === '') defaults.workspace = path.join(stateDir, 'workspace');
  if (defaults.model === undefined) defaults.model = { primary: PROVIDER_MODEL, fallbacks: [] };
  if (!Array.isArray(agents.list)) agents.list = [{ id: 'main', default: true }];

  objectAt(config, 'channels');
  objectAt(objectAt(config, 'plugins'), 'entries');
  return config;
}

function main() {
  const opts = parseArgs(process.argv);
  const { stateDir, port, mode } = opts;
  try {
    privateDir(stateDir);
    const file = path.join(stateDir, 'vantorix.json');
    const config = ensureDefaults(readExisting(file), opts);
    fs.mkdirSync(config.agents.defaults.workspace, { recursive: true, mode: 0o700 });
    privateDir(path.join(stateDir, 'logs'));
    writeIfChanged(file, JSON.stringify(sortKeys(config), null, 2) + '\n', 0o600);
    if (mode === 'first-run') {
      // Asks the agent for its onboarding conversation with the new user.
      const flagDir = path.join(stateDir, 'workspace');
      fs.mkdirSync(flagDir, { recursive: true, mode: 0o700 });
      fs.writeFileSync(path.join(flagDir, 'onboarding_pending'), `${new Date().toISOString()}\n`);
    }
  } catch (e) {
    fail(e.message);
  }
  process.stdout.write(JSON.stringify({ loginUrl: `http://127.0.0.1:${port}/`, mode }) + '\n');
}

main();
