import { describe, expect, it } from 'vitest';
import { doc, saves, signedIn as signedInWith } from '../test/documents';
import { flush, makeHarness, requiredUpdate, updateInfo, type Harness } from '../test/harness';
import { signInProblem } from './session';

const signedIn = { 'quillet-token': 'tok-a', 'quillet-phone': '13800138000' };

function startupRequests(h: Harness) {
  return h.service.requests.filter((r) => r.path === '/health' || r.path === '/api/client/bootstrap');
}

describe('start', () => {
  it.each([
    ['token and phone', signedIn, 'tok-a', { id: 'local', phone: '13800138000' }],
    ['token without phone', { 'quillet-token': 'tok-a' }, 'tok-a', null],
    ['nothing stored', {}, '', null],
  ])('restores %s from the LocalStore', (_name, stored, token, user) => {
    const { app } = makeHarness(stored);
    expect(app.session.state.token).toBe(token);
    expect(app.session.state.user).toEqual(user);
    expect(app.session.getToken()).toBe(token);
    expect(app.documents.state.documentsLoading).toBe(token !== '');
  });
});

describe('start-up sequence', () => {
  it('sends health then bootstrap without waiting, and turns checking on until bootstrap settles', async () => {
    const h = makeHarness(signedIn);
    expect(h.app.update.state.checkingUpdate).toBe(true);
    h.app.session.runStartup();
    await flush();
    expect(startupRequests(h).map((r) => r.path)).toEqual(['/health', '/api/client/bootstrap']);
    expect(h.service.requests[1]!.header('Authorization')).toBe('Bearer tok-a');
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() });
    await flush();
    expect(h.app.update.state.checkingUpdate).toBe(false);
  });

  it.each([
    [200, undefined, true],
    [200, {}, true],
    [200, 'plain text', false],
    [503, { error: 'INTERNAL' }, false],
  ])('health %i %j sets the connection flag to success', async (status, body, expected) => {
    const h = makeHarness();
    h.app.session.runStartup();
    await flush();
    h.service.last('/health').reply(status, body);
    await flush();
    expect(h.app.session.state.connected).toBe(expected);
  });

  type Outcome = { status: number; body: unknown } | 'transport';
  const cases: Array<[string, Outcome, string, boolean]> = [
    ['policy none', { status: 200, body: { update: updateInfo() } }, 'none', true],
    ['policy recommended', { status: 200, body: { update: updateInfo({ policy: 'recommended' }) } }, 'recommended', true],
    ['policy required', { status: 200, body: { update: requiredUpdate() } }, 'required', false],
    ['an answer without a record', { status: 200, body: {} }, 'none', true],
    ['an empty record', { status: 200, body: { update: {} } }, 'kept', true],
    ['a failed answer', { status: 503, body: { error: 'INTERNAL' } }, 'kept', true],
    ['a transport failure', 'transport', 'kept', true],
  ];

  it.each(cases)('after %s, with a token', async (_name, outcome, policy, loads) => {
    const h = makeHarness(signedIn);
    h.app.update.setRecord(updateInfo({ policy: 'recommended', latestVersion: 'earlier' }));
    h.app.documents.setDocumentsLoading(true);
    h.app.session.runStartup();
    await flush();
    const bootstrap = h.service.last('/api/client/bootstrap');
    if (outcome === 'transport') bootstrap.fail(new TypeError('Failed to fetch'));
    else bootstrap.reply(outcome.status, outcome.body);
    await flush();

    if (policy === 'kept') expect(h.app.update.state.record?.latestVersion).toBe('earlier');
    else expect(h.app.update.policy()).toBe(policy);
    if (_name === 'an answer without a record') expect(h.app.update.state.record).toBeNull();
    expect(h.loads).toEqual(loads ? { documents: 1, unread: 1 } : { documents: 0, unread: 0 });
    expect(h.app.documents.state.documentsLoading).toBe(loads);
    expect(h.app.update.state.checkingUpdate).toBe(false);
  });

  it.each(cases)('after %s, without a token, loads nothing', async (_name, outcome) => {
    const h = makeHarness();
    h.app.session.runStartup();
    await flush();
    const bootstrap = h.service.last('/api/client/bootstrap');
    if (outcome === 'transport') bootstrap.fail(new TypeError('x'));
    else bootstrap.reply(outcome.status, outcome.body);
    await flush();
    expect(h.loads).toEqual({ documents: 0, unread: 0 });
    expect(h.app.update.state.checkingUpdate).toBe(false);
  });

  it('skips the answer of a run whose token has changed, but still applies its health result', async () => {
    const h = makeHarness(signedIn);
    h.app.session.runStartup();
    await flush();
    const [oldHealth, oldBootstrap] = startupRequests(h);
    h.app.session.endSession();
    await flush();
    oldBootstrap!.reply(200, { update: requiredUpdate() });
    oldHealth!.reply(200);
    await flush();
    // The record still arrives through the piggy-back, but the old run neither loads nor ends the check.
    expect(h.loads).toEqual({ documents: 0, unread: 0 });
    expect(h.app.update.state.checkingUpdate).toBe(true);
    expect(h.app.session.state.connected).toBe(true);
    h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() });
    await flush();
    expect(h.app.update.state.checkingUpdate).toBe(false);
  });
});

