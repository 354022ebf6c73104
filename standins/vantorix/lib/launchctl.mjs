import fs from 'node:fs';
import path from 'node:path';

function isExecutable(p) {
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch {
    return false;
  }
}

// Where launchctl lives differs between a real launchd and the stand-in keeper, which
// runs every job as its own child: fall back to the parent process's executable.
export function findLaunchctl(env = process.env, ppid = process.ppid) {
  if (env.VANTORIX_LAUNCHCTL) return env.VANTORIX_LAUNCHCTL;
  for (const dir of (env.PATH || '').split(':')) {
    if (!dir) continue;
    const p = path.join(dir, 'launchctl');
    if (isExecutable(p)) return p;
  }
  if (isExecutable('/bin/launchctl')) return '/bin/launchctl';
  try {
    const exe = fs.readlinkSync(`/proc/${ppid}/exe`);
    if (path.basename(exe) === 'launchctl' && isExecutable(exe)) return exe;
  } catch {
    // no /proc, or not ours to read
  }
  return null;
}
