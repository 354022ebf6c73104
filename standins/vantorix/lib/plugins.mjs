import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { log } from './log.mjs';

const MANIFEST = 'vantorix.plugin.json';

function pluginEntries(config) {
  const p = config && typeof config.plugins === 'object' && config.plugins ? config.plugins : {};
  return p.entries && typeof p.entries === 'object' && !Array.isArray(p.entries) ? p.entries : {};
}

// A plug-in is a directory under <state>/extensions named by its id, holding a manifest
// and an ES module that exports register(api). Only plug-ins switched on by
// plugins.entries.<id>.enabled === true are loaded.
export async function loadPlugins({ stateDir, config, registry }) {
  const dir = path.join(stateDir, 'extensions');
  const entries = pluginEntries(config);
  let names = [];
  try {
    names = fs.readdirSync(dir, { withFileTypes: true }).filter((d) => d.isDirectory() && !d.name.startsWith('.')).map((d) => d.name);
  } catch {
    names = [];
  }
  const loaded = [];
  for (const id of names.sort()) {
    const entry = entries[id];
    if (!entry || typeof entry !== 'object' || entry.enabled !== true) {
      log('plugins', `skipping ${id}: not enabled`);
      continue;
    }
    try {
      const root = path.join(dir, id);
      const manifest = JSON.parse(fs.readFileSync(path.join(root, MANIFEST), 'utf8'));
      if (manifest.id !== id) throw new Error(`manifest id "${manifest.id}" does not match directory "${id}"`);
      const main = path.resolve(root, typeof manifest.main === 'string' ? manifest.main : 'index.mjs');
      if (!main.startsWith(root + path.sep)) throw new Error('manifest main points outside the plugin directory');
      const mod = await import(pathToFileURL(main).href);
      if (typeof mod.register !== 'function') throw new Error('module does not export register()');
      await mod.register({
        id,
        config: structuredClone(config),
        pluginConfig: structuredClone(entry.config ?? {}),
        stateDir,
        log: (msg) => log(id, msg),
        registerChannel: (channel) => registry.registerChannel(id, channel),
      });
      loaded.push(id);
      log('plugins', `loaded plugin ${id} ${manifest.version ?? ''}`.trimEnd());
    } catch (e) {
      log('plugins', `failed to load plugin ${id}: ${e.message}`);
    }
  }
  for (const [id, entry] of Object.entries(entries)) {
    if (entry && entry.enabled === true && !names.includes(id)) log('plugins', `plugin ${id} is enabled but not installed`);
  }
  return loaded;
}
