import os from 'node:os';
import path from 'node:path';

// Global options come before the command word. "--profile" may be repeated (the launch
// agent and the wrapper both pass it) but two different values are a mistake we refuse.
export function parseGlobalArgs(argv) {
  let profile = null;
  let i = 0;
  while (i < argv.length) {
    const a = argv[i];
    let value;
    if (a === '--profile') {
      if (i + 1 >= argv.length) throw new UsageError('--profile needs a name');
      value = argv[i + 1];
      i += 2;
    } else if (a.startsWith('--profile=')) {
      value = a.slice('--profile='.length);
      i += 1;
    } else {
      break;
    }
    if (!/^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(value)) throw new UsageError(`invalid profile name: ${value}`);
    if (profile !== null && profile !== value) {
      throw new UsageError(`conflicting --profile values: ${profile} and ${value}`);
    }
    profile = value;
  }
  return { profile, rest: argv.slice(i) };
}

export class UsageError extends Error {}

export function resolveStateDir(profile, env = process.env) {
  if (env.VANTORIX_STATE_DIR) return path.resolve(env.VANTORIX_STATE_DIR);
  const home = env.HOME || os.homedir();
  return path.join(home, profile ? `.vantorix-${profile}` : '.vantorix');
}

export function configPath(stateDir) {
  return path.join(stateDir, 'vantorix.json');
}
