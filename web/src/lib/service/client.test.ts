import {
  apiBaseUrl,
  apiDelete,
  apiFetch,
  apiGet,
  apiPost,
  chatSocketUrl,
  eventSocketUrl,
  fetchCurrentUser,
  fetchHealth,
  loginRequest,
  readSession,
  ServiceRequestError,
  setBackendUrl,
  withServiceToken,
  writeSession,
} from './client';
import { installFakeBridge } from '../native/testing';

const fetchMock = vi.fn<typeof fetch>();

function jsonResponse(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), { status });
}

function sentHeaders(call = 0): Headers {
  return new Headers(fetchMock.mock.calls[call][1]?.headers);
}

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
  window.localStorage.clear();
  window.sessionStorage.clear();
  delete window.__QEL_SIDECAR__;
  delete window.__ORVEL__;
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('base address', () => {
  it('uses the trimmed override until a handle with a port arrives', () => {
    setBackendUrl('  http://127.0.0.1:9000///  ');
    expect(apiBaseUrl()).toBe('http://127.0.0.1:9000');
    window.__QEL_SIDECAR__ = { port: 4711, token: 't' };
    expect(apiBaseUrl()).toBe('http://127.0.0.1:4711');
  });

  it('falls back to the page origin without handle or override', () => {
    expect(apiBaseUrl()).toBe(window.location.origin);
    window.__QEL_SIDECAR__ = { port: 0, token: 't' };
    expect(apiBaseUrl()).toBe(window.location.origin);
  });

  it.each(['http://192.168.1.5:8000', 'https://example.com', 'file:///tmp/x', 'not a url'])('ignores an override that is not this machine: %s', (value) => {
    setBackendUrl(value);
    expect(apiBaseUrl()).toBe(window.location.origin);
  });

  it.each(['http://localhost:8000', 'http://127.0.0.2:1', 'http://[::1]:8000'])('accepts a loopback override: %s', (value) => {
    setBackendUrl(value);
    expect(apiBaseUrl()).toBe(value);
  });

  it('ignores the override inside the desktop shell', () => {
    installFakeBridge({ invoke: async () => null });
    setBackendUrl('http://127.0.0.1:9000');
    expect(apiBaseUrl()).toBe(window.location.origin);
  });
});

describe('headers', () => {
  it('sends the stored session token instead of a caller-built Authorization', async () => {
    window.__QEL_SIDECAR__ = { port: 4711, token: ' svc ' };
    writeSession({ token: 'session', user: { id: 'user' } as never });
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    await apiFetch('http://127.0.0.1:4711/x', { headers: { Authorization: 'Bearer mine', 'X-Qel-Token': 'forged', 'X-Other': '1' } });
    const headers = sentHeaders();
    expect(headers.get('Authorization')).toBe('Bearer session');
    expect(headers.get('X-Qel-Token')).toBe('svc');
    expect(headers.get('X-Other')).toBe('1');
    expect(fetchMock.mock.calls[0][1]?.credentials).toBe('include');
  });

  it('sends no service token for a token of blanks', async () => {
    window.__QEL_SIDECAR__ = { port: 4711, token: '   ' };
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    await apiGet('/x');
    expect(sentHeaders().has('X-Qel-Token')).toBe(false);
    expect(withServiceToken('http://127.0.0.1:4711/ws/events')).toBe('http://127.0.0.1:4711/ws/events');
  });

  it('never sends the tokens to another host', async () => {
    window.__QEL_SIDECAR__ = { port: 4711, token: 'svc' };
    writeSession({ token: 'session', user: { id: 'user' } as never });
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    await apiFetch('https://example.com/data', { headers: { Authorization: 'Bearer mine' } });
    expect(sentHeaders().has('X-Qel-Token')).toBe(false);
    expect(sentHeaders().has('Authorization')).toBe(false);
    expect(withServiceToken('https://example.com/img.png')).toBe('https://example.com/img.png');
  });
});

describe('service token in URLs', () => {
  beforeEach(() => {
    window.__QEL_SIDECAR__ = { port: 4711, token: 'a b' };
  });

  it.each([
    ['http://127.0.0.1:4711/media/1', 'http://127.0.0.1:4711/media/1?token=a%20b'],
    ['http://127.0.0.1:4711/media/1?size=2', 'http://127.0.0.1:4711/media/1?size=2&token=a%20b'],
    ['ws://127.0.0.1:4711/ws/chat', 'ws://127.0.0.1:4711/ws/chat?token=a%20b'],
    ['http://127.0.0.1:4712/media/1', 'http://127.0.0.1:4712/media/1'],
    ['/relative/on/the/page', '/relative/on/the/page'],
  ])('%s -> %s', (input, expected) => {
    expect(withServiceToken(input)).toBe(expected);
  });

  it('builds the socket addresses from the base', () => {
    expect(chatSocketUrl()).toBe('ws://127.0.0.1:4711/ws/chat?token=a%20b');
    expect(eventSocketUrl()).toBe('ws://127.0.0.1:4711/ws/events?token=a%20b');
  });
});

