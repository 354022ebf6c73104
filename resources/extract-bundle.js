#!/usr/bin/env node
// Unpacks the runtime archive (gzip-compressed tar) into the target directory:
//   node extract-bundle.js ARCHIVE TARGET
// Every entry must stay inside TARGET: absolute names, ".." components and links that
// point outside are refused, and so is anything but files, directories and symlinks.
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const ENTRY_MODULE = 'vantorix.mjs';

class Refused extends Error {}

function fail(message) {
  process.stderr.write(`extract-bundle: ${message}\n`);
  process.exit(1);
}

function cString(buf, start, len) {
  const field = buf.subarray(start, start + len);
  const nul = field.indexOf(0);
  return field.subarray(0, nul === -1 ? field.length : nul).toString('utf8');
}

function octal(buf, start, len) {
  const field = buf.subarray(start, start + len);
  if (field[0] & 0x80) {
    // GNU base-256 for large sizes
    let v = 0;
    for (let i = 1; i < field.length; i++) v = v * 256 + field[i];
    return v;
  }
  const s = cString(buf, start, len).trim();
  if (s === '') return 0;
  if (!/^[0-7]+$/.test(s)) throw new Refused(`corrupt tar header field "${s}"`);
  return parseInt(s, 8);
}

function parsePax(data) {
  const out = {};
  let i = 0;
  while (i < data.length) {
    const sp = data.indexOf(0x20, i);
    if (sp === -1) break;
    const len = parseInt(data.subarray(i, sp).toString('ascii'), 10);
    if (!Number.isInteger(len) || len <= 0) throw new Refused('corrupt pax header');
    const rec = data.subarray(sp + 1, i + len - 1).toString('utf8');
    const eq = rec.indexOf('=');
    if (eq > 0) out[rec.slice(0, eq)] = rec.slice(eq + 1);
    i += len;
  }
  return out;
}

function* entries(tar) {
  let off = 0;
  let longName = null;
  let longLink = null;
  let pax = {};
  while (off + 512 <= tar.length) {
    const h = tar.subarray(off, off + 512);
    if (h.every((b) => b === 0)) return;
    let sum = 0;
    for (let i = 0; i < 512; i++) sum += i >= 148 && i < 156 ? 32 : h[i];
    if (sum !== octal(h, 148, 8)) throw new Refused(`bad tar header checksum at offset ${off}`);
    const size = octal(h, 124, 12);
    const type = String.fromCharCode(h[156] || 0x30);
    const dataStart = off + 512;
    if (dataStart + size > tar.length) throw new Refused('archive is truncated');
    const data = tar.subarray(dataStart, dataStart + size);
    off = dataStart + Math.ceil(size / 512) * 512;
    if (type === 'L') {
      longName = cString(data, 0, data.length);
      continue;
    }
    if (type === 'K') {
      longLink = cString(data, 0, data.length);
      continue;
    }
    if (type === 'x') {
      pax = parsePax(data);
      continue;
    }
    if (type === 'g') continue;
    let name = cString(h, 0, 100);
    const magic = cString(h, 257, 6);
    if (magic === 'ustar') {
      const prefix = cString(h, 345, 155);
      if (prefix) name = `${prefix}/${name}`;
    }
    if (longName !== null) name = longName;
    if (pax.path !== undefined) name = pax.path;
    let link = cString(h, 157, 100);
    if (longLink !== null) link = longLink;
    if (pax.linkpath !== undefined) link = pax.linkpath;
    longName = null;
    longLink = null;
    pax = {};
    yield { name, type, mode: octal(h, 100, 8), link, data };
  }
}

function within(root, p) {
  return p === root || p.startsWith(root + path.sep);
}

function safeRelative(name) {
  if (name.includes('\0')) throw new Refused(`entry name holds a NUL byte`);
  if (name.startsWith('/') || /^[A-Za-z]:/.test(name)) throw new Refused(`absolute entry name: ${name}`);
  const parts = name.split('/').filter((p) => p !== '' && p !== '.');
  if (parts.includes('..')) throw new Refused(`entry name leaves the target: ${name}`);
  return parts.join('/');
}

// The parent directory, after resolving any links already created, must still be inside.
function checkParent(rootReal, dest) {
  const parent = fs.realpathSync(path.dirname(dest));
  if (!within(rootReal, parent)) throw new Refused(`entry would be written outside the target through a link: ${dest}`);
}

