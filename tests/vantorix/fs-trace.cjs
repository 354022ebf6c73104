// Preloaded with --require: records the file operations that make a replace durable (open,
// fsync, rename) as JSON lines in VX_FS_TRACE, so a test can check their order.
'use strict';
const fs = require('fs');

const out = process.env.VX_FS_TRACE;
const paths = new Map();
const record = (op) => fs.appendFileSync(out, JSON.stringify(op) + '\n');

for (const [name, wrap] of Object.entries({
  openSync: (orig) =>
    function (p, ...rest) {
      const fd = orig.call(this, p, ...rest);
      paths.set(fd, String(p));
      return fd;
    },
  closeSync: (orig) =>
    function (fd) {
      paths.delete(fd);
      return orig.call(this, fd);
    },
  fsyncSync: (orig) =>
    function (fd) {
      record({ op: 'fsync', path: paths.get(fd) });
      return orig.call(this, fd);
    },
  fdatasyncSync: (orig) =>
    function (fd) {
      record({ op: 'fsync', path: paths.get(fd) });
      return orig.call(this, fd);
    },
  renameSync: (orig) =>
    function (from, to) {
      orig.call(this, from, to);
      record({ op: 'rename', from: String(from), to: String(to) });
    },
})) {
  fs[name] = wrap(fs[name]);
}
