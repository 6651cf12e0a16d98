// The page's side of the app lock: the native commands, the status event and the status check.
// Outside the desktop shell the lock does not exist: the status reads open and unsupported.
import { hasNativeBridge } from '../../lib/desktop';
import { invoke, listen } from '../../lib/native';

export type AutoLockMinutes = 0 | 1 | 5 | 15;

export interface AppLockStatus {
  supported: boolean;
  enabled: boolean;
  locked: boolean;
  autoLockMinutes: AutoLockMinutes;
}

export const APP_LOCK_STATUS_EVENT = 'app-lock://status';
export const AUTO_LOCK_OPTIONS: readonly AutoLockMinutes[] = [0, 1, 5, 15];
export const OUTSIDE_STATUS: AppLockStatus = { supported: false, enabled: false, locked: false, autoLockMinutes: 5 };

const SHOWN_ERRORS = new Set([
  'app_lock_cancelled',
  'app_lock_unavailable',
  'app_lock_invalid_status',
  'app_lock_storage_invalid',
  'app_lock_storage_unavailable',
  // No Secret Service provider on the session bus: the settings have nowhere to live.
  'app_lock_keyring_missing',
]);

/** The code shown for a failure; codes the page has no text for read "app_lock_unavailable". */
export function shownError(error: unknown): string {
  const code = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return SHOWN_ERRORS.has(code) ? code : 'app_lock_unavailable';
}

function isMinutes(value: unknown): value is AutoLockMinutes {
  return typeof value === 'number' && (AUTO_LOCK_OPTIONS as readonly number[]).includes(value);
}

/** The status in an answer or event, or null when it is not one. */
export function parseStatus(value: unknown): AppLockStatus | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  const { supported, enabled, locked } = record;
  const minutes = 'autoLockMinutes' in record ? record.autoLockMinutes : record.auto_lock_minutes;
  if (typeof supported !== 'boolean' || typeof enabled !== 'boolean' || typeof locked !== 'boolean') return null;
  if (!isMinutes(minutes)) return null;
  return { supported, enabled, locked, autoLockMinutes: minutes };
}

/** "de" when the page's language starts with "de" (any case), else "en". */
export function lockLocale(language: string | undefined): 'de' | 'en' {
  return (language ?? '').toLowerCase().startsWith('de') ? 'de' : 'en';
}

function asError(error: unknown): Error {
  if (error instanceof Error) return error;
  if (typeof error === 'string') return new Error(error);
  return new Error('app_lock_unavailable');
}

async function call(command: string, args: Record<string, unknown> = {}): Promise<AppLockStatus> {
  if (!hasNativeBridge()) {
    if (command === 'app_lock_status') return OUTSIDE_STATUS;
    throw new Error('app_lock_unavailable');
  }
  let answer: unknown;
  try {
    answer = await invoke<unknown>(command, args);
  } catch (error) {
    throw asError(error);
  }
  const status = parseStatus(answer);
  if (!status) throw new Error('app_lock_invalid_status');
  return status;
}

export const appLockStatus = () => call('app_lock_status');
export const appLockLock = () => call('app_lock_lock');
export const appLockUnlock = (locale: 'de' | 'en') => call('app_lock_unlock', { locale });
export const appLockConfigure = (enabled: boolean, autoLockMinutes: AutoLockMinutes, locale: 'de' | 'en') =>
  call('app_lock_configure', { enabled, autoLockMinutes, locale });

/** Listens for status events; payloads that are no status are dropped. Rejects when listening fails. */
export async function listenAppLockStatus(handler: (status: AppLockStatus) => void): Promise<() => void> {
  return listen<unknown>(APP_LOCK_STATUS_EVENT, (event) => {
    const status = parseStatus(event?.payload);
    if (status) handler(status);
  });
}