describe('sign-in form', () => {
  it.each([
    ['register', '138', '12345', 'password'],
    ['register', '138', 'abc def', 'password'],
    ['register', '138', 'abc\tdef', 'password'],
    ['register', '138', '', 'password'],
    ['register', '', 'abcdef', 'phone'],
    ['register', '138', 'abcdef', null],
    ['register', '138', 'a'.repeat(18), null],
    ['register', '138', 'a'.repeat(19), 'password'],
    ['register', '138', '密码密码密码', null],
    // Counted in code points, as the service counts them: an emoji is one character, not two.
    ['register', '138', '😀'.repeat(6), null],
    ['register', '138', '😀'.repeat(3), 'password'],
    ['register', '138', '😀'.repeat(18), null],
    ['register', '138', '😀'.repeat(19), 'password'],
    ['register', '138', '😀😀😀\u3000😀😀', 'password'],
    ['login', '138', 'x', null],
    ['login', '138', ' a b ', null],
    ['login', '138', '', 'password'],
    ['login', ' ', 'x', null],
  ] as const)('%s with phone %j and password %j: problem %s', (mode, phone, password, problem) => {
    expect(signInProblem(mode, phone, password)).toBe(problem);
  });

  it('sends nothing while a rule fails and marks the field', async () => {
    const h = makeHarness();
    h.app.session.setMode('register');
    h.app.session.setPhone('13800138000');
    h.app.session.setPassword('12345');
    await h.app.session.submit();
    expect(h.service.requests).toHaveLength(0);
    expect(h.app.session.state.form.invalidField).toBe('password');
    h.app.session.setPassword('123456');
    expect(h.app.session.state.form.invalidField).toBeNull();
  });

  it('takes no 19th password character in register mode, any length in login mode', () => {
    const h = makeHarness();
    h.app.session.setPassword('x'.repeat(25));
    expect(h.app.session.state.form.password).toHaveLength(25);
    h.app.session.setMode('register');
    h.app.session.setPassword('y'.repeat(25));
    expect(h.app.session.state.form.password).toBe('y'.repeat(18));
  });

  it('signs in: stores the session, empties the fields and restarts the sequence with the token', async () => {
    const h = makeHarness({ 'quillet-onboarding-v1-seen': 'true' });
    h.app.frame.showError('earlier failure');
    h.app.session.setPhone(' 13800138000 ');
    h.app.session.setPassword('secret1');
    const submitted = h.app.session.submit();
    expect(h.app.session.state.form.busy).toBe(true);
    expect(h.app.frame.state.errorText).toBe('');
    await h.app.session.submit(); // single-shot while busy
    await flush();
    const login = h.service.last('/api/auth/login');
    expect(h.service.to('/api/auth/login')).toHaveLength(1);
    expect(JSON.parse(login.body!)).toEqual({ phone: ' 13800138000 ', password: 'secret1' });
    login.reply(200, { token: 'tok-new', user: { id: 'u1', phone: '13800138000' } });
    await submitted;
    await flush();

    const { token, user, form } = h.app.session.state;
    expect({ token, phone: user?.phone, form }).toEqual({
      token: 'tok-new',
      phone: '13800138000',
      form: { mode: 'login', phone: '', password: '', busy: false, invalidField: null },
    });
    expect(h.store.dump()).toEqual({
      'quillet-clipboard-device-id': expect.any(String),
      'quillet-onboarding-v1-seen': 'true',
      'quillet-token': 'tok-new',
      'quillet-phone': '13800138000',
    });
    expect(h.app.documents.state.documentsLoading).toBe(true);
    expect(h.service.last('/api/client/bootstrap').header('Authorization')).toBe('Bearer tok-new');
    expect(h.service.last('/health').header('Authorization')).toBe('Bearer tok-new');
  });

  it.each([
    ['the service message', { status: 401, body: { error: 'INVALID_CREDENTIALS', message: '手机号或密码错误' } }, '手机号或密码错误'],
    ['the status text', { status: 502, body: undefined }, '请求失败 (502)'],
    ['the fallback for an answer without a token', { status: 200, body: { user: { phone: '1' } } }, '操作失败'],
    ['the transport text', 'transport', 'Failed to fetch'],
  ] as const)('shows %s on failure and keeps what was typed', async (_name, outcome, text) => {
    const h = makeHarness();
    h.app.session.setMode('register');
    h.app.session.setPhone('13800138000');
    h.app.session.setPassword('secret1');
    const submitted = h.app.session.submit();
    await flush();
    const request = h.service.last('/api/auth/register');
    if (outcome === 'transport') request.fail(new TypeError('Failed to fetch'));
    else request.reply(outcome.status, outcome.body);
    await submitted;
    expect(h.app.frame.state.errorText).toBe(text);
    expect(h.app.session.state.form).toMatchObject({ mode: 'register', phone: '13800138000', password: 'secret1', busy: false });
    expect(h.app.session.state.token).toBe('');
    // Only the machine's own keys: the clipboard device id, made at start whatever happens to the sign-in.
    expect(h.store.dump()).toEqual({ 'quillet-clipboard-device-id': expect.any(String), 'quillet-onboarding-v1-seen': 'true' });
  });
});

