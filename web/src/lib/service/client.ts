// The one HTTP client of the local service: base address, headers, errors and the 401 signal.
import { isDesktopShell } from '../desktop';
import type { AuthUser, SessionState, UpdateCheckAnswer } from './types';

const BACKEND_OVERRIDE_KEY = 'qel_backend_url';
const SESSION_KEY = 'qel_auth';
export const AUTH_INVALID_EVENT = 'auth-invalid';

const pageOrigin = typeof window === 'undefined' ? 'http://localhost:8000' : window.location.origin;

type FetchFn = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;
type Method = 'GET' | 'POST' | 'PATCH' | 'PUT' | 'DELETE';

export class ServiceRequestError extends Error {
  readonly status?: number;
  readonly body?: unknown;

  constructor(method: Method, path: string, status: number, body?: unknown, withDetails = true) {
    super(`${method} ${path} failed: ${status}`);
    this.name = 'ServiceRequestError';
    if (withDetails) {
      this.status = status;
      this.body = body;
    }
  }
}

function sidecarHandle(): { port: number; token: string } | null {
  if (typeof window === 'undefined') return null;
  const handle = window.__QEL_SIDECAR__;
  if (!handle || typeof handle !== 'object') return null;
  return handle;
}

function trimBackendUrl(value: string): string {
  return value.trim().replace(/\/+$/, '');
}

function isLoopbackHost(hostname: string): boolean {
  return hostname === 'localhost' || hostname === '[::1]' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// The override serves development in a plain browser. Inside the shell, and for any address that is not
// this machine, it is ignored so that the service token never travels to another host.
function backendOverride(): string {
  if (isDesktopShell()) return '';
  let stored: string | null;
  try {
    stored = window.localStorage.getItem(BACKEND_OVERRIDE_KEY);
  } catch {
    return '';
  }
  const value = trimBackendUrl(stored ?? '');
  if (!value) return '';
  try {
    const url = new URL(value);
    const webScheme = url.protocol === 'http:' || url.protocol === 'https:';
    return webScheme && isLoopbackHost(url.hostname) ? value : '';
  } catch {
    return '';
  }
}

export function apiBaseUrl(): string {
  const handle = sidecarHandle();
  if (handle && typeof handle.port === 'number' && handle.port > 0) return `http://127.0.0.1:${handle.port}`;
  if (typeof window !== 'undefined') {
    const override = backendOverride();
    if (override) return override;
  }
  return pageOrigin;
}

export function setBackendUrl(value: string): void {
  try {
    window.localStorage.setItem(BACKEND_OVERRIDE_KEY, trimBackendUrl(value));
  } catch {
    // Storage may be unavailable (private mode, quota); the override is then simply not kept.
  }
}

export function serviceToken(): string {
  const token = sidecarHandle()?.token;
  return typeof token === 'string' ? token.trim() : '';
}

/** True when the URL (absolute, or relative to the page) addresses the local service itself. */
export function isServiceUrl(url: string): boolean {
  try {
    const target = new URL(url, typeof window === 'undefined' ? pageOrigin : window.location.href);
    if (target.protocol === 'ws:') target.protocol = 'http:';
    else if (target.protocol === 'wss:') target.protocol = 'https:';
    return target.origin === new URL(apiBaseUrl()).origin;
  } catch {
    return false;
  }
}

export function authHeaders(sessionToken: string | null): Record<string, string> {
  const headers: Record<string, string> = {};
  if (sessionToken) headers.Authorization = `Bearer ${sessionToken}`;
  const token = serviceToken();
  if (token) headers['X-Qel-Token'] = token;
  return headers;
}

export function requestHeaders(): Record<string, string> {
  return authHeaders(readSession().token);
}

export function withServiceToken(url: string): string {
  const token = serviceToken();
  if (!token || !isServiceUrl(url)) return url;
  return `${url}${url.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}

function socketUrl(path: string): string {
  return withServiceToken(`${apiBaseUrl().replace(/^http/, 'ws')}${path}`);
}

export function chatSocketUrl(): string {
  return socketUrl('/ws/chat');
}

export function eventSocketUrl(): string {
  return socketUrl('/ws/events');
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

export async function apiFetch(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
  const headers = new Headers(typeof input === 'object' && 'headers' in input ? input.headers : undefined);
  new Headers(init.headers).forEach((value, name) => headers.set(name, value));
  headers.delete('Authorization');
  headers.delete('X-Qel-Token');
  if (isServiceUrl(requestUrl(input))) {
    for (const [name, value] of Object.entries(requestHeaders())) headers.set(name, value);
  }
  const response = await fetch(input, { ...init, headers, credentials: 'include' });
  if (response.status === 401 && typeof window !== 'undefined') window.dispatchEvent(new Event(AUTH_INVALID_EVENT));
  return response;
}

async function parseJsonOrUndefined(response: Response): Promise<unknown> {
  try {
    return JSON.parse(await response.text());
  } catch {
    return undefined;
  }
}

async function parseSuccess<T>(response: Response): Promise<T> {
  const text = await response.text();
  return (text ? JSON.parse(text) : null) as T;
}

async function send<T>(method: Method, path: string, url: string, init: RequestInit, fetchFn: FetchFn): Promise<T> {
  const response = await fetchFn(url, { ...init, method, credentials: 'include' });
  if (!response.ok) {
    if (method === 'DELETE') throw new ServiceRequestError(method, path, response.status, undefined, false);
    throw new ServiceRequestError(method, path, response.status, await parseJsonOrUndefined(response));
  }
  return parseSuccess<T>(response);
}

export type QueryValue = string | number | boolean | null | undefined;

export function apiGet<T = unknown>(path: string, query?: Record<string, QueryValue>, fetchFn: FetchFn = apiFetch): Promise<T> {
  const url = new URL(`${apiBaseUrl()}${path}`);
  for (const [name, value] of Object.entries(query ?? {})) {
    if (value !== null && value !== undefined) url.searchParams.set(name, String(value));
  }
  return send<T>('GET', path, url.href, { headers: requestHeaders() }, fetchFn);
}

function jsonInit(body: unknown, extra: Record<string, string> = {}): RequestInit {
  if (body === undefined) return { headers: { ...requestHeaders(), ...extra } };
  return {
    headers: { 'Content-Type': 'application/json', ...requestHeaders(), ...extra },
    body: JSON.stringify(body),
  };
}

export function apiPost<T = unknown>(path: string, body?: unknown, extraHeaders: Record<string, string> = {}): Promise<T> {
  return send<T>('POST', path, `${apiBaseUrl()}${path}`, jsonInit(body, extraHeaders), apiFetch);
}

export function apiPatch<T = unknown>(path: string, body: unknown): Promise<T> {
  return send<T>('PATCH', path, `${apiBaseUrl()}${path}`, jsonInit(body ?? null), apiFetch);
}

export function apiPut<T = unknown>(path: string, body?: unknown): Promise<T> {
  return send<T>('PUT', path, `${apiBaseUrl()}${path}`, jsonInit(body), apiFetch);
}

export function apiDelete<T = unknown>(path: string): Promise<T> {
  return send<T>('DELETE', path, `${apiBaseUrl()}${path}`, { headers: requestHeaders() }, apiFetch);
}

const EMPTY_SESSION: SessionState = { token: null, user: null };

export function readSession(): SessionState {
  try {
    const raw = window.sessionStorage.getItem(SESSION_KEY);
    if (!raw) return { ...EMPTY_SESSION };
    const parsed = JSON.parse(raw) as Partial<SessionState> | null;
    if (parsed && parsed.token && parsed.user) return { token: parsed.token, user: parsed.user };
  } catch {
    // Unreadable storage counts as no session.
  }
  return { ...EMPTY_SESSION };
}

export function writeSession(state: SessionState): void {
  try {
    window.sessionStorage.setItem(SESSION_KEY, JSON.stringify({ token: state.token, user: state.user }));
  } catch {
    // Not kept when storage is unavailable.
  }
}

export function clearSession(): void {
  try {
    window.sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // Nothing to clear.
  }
}

export interface LoginResult {
  token: string | null;
  user: AuthUser | null;
  error: string | null;
}

export async function loginRequest(userId: string, pin: string): Promise<LoginResult> {
  let response: Response;
  try {
    response = await fetch(`${apiBaseUrl()}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ user_id: userId, pin }),
      credentials: 'include',
    });
  } catch {
    return { token: null, user: null, error: 'Server nicht erreichbar' };
  }
  const body = (await parseJsonOrUndefined(response)) as { detail?: unknown; token?: string; user?: AuthUser } | undefined;
  if (!response.ok) {
    const detail = typeof body?.detail === 'string' && body.detail ? body.detail : null;
    return { token: null, user: null, error: detail ?? (response.status === 429 ? 'Zu viele Fehlversuche' : 'Falsche PIN') };
  }
  return { token: body?.token ?? null, user: body?.user ?? null, error: null };
}

