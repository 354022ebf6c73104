// Feishu/Lark channel: reads channels.feishu and reports its state. This runtime has no
// network access, so the bot's event connection is never opened.
function section(config) {
  const c = config && config.channels && config.channels.feishu;
  return c && typeof c === 'object' && !Array.isArray(c) ? c : {};
}

export function register(api) {
  const feishu = section(api.config);
  const configured = typeof feishu.appId === 'string' && feishu.appId !== '' && typeof feishu.appSecret === 'string' && feishu.appSecret !== '';
  const domain = feishu.domain === 'lark' ? 'lark' : 'feishu';
  if (feishu.enabled === true) {
    api.log(configured ? `feishu channel configured (${domain}, ${feishu.connectionMode || 'websocket'}); not connecting: no network access` : 'feishu channel enabled but appId/appSecret missing');
  }
  api.registerChannel({
    id: 'feishu',
    status: () => ({
      configured,
      enabled: feishu.enabled === true,
      domain,
      dmPolicy: typeof feishu.dmPolicy === 'string' ? feishu.dmPolicy : 'open',
      running: false,
      connected: false,
    }),
  });
}
