import { describe, expect, it, vi } from 'vitest';
import { BASE, FakeService, flush, requiredUpdate } from '../test/harness';
import { makeRequestId } from './requestId';
import { RevisionConflict, ServiceClient, ServiceFailure } from './serviceClient';

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

function makeClient(token = '') {
  const service = new FakeService();
  const current = { token };
  const onUpdate = vi.fn();
  const onSessionInvalid = vi.fn();
  const client = new ServiceClient({
    baseUrl: BASE,
    transport: service.transport,
    getToken: () => current.token,
    onUpdate,
    onSessionInvalid,
  });
  return { client, service, current, onUpdate, onSessionInvalid };
}

/** Runs `call`, answers its one request, and returns the outcome. */
async function settle<T>(service: FakeService, call: Promise<T>, status: number, body?: unknown) {
  await flush();
  service.requests[service.requests.length - 1]!.reply(status, body);
  return call.then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error: error as ServiceFailure }),
  );
}

describe('requests', () => {
  type Case = [string, (c: ServiceClient) => Promise<unknown>, string, string, unknown];
  const operations: Case[] = [
    ['health', (c) => c.health(), 'GET', '/health', undefined],
    ['bootstrap', (c) => c.bootstrap(), 'GET', '/api/client/bootstrap', undefined],
    ['register', (c) => c.register(' 138 ', 'pw d'), 'POST', '/api/auth/register', { phone: ' 138 ', password: 'pw d' }],
    ['login', (c) => c.login('138', 'secret'), 'POST', '/api/auth/login', { phone: '138', password: 'secret' }],
    ['listDocuments', (c) => c.listDocuments(), 'GET', '/api/documents', undefined],
    ['createDocument', (c) => c.createDocument(), 'POST', '/api/documents', { title: '无标题文档', content: '', type: 'text' }],
    ['createDocument markdown', (c) => c.createDocument('markdown'), 'POST', '/api/documents', { title: '无标题 Markdown', content: '', type: 'markdown' }],
    ['createDocument spreadsheet', (c) => c.createDocument('spreadsheet'), 'POST', '/api/documents', { title: '无标题表格', content: '', type: 'spreadsheet' }],
    ['createDocument todo', (c) => c.createDocument('todo'), 'POST', '/api/documents', { title: '无标题任务列表', content: '', type: 'todo' }],
    ['updateDocument', (c) => c.updateDocument('d-1', 'T', 'body'), 'PATCH', '/api/documents/d-1', { title: 'T', content: 'body' }],
    ['updateDocument on a revision', (c) => c.updateDocument('d-1', 'T', 'body', { baseRevision: 0 }), 'PATCH', '/api/documents/d-1', { title: 'T', content: 'body', baseRevision: 0 }],
    ['updateDocumentTitle', (c) => c.updateDocumentTitle('d-1', 'T'), 'PATCH', '/api/documents/d-1', { title: 'T' }],
    ['deleteDocument', (c) => c.deleteDocument('d-1'), 'DELETE', '/api/documents/d-1', undefined],
    // An id is outside input: percent-encoded, it cannot reach another path or add a query.
    ['updateDocument odd id', (c) => c.updateDocument('../feedback?x=1#y', 'T', 'b'), 'PATCH', '/api/documents/..%2Ffeedback%3Fx%3D1%23y', { title: 'T', content: 'b' }],
    ['deleteDocument odd id', (c) => c.deleteDocument('a/b 文'), 'DELETE', '/api/documents/a%2Fb%20%E6%96%87', undefined],
    ['updateDocumentTitle uuid unchanged', (c) => c.updateDocumentTitle('0f8e2a6c-3b1d-4c5e-9a7f-1d2e3f4a5b6c', 'T'), 'PATCH', '/api/documents/0f8e2a6c-3b1d-4c5e-9a7f-1d2e3f4a5b6c', { title: 'T' }],
    ['createFeedback', (c) => c.createFeedback('hi'), 'POST', '/api/feedback', { content: 'hi' }],
    ['listFeedback', (c) => c.listFeedback(), 'GET', '/api/feedback', undefined],
    ['feedbackUnreadCount', (c) => c.feedbackUnreadCount(), 'GET', '/api/feedback/unread-count', undefined],
    ['markFeedbackRead', (c) => c.markFeedbackRead(), 'POST', '/api/feedback/read', undefined],
    ['latestClipboard', (c) => c.latestClipboard(), 'GET', '/api/clipboard', undefined],
    ['publishClipboard', (c) => c.publishClipboard('text', 'dev-1'), 'POST', '/api/clipboard', { content: 'text', sourceDeviceId: 'dev-1' }],
  ];

  it.each(operations)('%s: method, path, body, and headers in order', async (_name, call, method, path, body) => {
    const { client, service } = makeClient('tok-1');
    void call(client).catch(() => undefined);
    await flush();
    const [request] = service.requests;
    expect(request!.method).toBe(method);
    expect(request!.url).toBe(BASE + path);
    expect(request!.body === undefined ? undefined : JSON.parse(request!.body)).toEqual(body);
    // Key order of the JSON body is part of the contract.
    if (body !== undefined) expect(request!.body).toBe(JSON.stringify(body));
    const names = request!.headers.map(([name]) => name);
    expect(names).toEqual([
      'X-Quillet-Product',
      'X-Quillet-Platform',
      'X-Quillet-Version',
      'X-Quillet-Build',
      'X-Request-Id',
      ...(body === undefined ? [] : ['Content-Type']),
      'Authorization',
    ]);
    expect(request!.header('X-Quillet-Product')).toBe('quillet');
    expect(request!.header('X-Quillet-Platform')).toBe('windows');
    expect(request!.header('X-Quillet-Version')).toBe('0.1.5');
    expect(request!.header('X-Quillet-Build')).toBe('106');
    expect(request!.header('Authorization')).toBe('Bearer tok-1');
    if (body !== undefined) expect(request!.header('Content-Type')).toBe('application/json');
  });

  it('sends no Authorization while signed out and reads the token afresh for every request', async () => {
    const { client, service, current } = makeClient('');
    void client.health();
    current.token = 'tok-2';
    void client.health();
    current.token = '';
    void client.health();
    await flush();
    expect(service.requests.map((r) => r.header('Authorization'))).toEqual([undefined, 'Bearer tok-2', undefined]);
  });

  it('gives every request its own well-formed id', async () => {
    const { client, service } = makeClient();
    for (let i = 0; i < 200; i++) void client.health();
    await flush();
    const ids = service.requests.map((r) => r.header('X-Request-Id')!);
    expect(new Set(ids).size).toBe(200);
    for (const id of ids) expect(id).toMatch(UUID_V4);
  });

  it.each([
    ['no UUID generator', { getRandomValues: <T extends Uint8Array>(a: T) => crypto.getRandomValues(a) }],
    ['no crypto at all', {}],
  ])('falls back to 32 hex digits with %s', (_name, random) => {
    const ids = new Set(Array.from({ length: 50 }, () => makeRequestId(random)));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe('answers', () => {
  it.each([
    ['the service message', 409, { error: 'PHONE_TAKEN', message: '该手机号已注册' }, '该手机号已注册'],
    ['status text without a message', 503, { error: 'INTERNAL' }, '请求失败 (503)'],
    ['status text for an empty body', 500, undefined, '请求失败 (500)'],
    ['status text for an empty message', 404, { error: 'NOT_FOUND', message: '' }, '请求失败 (404)'],
  ])('fails with %s', async (_name, status, body, expected) => {
    const { client, service } = makeClient('tok');
    const outcome = await settle(service, client.listDocuments(), status, body);
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.error.message).toBe(expected);
  });

  it('fails with the parser error for a body that is not JSON, even on success, and skips the rest', async () => {
    const { client, service, onUpdate } = makeClient('tok');
    const outcome = await settle(service, client.health(), 200, '<html>ok</html>');
    let parserText = '';
    try {
      JSON.parse('<html>ok</html>');
    } catch (error) {
      parserText = (error as Error).message;
    }
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.error.message).toBe(parserText);
    expect(onUpdate).not.toHaveBeenCalled();
  });

  it('fails with the transport text when the request cannot be carried out', async () => {
    const { client, service, onSessionInvalid } = makeClient('tok');
    const call = client.listDocuments();
    await flush();
    service.requests[0]!.fail(new TypeError('Failed to fetch'));
    await expect(call).rejects.toThrow('Failed to fetch');
    expect(onSessionInvalid).not.toHaveBeenCalled();
  });

  it.each([
    ['an empty body', undefined],
    ['an empty JSON object', {}],
  ])('succeeds with %s on 2xx', async (_name, body) => {
    const { client, service } = makeClient('tok');
    const outcome = await settle(service, client.deleteDocument('d'), 204, body);
    expect(outcome).toEqual({ ok: true, value: undefined });
  });

  it('fails an answer that lacks the field its caller needs, without a text of its own', async () => {
    const { client, service } = makeClient();
    const outcome = await settle(service, client.login('1', '2'), 200, { user: { phone: '1' } });
    expect(outcome.ok).toBe(false);
    expect(!outcome.ok && outcome.error.message).toBe('');
  });
});

describe('update piggy-back', () => {
  const record = requiredUpdate();
  it.each([
    ['top-level update on success', 200, { documents: [], update: record }, true],
    ['meta.update on success', 200, { documents: [], meta: { update: record } }, true],
    ['meta.update when update is null', 200, { documents: [], update: null, meta: { update: record } }, true],
    ['top-level update on a failure', 503, { error: 'INTERNAL', message: '维护中', update: record }, false],
    ['meta.update on a failure', 401, { error: 'INVALID_CREDENTIALS', meta: { update: record } }, false],
  ])('passes on %s, before the outcome', async (_name, status, body, succeeds) => {
    const { client, service, onUpdate } = makeClient('tok');
    const outcome = await settle(service, client.listDocuments(), status, body);
    expect(onUpdate).toHaveBeenCalledTimes(1);
    expect(onUpdate.mock.calls[0]![0]).toMatchObject({ policy: 'required', latestVersion: '0.2.0' });
    expect(outcome.ok).toBe(succeeds);
  });

  it.each([
    ['no record', { documents: [] }],
    ['a null record', { documents: [], update: null }],
    ['a non-object record', { documents: [], update: 'required' }],
    ['an empty record', { documents: [], update: {} }],
    ['an empty record in meta', { documents: [], meta: { update: {} } }],
  ])('stays quiet for %s', async (_name, body) => {
    const { client, service, onUpdate } = makeClient('tok');
    await settle(service, client.listDocuments(), 200, body);
    expect(onUpdate).not.toHaveBeenCalled();
  });
});

describe('session refusals', () => {
  it.each([
    ['SESSION_REVOKED with its message', 'tok', 401, { error: 'SESSION_REVOKED', message: '会话已被撤销' }, '会话已被撤销', '会话已被撤销'],
    ['ACCOUNT_DISABLED', 'tok', 403, { error: 'ACCOUNT_DISABLED', message: '账号已停用，请联系管理员' }, '账号已停用，请联系管理员', '账号已停用，请联系管理员'],
    ['UNAUTHORIZED without a message', 'tok', 401, { error: 'UNAUTHORIZED' }, '登录已失效，请重新登录', '请求失败 (401)'],
    ['a refusal code on a request without a token', '', 401, { error: 'UNAUTHORIZED', message: 'x' }, null, 'x'],
    ['a wrong password', '', 401, { error: 'INVALID_CREDENTIALS', message: '手机号或密码错误' }, null, '手机号或密码错误'],
    ['another code with a token', 'tok', 401, { error: 'INVALID_CREDENTIALS', message: 'm' }, null, 'm'],
    ['a refusal code on a 2xx answer', 'tok', 200, { error: 'UNAUTHORIZED', documents: [] }, null, null],
  ])('%s', async (_name, token, status, body, reported, failure) => {
    const { client, service, onSessionInvalid } = makeClient(token);
    const outcome = await settle(service, client.listDocuments(), status, body);
    if (reported === null) expect(onSessionInvalid).not.toHaveBeenCalled();
    else expect(onSessionInvalid).toHaveBeenCalledExactlyOnceWith(token, reported);
    if (failure === null) expect(outcome.ok).toBe(true);
    else expect(!outcome.ok && outcome.error.message).toBe(failure);
  });

  it('reports the token the request carried, not the one current when the answer arrives', async () => {
    const { client, service, current, onSessionInvalid } = makeClient('old');
    const call = client.listDocuments();
    current.token = 'new';
    await settle(service, call, 401, { error: 'SESSION_REVOKED', message: 'm' });
    expect(onSessionInvalid).toHaveBeenCalledExactlyOnceWith('old', 'm');
  });
});

describe('a save on a revision the document has left', () => {
  const current = { id: 'd-1', title: 'T', content: 'theirs', updatedAt: '2026-01-01T08:00:00.000Z', revision: 4 };

  it.each([
    ['with the current record', { error: 'REVISION_CONFLICT', message: '文档已在别处更改', document: current }, true],
    ['without a readable record', { error: 'REVISION_CONFLICT', message: '文档已在别处更改', document: { id: 'd-1' } }, false],
    ['of another kind', { error: 'PHONE_TAKEN', message: '手机号已注册', document: current }, false],
  ])('409 %s', async (_case, body, conflict) => {
    const { client, service } = makeClient('tok');
    const outcome = await settle(service, client.updateDocument('d-1', 'T', 'mine', { baseRevision: 3 }), 409, body);
    expect(outcome.ok).toBe(false);
    if (outcome.ok) return;
    expect(outcome.error).toBeInstanceOf(ServiceFailure);
    expect(outcome.error instanceof RevisionConflict).toBe(conflict);
    if (outcome.error instanceof RevisionConflict) expect(outcome.error.current).toEqual(current);
    expect(outcome.error.message).toBe(body.message);
  });
});