describe('request functions', () => {
  beforeEach(() => {
    window.__QEL_SIDECAR__ = { port: 4711, token: 'svc' };
  });

  it('keeps query values 0 and "" and leaves out null and undefined', async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, { ok: true }));
    await expect(apiGet('/items', { a: 0, b: '', c: null, d: undefined, e: 'x y' })).resolves.toEqual({ ok: true });
    expect(fetchMock.mock.calls[0][0]).toBe('http://127.0.0.1:4711/items?a=0&b=&e=x+y');
  });

  it('throws a GET error without a body for a non-JSON 500', async () => {
    fetchMock.mockResolvedValue(new Response('<html>oops</html>', { status: 500 }));
    const error = await apiGet('/p', { q: 1 }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ServiceRequestError);
    expect((error as ServiceRequestError).message).toBe('GET /p failed: 500');
    expect((error as ServiceRequestError).status).toBe(500);
    expect((error as ServiceRequestError).body).toBeUndefined();
  });

  it('keeps the JSON error body of a POST', async () => {
    fetchMock.mockResolvedValue(jsonResponse(409, { detail: { code: 'revision_conflict' } }));
    const error = (await apiPost('/things', { a: 1 }).catch((e: unknown) => e)) as ServiceRequestError;
    expect(error.message).toBe('POST /things failed: 409');
    expect(error.body).toEqual({ detail: { code: 'revision_conflict' } });
    expect(sentHeaders().get('Content-Type')).toBe('application/json');
    expect(fetchMock.mock.calls[0][1]?.body).toBe('{"a":1}');
  });

  it('sends no Content-Type for a POST without body, and extra headers last', async () => {
    fetchMock.mockResolvedValue(jsonResponse(200, {}));
    await apiPost('/run', undefined, { 'Idempotency-Key': 'k1' });
    expect(sentHeaders().has('Content-Type')).toBe(false);
    expect(sentHeaders().get('Idempotency-Key')).toBe('k1');
  });

  it('gives DELETE errors neither status nor body', async () => {
    fetchMock.mockResolvedValue(jsonResponse(404, { detail: 'Not Found' }));
    const error = (await apiDelete('/things/1').catch((e: unknown) => e)) as ServiceRequestError;
    expect(error.message).toBe('DELETE /things/1 failed: 404');
    expect(error.status).toBeUndefined();
    expect(error.body).toBeUndefined();
  });
});

describe('401 signal', () => {
  it('raises "auth-invalid" once per 401 answer through the client', async () => {
    const seen = vi.fn();
    window.addEventListener('auth-invalid', seen);
    fetchMock.mockResolvedValue(jsonResponse(401, { detail: 'auth_invalid' }));
    await expect(apiGet('/x')).rejects.toThrow('GET /x failed: 401');
    expect(seen).toHaveBeenCalledTimes(1);
    window.removeEventListener('auth-invalid', seen);
  });

  it('raises nothing for the health check', async () => {
    const seen = vi.fn();
    window.addEventListener('auth-invalid', seen);
    fetchMock.mockResolvedValue(jsonResponse(401, {}));
    await expect(fetchHealth()).rejects.toBeInstanceOf(ServiceRequestError);
    expect(seen).not.toHaveBeenCalled();
    window.removeEventListener('auth-invalid', seen);
  });
});

describe('session store and login', () => {
  it('reads a session only when token and user are both present', () => {
    writeSession({ token: null, user: { id: 'user' } as never });
    expect(readSession()).toEqual({ token: null, user: null });
    window.sessionStorage.setItem('qel_auth', '{broken');
    expect(readSession()).toEqual({ token: null, user: null });
    writeSession({ token: 't', user: { id: 'user' } as never });
    expect(readSession()).toEqual({ token: 't', user: { id: 'user' } });
  });

  it.each([
    [429, {}, 'Zu viele Fehlversuche'],
    [401, {}, 'Falsche PIN'],
    [401, { detail: 'Gesperrt' }, 'Gesperrt'],
  ])('answers status %i with its error text', async (status, body, text) => {
    fetchMock.mockResolvedValue(jsonResponse(status, body));
    await expect(loginRequest('user', '0000')).resolves.toEqual({ token: null, user: null, error: text });
  });

  it('reports an unreachable server', async () => {
    fetchMock.mockRejectedValue(new TypeError('network'));
    expect((await loginRequest('user', '1')).error).toBe('Server nicht erreichbar');
  });

  const user = { id: 'u1', edition: 'tovik', onboarded: true, allowed_views: ['chat'], product_name: 'Orvel' };
  it.each([
    ['a user record', user, user],
    ['a record with its optional texts', { ...user, display_name: 'Ada', ui_locale: 'de' }, { ...user, display_name: 'Ada', ui_locale: 'de' }],
    ['an empty object', {}, null],
    ['an array', [user], null],
    ['a bare text', 'u1', null],
    ['null', null, null],
    ['an error body', { detail: 'nope' }, null],
    ['a record without an edition', { ...user, edition: undefined }, null],
    ['views that are not texts', { ...user, allowed_views: [1] }, null],
    ['views that are not a list', { ...user, allowed_views: 'chat' }, null],
    ['no list of views (the Presence view alone)', { ...user, allowed_views: undefined }, { ...user, allowed_views: undefined }],
    ['an optional text of another type', { ...user, display_name: 7 }, null],
  ])('takes only a user-shaped answer as the current user: %s', async (_name, body, expected) => {
    fetchMock.mockResolvedValue(jsonResponse(200, body));
    await expect(fetchCurrentUser()).resolves.toEqual(expected);
  });
});
