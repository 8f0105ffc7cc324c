// A standard OAuth 2.0 authorization server for the sign-in tests, on
// loopback under the paths the program uses: rotating refresh tokens whose
// reuse ends the whole grant, short-lived access tokens, the device flow,
// revocation. The user's part (login, consent, entering a device code) is
// done by the test through two routes of its own.
//
//   node server.mjs <port file>   writes "<port>\n" there once listening
import { writeFileSync } from 'node:fs';
import Provider from 'oidc-provider';

const kScopes = ['agent:read', 'agent:write', 'agent:resolve', 'tunnel'];
const kAccount = 'user-1';
const kAccessLifetime = Number(process.env.QV_OAUTH_ACCESS_TTL || 5);

const issuer = 'http://127.0.0.1';
const provider = new Provider(issuer, {
  clients: [{
    client_id: 'quorvalent-proxy',
    token_endpoint_auth_method: 'none',
    application_type: 'native',
    grant_types: ['authorization_code', 'refresh_token',
      'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'],
    redirect_uris: ['http://127.0.0.1/callback'],
  }],
  scopes: ['openid', 'offline_access', ...kScopes],
  features: {
    devInteractions: { enabled: false },
    deviceFlow: { enabled: true },
    revocation: { enabled: true },
  },
  routes: {
    authorization: '/api/auth/proxy/authorize',
    token: '/api/auth/proxy/token',
    revocation: '/api/auth/proxy/revoke',
    device_authorization: '/api/auth/proxy/device/code',
    code_verification: '/device',
  },
  rotateRefreshToken: true,
  issueRefreshToken: async () => true,
  ttl: { AccessToken: kAccessLifetime, RefreshToken: 86400, DeviceCode: 600, Grant: 86400,
    Interaction: 600, Session: 86400 },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
});

async function grantFor(clientId, scope) {
  const grant = new provider.Grant({ accountId: kAccount, clientId });
  grant.addOIDCScope(scope);
  return grant.save();
}

provider.use(async (ctx, next) => {
  // The device poll has a path of its own; it is the token endpoint's grant.
  if (ctx.path === '/api/auth/proxy/device/token') ctx.path = '/api/auth/proxy/token';
  // The browser's part: signed in and consented at once.
  const m = ctx.path.match(/^\/interaction\/([^/]+)$/);
  if (m && ctx.method === 'GET') {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    const grantId = await grantFor(details.params.client_id, details.params.scope);
    await provider.interactionFinished(ctx.req, ctx.res,
      { login: { accountId: kAccount }, consent: { grantId } }, { mergeWithLastSubmission: false });
    ctx.respond = false;
    return;
  }
  // The device's user: enters the code shown and approves.
  if (ctx.path === '/test/approve' && ctx.method === 'POST') {
    // Stored as the verification page stores it: upper case, no separators.
    const userCode = String(ctx.query.user_code).toUpperCase().replace(/[^A-Z0-9]/g, '');
    const code = await provider.DeviceCode.findByUserCode(userCode);
    if (!code) { ctx.status = 404; ctx.body = 'no such code'; return; }
    code.grantId = await grantFor(code.clientId, code.params.scope);
    code.accountId = kAccount;
    code.authTime = Math.floor(Date.now() / 1000);
    await code.save();
    ctx.body = 'approved';
    return;
  }
  await next();
});

const server = provider.listen(0, '127.0.0.1', () => {
  writeFileSync(process.argv[2], `${server.address().port}\n`);
});
