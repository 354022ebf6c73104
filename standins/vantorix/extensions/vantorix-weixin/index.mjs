// Weixin channel: the application stores bot accounts under <state>/weixin (an index of
// safe ids and one file per account); this plug-in reads them and reports the channel.
import fs from 'node:fs';
import path from 'node:path';

function readJson(file) {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch {
    return null;
  }
}

export function accounts(stateDir) {
  const index = readJson(path.join(stateDir, 'weixin', 'accounts.json'));
  if (!Array.isArray(index)) return [];
  const out = [];
  for (const id of index) {
    if (typeof id !== 'string' || !/^[A-Za-z0-9_-]+$/.test(id)) continue;
    const acc = readJson(path.join(stateDir, 'weixin', 'accounts', `${id}.json`));
    if (acc && typeof acc.token === 'string' && acc.token !== '') out.push({ id, baseUrl: typeof acc.baseUrl === 'string' ? acc.baseUrl : '' });
  }
  return out;
}

export function register(api) {
  const section = (api.config && api.config.channels && api.config.channels.weixin) || {};
  const enabled = section.enabled === true;
  const list = accounts(api.stateDir);
  if (enabled) api.log(`weixin channel enabled with ${list.length} account(s); not polling: no network access`);
  api.registerChannel({
    id: 'weixin',
    status: () => ({
      configured: accounts(api.stateDir).length > 0,
      enabled,
      accounts: accounts(api.stateDir).map((a) => a.id),
      running: false,
      connected: false,
    }),
  });
}