describe('endSession', () => {
  const kept = {
    'quillet-onboarding-v1-seen': 'true',
    'quillet-clipboard-device-id': 'dev-1',
    'quillet-clipboard-auto-enabled': 'true',
    'quillet-sidebar-collapsed': 'true',
    'quillet-editor-minimal-enabled': 'false',
    'quillet-markdown-enabled': 'true',
    'quillet-spreadsheet-enabled': 'true',
    'quillet-spreadsheet-full-enabled': 'true',
  };

  it('drops the account state at once, keeps the machine state, and redraws once', async () => {
    const h = makeHarness({ ...signedIn, ...kept });
    const record = updateInfo({ policy: 'recommended' });
    h.app.update.setRecord(record);
    h.app.session.setConnected(true);
    h.app.session.setPhone('139');
    h.app.session.setMode('register');
    h.app.session.setPassword('typed-secret');
    h.app.documents.setDocumentsLoading(true);
    const resets: string[] = [];
    h.app.session.addSessionEndReset(() => resets.push(`token then: ${h.app.session.getToken() || 'empty'}`));
    const notifications = { session: 0, frame: 0, documents: 0 };
    h.app.session.store.subscribe(() => notifications.session++);
    h.app.frame.store.subscribe(() => notifications.frame++);
    h.app.documents.store.subscribe(() => notifications.documents++);

    h.app.session.endSession('会话已被撤销');

    expect(h.app.session.getToken()).toBe('');
    expect(h.store.dump()).toEqual(kept);
    expect(h.app.session.state).toMatchObject({
      token: '',
      user: null,
      connected: true,
      form: { mode: 'login', phone: '139', password: '', busy: false },
    });
    expect(h.app.frame.state.errorText).toBe('会话已被撤销');
    expect(h.app.documents.state).toEqual({ documents: [], documentsLoading: false });
    expect(h.app.update.state.record).toBe(record);
    expect(resets).toHaveLength(1);
    // One notification per owner, after every change has been made.
    expect(notifications).toEqual({ session: 1, frame: 1, documents: 1 });

    await flush();
    const again = startupRequests(h);
    expect(again.map((r) => r.path)).toEqual(['/health', '/api/client/bootstrap']);
    expect(again.map((r) => r.header('Authorization'))).toEqual([undefined, undefined]);
  });

  it('is a plain sign-out without a message: no request, no error text', () => {
    const h = makeHarness(signedIn);
    h.app.frame.showError('old');
    h.app.session.endSession();
    expect(h.app.frame.state.errorText).toBe('');
    expect(h.service.requests.filter((r) => r.path.startsWith('/api/auth'))).toHaveLength(0);
  });

  it('signs out here at once, then ends the session on the service once the save on its way has answered', async () => {
    const h = await signedInWith([doc('a')]);
    h.app.editing.editContent('最后一句');
    const logouts = () => h.service.requests.filter((r) => r.path === '/api/auth/logout');
    h.app.session.signOut();
    expect(h.app.session.state.token).toBe('');
    const [save] = saves(h, 'a');
    expect(save?.header('Authorization')).toBe('Bearer tok-a');
    await flush();
    expect(logouts()).toHaveLength(0);
    save!.reply(200, { document: doc('a', { content: '最后一句' }) });
    await flush();
    expect(logouts().map((r) => [r.method, r.header('Authorization')])).toEqual([['POST', 'Bearer tok-a']]);
    // Refused or failed, it changes nothing: the device is signed out already.
    logouts()[0]!.reply(401, { error: 'SESSION_REVOKED', message: '会话已被撤销' });
    await flush();
    expect(h.app.session.state.token).toBe('');
    expect(h.app.frame.state.errorText).toBe('');
  });

  it('tells token listeners once per change', () => {
    const h = makeHarness(signedIn);
    const seen: string[] = [];
    h.app.session.onTokenChange((token) => seen.push(token));
    h.app.session.endSession();
    expect(seen).toEqual(['']);
  });
});

