#!/usr/bin/env node
// Entry module of the vantorix runtime: command line and gateway.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseGlobalArgs, resolveStateDir, configPath, UsageError } from './lib/paths.mjs';
import { readConfig, writeConfig, getPath, setPath, parseValue, ConfigError } from './lib/config.mjs';
import { approvePairing } from './lib/telegram.mjs';
import { log } from './lib/log.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const VERSION = JSON.parse(fs.readFileSync(path.join(here, 'package.json'), 'utf8')).version;

const USAGE = `usage: vantorix [--profile NAME] <command>
  gateway [--port PORT] [--allow-unconfigured]   serve HTTP and WebSocket on 127.0.0.1
  gateway stop                                   stop this profile's running gateway
  config get KEY                                 print a value as JSON
  config set KEY [VALUE|-] [--json]              set a value (read from stdin when VALUE is - or missing)
  pairing approve telegram CODE                  approve a pending Telegram pairing
  --version`;

function fail(message, status = 1) {
  process.stderr.write(message.endsWith('\n') ? message : message + '\n');
  process.exit(status);
}

function readStdin() {
  try {
    return fs.readFileSync(0, 'utf8').replace(/\r?\n$/, '');
  } catch (e) {
    throw new ConfigError(`cannot read the value from standard input: ${e.message}`);
  }
}

function cmdConfig(stateDir, args) {
  const [sub, ...rest] = args;
  const file = configPath(stateDir);
  if (sub === 'get') {
    if (rest.length !== 1) throw new UsageError('config get KEY');
    const { value } = readConfig(file);
    const r = getPath(value, rest[0]);
    if (!r.found) fail(`config: ${rest[0]} is not set`);
    process.stdout.write(JSON.stringify(r.value, null, 2) + '\n');
    return;
  }
  if (sub === 'set') {
    const json = rest.includes('--json');
    const positional = rest.filter((a) => a !== '--json');
    if (positional.length < 1 || positional.length > 2) throw new UsageError('config set KEY [VALUE|-] [--json]');
    const [key, raw] = positional;
    const text = raw === undefined || raw === '-' ? readStdin() : raw;
    const value = parseValue(text, json);
    // A broken file is reported, not overwritten: it may be the only copy of the settings.
    const { value: config } = readConfig(file);
    setPath(config, key, value);
    writeConfig(file, config);
    // Values may be secrets (bot tokens, app secrets): only the key is echoed.
    process.stdout.write(`Updated ${key}.\n`);
    return;
  }
  throw new UsageError('config get|set');
}

function cmdPairing(stateDir, args) {
  if (args[0] !== 'approve' || args[1] !== 'telegram' || args.length !== 3) throw new UsageError('pairing approve telegram CODE');
  const hit = approvePairing(stateDir, args[2]);
  if (!hit) fail(`No pending pairing request found for code: ${args[2]}`);
  process.stdout.write(`Approved telegram sender ${hit.userId}.\n`);
}

// A process that has exited but not been reaped by its parent yet still answers signal 0.
function isAlive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return true;
  }
}

// True when a process's arguments are "<node> [options] .../vantorix.mjs [--profile P]...
// gateway ..." with exactly this profile (none for none): the command word alone would let
// a stale pid file of one profile stop another profile's gateway.
function isGatewayOfProfile(cmdline, profile) {
  const entry = cmdline.findIndex((a) => path.basename(a) === 'vantorix.mjs');
  if (entry === -1) return false;
  try {
    const parsed = parseGlobalArgs(cmdline.slice(entry + 1));
    return parsed.profile === profile && parsed.rest[0] === 'gateway' && parsed.rest[1] !== 'stop';
  } catch {
    return false;
  }
}

async function cmdGatewayStop(stateDir, profile) {
  const pidFile = path.join(stateDir, 'gateway.pid');
  let pid;
  try {
    pid = JSON.parse(fs.readFileSync(pidFile, 'utf8')).pid;
  } catch {
    process.stdout.write('Gateway is not running.\n');
    return;
  }
  if (!Number.isInteger(pid) || pid <= 1 || pid === process.pid) {
    process.stdout.write('Gateway is not running.\n');
    return;
  }
  // Only signal a process that really is this profile's gateway; a stale pid may be reused.
  if (fs.existsSync('/proc/self')) {
    let cmdline = [];
    try {
      cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      cmdline = [];
    }
    if (!isGatewayOfProfile(cmdline, profile)) {
      process.stdout.write('Gateway is not running.\n');
      return;
    }
  }
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    process.stdout.write('Gateway is not running.\n');
    return;
  }
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    if (!isAlive(pid)) {
      process.stdout.write(`Gateway stopped (pid ${pid}).\n`);
      return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  fail(`gateway (pid ${pid}) did not stop within 5 s`);
}

async function cmdGateway(stateDir, profile, args) {
  if (args[0] === 'stop') return cmdGatewayStop(stateDir, profile);
  let port = null;
  let allowUnconfigured = false;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--port') {
      port = Number(args[++i]);
      if (!Number.isInteger(port) || port < 0 || port > 65535) throw new UsageError(`invalid port: ${args[i]}`);
    } else if (args[i] === '--allow-unconfigured') allowUnconfigured = true;
    else throw new UsageError(`unknown gateway option: ${args[i]}`);
  }
  if (port === null) {
    const envPort = Number(process.env.VANTORIX_GATEWAY_PORT);
    port = Number.isInteger(envPort) && envPort > 0 ? envPort : 8789;
  }
  const { Gateway } = await import('./lib/gateway.mjs');
  const gw = new Gateway({ stateDir, port, allowUnconfigured, version: VERSION });
  process.on('uncaughtException', (e) => {
    log('gateway', `uncaughtException: ${e && e.stack ? e.stack.split('\n')[0] : e}`);
    process.exit(1);
  });
  process.on('unhandledRejection', (e) => {
    log('gateway', `unhandledRejection: ${e && e.message ? e.message : e}`);
    process.exit(1);
  });
  if (!(await gw.start())) process.exit(1);
  let stopping = false;
  const shutdown = async (sig) => {
    if (stopping) return;
    stopping = true;
    log('gateway', `${sig} received; shutting down`);
    await gw.stop();
    process.exit(0);
  };
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));
}

async function main() {
  const argv = process.argv.slice(2);
  const { profile, rest } = parseGlobalArgs(argv);
  const [command, ...args] = rest;
  if (command === '--version' || command === '-V') {
    process.stdout.write(`vantorix ${VERSION}\n`);
    return;
  }
  if (command === undefined || command === '--help' || command === 'help') {
    process.stdout.write(USAGE + '\n');
    return;
  }
  const stateDir = resolveStateDir(profile);
  switch (command) {
    case 'gateway':
      return cmdGateway(stateDir, profile, args);
    case 'config':
      return cmdConfig(stateDir, args);
    case 'pairing':
      return cmdPairing(stateDir, args);
    default:
      throw new UsageError(`unknown command: ${command}`);
  }
}

main().catch((e) => {
  if (e instanceof UsageError) fail(`${e.message}\n${USAGE}`, 2);
  if (e instanceof ConfigError) fail(`config: ${e.message}`);
  fail(`vantorix: ${e && e.message ? e.message : e}`);
});
