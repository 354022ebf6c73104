// The login QR code must scan. This file carries its own small reader (PNG → modules →
// format → unmask → codewords → Reed-Solomon syndromes → byte-mode text), written from
// the QR rules independently of the encoder, and reads back what the encoder drew.
import test from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { pathToFileURL } from 'node:url';
import path from 'node:path';
import { RUNTIME_SRC } from './helpers.mjs';

const { encodeQR, qrToPng, qrDataUrl } = await import(pathToFileURL(path.join(RUNTIME_SRC, 'lib', 'qr.mjs')).href);

// ---- reader ----
function pngToGray(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let off = 8;
  let width;
  let height;
  const idat = [];
  while (off < png.length) {
    const len = png.readUInt32BE(off);
    const type = png.subarray(off + 4, off + 8).toString('ascii');
    const data = png.subarray(off + 8, off + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      assert.equal(data[9], 0, 'grayscale');
    } else if (type === 'IDAT') idat.push(data);
    off += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  assert.equal(raw.length, (width + 1) * height);
  const rows = [];
  for (let y = 0; y < height; y++) {
    assert.equal(raw[y * (width + 1)], 0, 'filter type none');
    rows.push(raw.subarray(y * (width + 1) + 1, (y + 1) * (width + 1)));
  }
  return { width, height, rows };
}

function sampleModules({ width, rows }) {
  // top-left finder: first dark pixel, then the 7-module wide dark run of its top edge
  let top = rows.findIndex((r) => r.includes(0));
  const left = rows[top].indexOf(0);
  let run = 0;
  while (rows[top][left + run] === 0) run++;
  const scale = run / 7;
  assert.ok(Number.isInteger(scale), 'whole pixels per module');
  const n = Math.round((width - 2 * left) / scale);
  const grid = [];
  for (let r = 0; r < n; r++) {
    grid.push([]);
    for (let c = 0; c < n; c++) grid[r].push(rows[Math.floor(top + (r + 0.5) * scale)][Math.floor(left + (c + 0.5) * scale)] === 0);
  }
  return grid;
}

const GF_EXP = [];
const GF_LOG = [];
for (let i = 0, x = 1; i < 255; i++, x = x & 0x80 ? ((x << 1) ^ 0x11d) & 0xff : x << 1) {
  GF_EXP[i] = x;
  GF_LOG[x] = i;
}
const gmul = (a, b) => (a && b ? GF_EXP[(GF_LOG[a] + GF_LOG[b]) % 255] : 0);

function syndromesZero(block, ecLen) {
  for (let i = 0; i < ecLen; i++) {
    let s = 0;
    for (const b of block) s = gmul(s, GF_EXP[i]) ^ b;
    if (s !== 0) return false;
  }
  return true;
}

// level M: [ec per block, data sizes of each block]
const M_BLOCKS = {
  1: [10, [16]], 2: [16, [28]], 3: [26, [44]], 4: [18, [32, 32]], 5: [24, [43, 43]],
  6: [16, [27, 27, 27, 27]], 7: [18, [31, 31, 31, 31]], 8: [22, [38, 38, 39, 39]],
  9: [22, [36, 36, 36, 37, 37]], 10: [26, [43, 43, 43, 43, 44]],
};
const ALIGN_CENTERS = { 1: [], 2: [6, 18], 3: [6, 22], 4: [6, 26], 5: [6, 30], 6: [6, 34], 7: [6, 22, 38], 8: [6, 24, 42], 9: [6, 26, 46], 10: [6, 28, 50] };

function formatCode(ecBits, mask) {
  let v = (ecBits << 3) | mask;
  let bits = v << 10;
  for (let i = 14; i >= 10; i--) if (bits & (1 << i)) bits ^= 0x537 << (i - 10);
  return ((v << 10) | bits) ^ 0x5412;
}

function readQR(grid) {
  const n = grid.length;
  const version = (n - 17) / 4;
  assert.ok(Number.isInteger(version) && version >= 1 && version <= 10, `size ${n}`);
  // format bits, first copy: (8,0..5),(8,7),(8,8),(7,8),(5..0,8) read as bit 14 downwards
  const cells = [[8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8], [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8]];
  const cells2 = [];
  for (let i = 0; i < 7; i++) cells2.push([n - 1 - i, 8]);
  for (let i = 0; i < 8; i++) cells2.push([8, n - 8 + i]);
  const read = (cs) => cs.reduce((v, [r, c]) => (v << 1) | (grid[r][c] ? 1 : 0), 0);
  const f1 = read(cells);
  const f2 = read(cells2);
  let ecBits = -1;
  let mask = -1;
  for (let e = 0; e < 4; e++) for (let m = 0; m < 8; m++) if (formatCode(e, m) === f1) [ecBits, mask] = [e, m];
  assert.notEqual(mask, -1, 'valid format information');
  assert.equal(f2, f1, 'both format copies agree');
  assert.equal(ecBits, 0, 'error correction level M');

  const reserved = Array.from({ length: n }, () => new Array(n).fill(false));
  const box = (r0, c0, h, w) => {
    for (let r = r0; r < r0 + h; r++) for (let c = c0; c < c0 + w; c++) if (r >= 0 && c >= 0 && r < n && c < n) reserved[r][c] = true;
  };
  box(0, 0, 9, 9);
  box(0, n - 8, 9, 8);
  box(n - 8, 0, 8, 9);
  box(6, 0, 1, n);
  box(0, 6, n, 1);
  const ac = ALIGN_CENTERS[version];
  const last = ac[ac.length - 1];
  for (const r of ac) for (const c of ac) if (!((r === 6 && c === 6) || (r === 6 && c === last) || (r === last && c === 6))) box(r - 2, c - 2, 5, 5);
  if (version >= 7) {
    // 18 version bits, least significant first, in both corner blocks
    let v1 = 0;
    let v2 = 0;
    for (let i = 0; i < 18; i++) {
      v1 |= (grid[n - 11 + (i % 3)][Math.floor(i / 3)] ? 1 : 0) << i;
      v2 |= (grid[Math.floor(i / 3)][n - 11 + (i % 3)] ? 1 : 0) << i;
    }
    let rem = v1;
    for (let i = 17; i >= 12; i--) if (rem & (1 << i)) rem ^= 0x1f25 << (i - 12);
    assert.equal(rem, 0, 'version information is a valid BCH code word');
    assert.equal(v1 >> 12, version, 'version information matches the size');
    assert.equal(v2, v1, 'both version copies agree');
    box(0, n - 11, 6, 3);
    box(n - 11, 0, 3, 6);
  }
  const maskFn = [
    (r, c) => (r + c) % 2 === 0, (r) => r % 2 === 0, (r, c) => c % 3 === 0, (r, c) => (r + c) % 3 === 0,
    (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0, (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
    (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0, (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
  ][mask];
  const bits = [];
  let upward = true;
  for (let c = n - 1; c > 0; c -= 2) {
    if (c === 6) c--;
    for (let i = 0; i < n; i++) {
      const r = upward ? n - 1 - i : i;
      for (const cc of [c, c - 1]) if (!reserved[r][cc]) bits.push(grid[r][cc] !== maskFn(r, cc) ? 1 : 0);
    }
    upward = !upward;
  }
  const [ecLen, sizes] = M_BLOCKS[version];
  const total = sizes.reduce((a, b) => a + b, 0) + ecLen * sizes.length;
  const cw = [];
  for (let i = 0; i < total; i++) cw.push(bits.slice(i * 8, i * 8 + 8).reduce((a, b) => (a << 1) | b, 0));
  const blocks = sizes.map(() => []);
  let k = 0;
  for (let i = 0; i < Math.max(...sizes); i++) sizes.forEach((s, b) => i < s && blocks[b].push(cw[k++]));
  for (let i = 0; i < ecLen; i++) blocks.forEach((blk) => blk.push(cw[k++]));
  blocks.forEach((blk, b) => assert.ok(syndromesZero(blk, ecLen), `Reed-Solomon block ${b} checks`));
  const data = blocks.flatMap((blk, b) => blk.slice(0, sizes[b]));
  const dbits = data.flatMap((byte) => [7, 6, 5, 4, 3, 2, 1, 0].map((s) => (byte >> s) & 1));
  const take = (() => {
    let p = 0;
    return (len) => {
      const v = dbits.slice(p, p + len).reduce((a, b) => (a << 1) | b, 0);
      p += len;
      return v;
    };
  })();
  assert.equal(take(4), 0b0100, 'byte mode');
  const count = take(version <= 9 ? 8 : 16);
  const out = [];
  for (let i = 0; i < count; i++) out.push(take(8));
  return { version, mask, text: Buffer.from(out).toString('utf8') };
}

// ---- tests ----
test('login QR codes read back to their text, from the PNG data URL', () => {
  const token = 'vantorix-wa:0123456789abcdef,' + 'Zm9vYmFy'.repeat(4);
  const url = qrDataUrl(token);
  const png = Buffer.from(url.replace(/^data:image\/png;base64,/, ''), 'base64');
  assert.equal(readQR(sampleModules(pngToGray(png))).text, token);
});

test('version grows with the payload and every size reads back', () => {
  const cases = [
    // [bytes, expected version]
    [5, 1], [14, 1], [15, 2], [100, 6], [107, 7], [150, 8], [180, 9], [213, 10],
  ];
  for (const [len, version] of cases) {
    const text = 'x'.repeat(len - 1) + 'z';
    const qr = encodeQR(text);
    assert.equal(qr.version, version, `${len} bytes`);
    assert.equal(qr.size, 17 + 4 * version);
    const decoded = readQR(sampleModules(pngToGray(qrToPng(qr, 3))));
    assert.equal(decoded.text, text, `${len} bytes`);
  }
  assert.equal(readQR(encodeQR('登录 ✓').modules).text, '登录 ✓', 'UTF-8 bytes');
  assert.throws(() => encodeQR('x'.repeat(214)), RangeError);
});

test('finder, timing and dark-module structure; masks vary with content', () => {
  const masks = new Set();
  for (const text of ['a', 'HELLO WORLD', 'vantorix-wa:' + 'q'.repeat(60), 'x'.repeat(150)]) {
    const { modules: g, size: n, mask } = encodeQR(text);
    masks.add(mask);
    for (const [r0, c0] of [[0, 0], [0, n - 7], [n - 7, 0]]) {
      for (let r = 0; r < 7; r++) {
        for (let c = 0; c < 7; c++) {
          const ring = r === 0 || r === 6 || c === 0 || c === 6;
          const core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
          assert.equal(g[r0 + r][c0 + c], ring || core, `finder at ${r0},${c0}`);
        }
      }
    }
    for (let i = 8; i < n - 8; i++) {
      assert.equal(g[6][i], i % 2 === 0, 'horizontal timing');
      assert.equal(g[i][6], i % 2 === 0, 'vertical timing');
    }
    assert.equal(g[n - 8][8], true, 'dark module');
  }
  assert.ok(masks.size > 1, 'the mask is chosen per content');
});