export async function fetchCurrentUser(): Promise<AuthUser | null> {
  try {
    const response = await fetch(`${apiBaseUrl()}/api/auth/me`, { headers: requestHeaders(), credentials: 'include' });
    if (!response.ok) return null;
    const body: unknown = await response.json();
    return isAuthUser(body) ? body : null;
  } catch {
    return null;
  }
}

const optionalText = (value: unknown) => value === undefined || typeof value === 'string';

/** True for an answer that has the user record's shape; any other JSON is not a user. */
export function isAuthUser(value: unknown): value is AuthUser {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const user = value as Record<string, unknown>;
  return (
    typeof user.id === 'string' &&
    user.id !== '' &&
    typeof user.edition === 'string' &&
    typeof user.onboarded === 'boolean' &&
    typeof user.product_name === 'string' &&
    // A user without a list of areas sees the Presence view alone.
    (user.allowed_views === undefined || (Array.isArray(user.allowed_views) && user.allowed_views.every((view) => typeof view === 'string'))) &&
    optionalText(user.display_name) &&
    optionalText(user.ui_locale) &&
    optionalText(user.companion_id) &&
    optionalText(user.persona_name)
  );
}

export async function logoutRequest(): Promise<void> {
  try {
    await fetch(`${apiBaseUrl()}/api/auth/logout`, { method: 'POST', credentials: 'include' });
  } catch {
    // Logging out never fails from the page's point of view.
  }
}

export function fetchHealth(): Promise<unknown> {
  return apiGet('/health', undefined, (input, init) => fetch(input, init));
}

export function fetchUpdateCheck(): Promise<UpdateCheckAnswer> {
  return apiGet<UpdateCheckAnswer>('/api/update-check');
}