const MAX_LINK_HOPS = 40;

// Where a relative path really leads from the real directory `from`, following links the
// way the kernel does: a ".." after a link climbs from the link's target, not from its name.
// Parts that do not exist yet are taken as written.
function realTarget(from, rel, hops = { n: 0 }) {
  let cur = from;
  for (const part of rel.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      cur = path.dirname(cur);
      continue;
    }
    const next = path.join(cur, part);
    let st;
    try {
      st = fs.lstatSync(next);
    } catch {
      cur = next;
      continue;
    }
    if (!st.isSymbolicLink()) {
      cur = next;
      continue;
    }
    if (++hops.n > MAX_LINK_HOPS) throw new Refused(`too many levels of links at ${next}`);
    const link = fs.readlinkSync(next);
    cur = realTarget(path.isAbsolute(link) ? '/' : cur, link, hops);
  }
  return cur;
}

function checkLink(root, linkPath, name, link) {
  if (!within(root, realTarget(root, path.relative(root, linkPath)))) {
    throw new Refused(`link ${name} points outside the target: ${link}`);
  }
}

function extract(archive, target) {
  let tar;
  try {
    tar = zlib.gunzipSync(fs.readFileSync(archive));
  } catch (e) {
    throw new Refused(`cannot read ${archive} as a gzip-compressed archive: ${e.message}`);
  }
  fs.mkdirSync(target, { recursive: true });
  const root = fs.realpathSync(target);
  let count = 0;
  const links = [];
  for (const e of entries(tar)) {
    const rel = safeRelative(e.name);
    if (rel === '') continue;
    const dest = path.join(root, rel);
    if (!within(root, dest)) throw new Refused(`entry name leaves the target: ${e.name}`);
    fs.mkdirSync(path.dirname(dest), { recursive: true });
    checkParent(root, dest);
    const mode = e.mode & 0o777;
    if (e.type === '5') {
      fs.mkdirSync(dest, { recursive: true });
      fs.chmodSync(dest, mode | 0o700);
    } else if (e.type === '0' || e.type === '\0' || e.type === '7') {
      fs.rmSync(dest, { force: true, recursive: true });
      fs.writeFileSync(dest, e.data, { mode: mode || 0o644, flag: 'wx' });
      fs.chmodSync(dest, mode || 0o644);
    } else if (e.type === '2') {
      if (e.link === '' || path.isAbsolute(e.link)) throw new Refused(`link ${e.name} points outside the target: ${e.link}`);
      // Judged from the link's real parent, so that a chain of links cannot climb out.
      if (!within(root, realTarget(fs.realpathSync(path.dirname(dest)), e.link))) {
        throw new Refused(`link ${e.name} points outside the target: ${e.link}`);
      }
      fs.rmSync(dest, { force: true, recursive: true });
      fs.symlinkSync(e.link, dest);
      // A new link can change where an earlier one leads ("c -> b/.." before "b -> ."):
      // every link made so far is judged again.
      links.push({ dest, name: e.name, link: e.link });
      try {
        for (const l of links) checkLink(root, l.dest, l.name, l.link);
      } catch (err) {
        fs.rmSync(dest, { force: true });
        throw err;
      }
    } else if (e.type === '1') {
      const src = path.join(root, safeRelative(e.link));
      if (!within(root, src)) throw new Refused(`hard link ${e.name} points outside the target: ${e.link}`);
      const real = fs.realpathSync(src);
      if (!within(root, real) || !fs.statSync(real).isFile()) throw new Refused(`hard link ${e.name} points outside the target: ${e.link}`);
      fs.rmSync(dest, { force: true, recursive: true });
      fs.copyFileSync(real, dest);
    } else {
      throw new Refused(`unsupported entry type "${e.type}" for ${e.name}`);
    }
    count++;
  }
  return count;
}

function main() {
  const [archive, target] = process.argv.slice(2);
  if (!archive || !target || process.argv.length !== 4) fail('usage: extract-bundle.js ARCHIVE TARGET');
  try {
    const n = extract(archive, target);
    if (!fs.existsSync(path.join(target, ENTRY_MODULE))) fail(`the archive holds no ${ENTRY_MODULE} at its top level`);
    process.stdout.write(`extracted ${n} entries into ${target}\n`);
  } catch (e) {
    fail(e instanceof Refused ? e.message : `${e.code || 'error'}: ${e.message}`);
  }
}

main();