describe('refusals', () => {
  it('ends the session for a refusal of the current token, with the service message', async () => {
    const h = makeHarness(signedIn);
    const call = h.app.client.listDocuments().catch((e: Error) => e.message);
    await flush();
    h.service.last('/api/documents').reply(401, { error: 'SESSION_REVOKED', message: '登录已在别处退出' });
    expect(await call).toBe('登录已在别处退出');
    expect(h.app.session.state.token).toBe('');
    expect(h.app.frame.state.errorText).toBe('登录已在别处退出');
  });

  it('ignores a late refusal of a token from before a sign-out and a new sign-in', async () => {
    const h = makeHarness(signedIn);
    const stale = h.app.client.listDocuments().catch(() => undefined);
    await flush();
    const staleRequest = h.service.last('/api/documents');
    h.app.session.endSession();
    h.app.session.setPhone('139');
    h.app.session.setPassword('pw');
    const signingIn = h.app.session.submit();
    await flush();
    h.service.last('/api/auth/login').reply(200, { token: 'tok-b', user: { phone: '139' } });
    await signingIn;
    staleRequest.reply(401, { error: 'SESSION_REVOKED', message: 'old' });
    await stale;
    expect(h.app.session.state.token).toBe('tok-b');
    expect(h.store.dump()['quillet-token']).toBe('tok-b');
  });

  it('guards work by the token it started under', () => {
    const h = makeHarness(signedIn);
    const current = h.app.session.tokenGuard();
    expect(current()).toBe(true);
    h.app.session.endSession();
    expect(current()).toBe(false);
  });
});
