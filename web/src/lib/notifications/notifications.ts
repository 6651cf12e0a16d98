// System notifications: the desktop shell's notification facility, the browser's as a fallback,
// automation-run receipts and their taps, push targets and the task-open handoff.
import { isDesktopShell } from '../desktop';
import { nativeBridge } from '../native/bridge';
import { apiBaseUrl, apiFetch, requestHeaders } from '../service/client';

export const RUN_ID_PATTERN = /^[0-9a-f]{32}$/;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
export const AUTOMATION_OPEN_EVENT = 'automation-notification-open';
export const TASK_OPEN_KEY = 'qel-task-open';
export const TASK_OPEN_EVENT = 'qel:task-open';
const RECEIPT_PREFIX = 'orvel:automation-receipt-run:';
const RECEIPT_LIMIT = 32;
const NATIVE_MAX = 180;

export type NotificationPermission =
  { state: 'authorized' | 'provisional' | 'denied' | 'not_requested' | 'unsupported' } | { state: 'error'; diagnostic: string };
export type SimplePermission = 'granted' | 'denied' | 'prompt' | 'unsupported';

export interface DeliveryResult {
  delivered: boolean;
  reason?: 'unsupported' | 'active_window' | 'empty_body' | 'not_authorized' | 'error';
  diagnostic?: string;
}

interface NativeNotifications {
  permissionState(): Promise<unknown>;
  requestPermission(): Promise<unknown>;
  sendNotification(notification: { id?: number; group?: string; title: string; body: string }): Promise<unknown>;
  onAction(callback: (payload: unknown) => void): Promise<() => void> | (() => void);
}

function facility(): NativeNotifications | null {
  if (!isDesktopShell()) return null;
  const bridge = nativeBridge() as unknown as { notification?: NativeNotifications } | undefined;
  return bridge?.notification ?? null;
}

export function mapPermission(raw: unknown): NotificationPermission {
  if (raw === true || raw === 'granted' || raw === 'authorized') return { state: 'authorized' };
  if (raw === 'provisional') return { state: 'provisional' };
  if (raw === false || raw === 'denied') return { state: 'denied' };
  if (raw === null || raw === 'default' || raw === 'prompt' || raw === 'prompt-with-rationale') return { state: 'not_requested' };
  return { state: 'error', diagnostic: `Unknown native permission state: ${String(raw)}` };
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export async function notificationPermissionState(): Promise<NotificationPermission> {
  const native = facility();
  if (!native) return { state: 'unsupported' };
  try {
    return mapPermission(await native.permissionState());
  } catch (error) {
    return { state: 'error', diagnostic: messageOf(error) };
  }
}

export async function requestNotificationPermission(): Promise<NotificationPermission> {
  const native = facility();
  if (!native) return { state: 'unsupported' };
  try {
    return mapPermission(await native.requestPermission());
  } catch (error) {
    return { state: 'error', diagnostic: messageOf(error) };
  }
}

function simpleFrom(permission: NotificationPermission): SimplePermission {
  if (permission.state === 'authorized' || permission.state === 'provisional') return 'granted';
  if (permission.state === 'not_requested') return 'prompt';
  if (permission.state === 'denied') return 'denied';
  return 'unsupported';
}

function browserPermission(): SimplePermission {
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission === 'granted' ? 'granted' : Notification.permission === 'denied' ? 'denied' : 'prompt';
}

export async function simpleNotificationPermission(): Promise<SimplePermission> {
  return facility() ? simpleFrom(await notificationPermissionState()) : browserPermission();
}

export async function requestSimpleNotificationPermission(): Promise<SimplePermission> {
  if (facility()) return simpleFrom(await requestNotificationPermission());
  if (typeof Notification === 'undefined') return 'unsupported';
  try {
    await Notification.requestPermission();
  } catch {
    // the state below tells
  }
  return browserPermission();
}

function inFront(): boolean {
  return document.visibilityState === 'visible' && document.hasFocus();
}

export interface NotifyOptions {
  allowWhenFocused?: boolean;
  notificationId?: number;
  group?: string;
  precheckedPermission?: NotificationPermission;
}

export async function notifyNative(title: string, body: string, options: NotifyOptions = {}): Promise<DeliveryResult> {
  const native = facility();
  if (!native) return { delivered: false, reason: 'unsupported' };
  if (!options.allowWhenFocused && inFront()) return { delivered: false, reason: 'active_window' };
  let text = body.trim();
  if (text === '') return { delivered: false, reason: 'empty_body' };
  const permission = options.precheckedPermission ?? (await notificationPermissionState());
  if (permission.state !== 'authorized' && permission.state !== 'provisional') {
    return permission.state === 'error'
      ? { delivered: false, reason: 'error', diagnostic: permission.diagnostic }
      : { delivered: false, reason: 'not_authorized' };
  }
  // The system centre gets UTF-16 units.
  if (text.length > NATIVE_MAX) text = `${text.slice(0, NATIVE_MAX - 3)}…`;
  try {
    await native.sendNotification({
      ...(options.notificationId !== undefined ? { id: options.notificationId } : {}),
      ...(options.group !== undefined ? { group: options.group } : {}),
      title,
      body: text,
    });
    return { delivered: true };
  } catch (error) {
    return { delivered: false, reason: 'error', diagnostic: messageOf(error) };
  }
}

export function notifyTest(title: string, body: string): Promise<DeliveryResult> {
  return notifyNative(title, body, { allowWhenFocused: true });
}

export interface ReceiptScope {
  edition: string;
  userId: string;
  companionId?: string | null;
}

function receiptKey(scope: ReceiptScope): string {
  const part = encodeURIComponent;
  return `${RECEIPT_PREFIX}${part(scope.edition)}:${part(scope.userId)}:${part(scope.companionId ?? '')}`;
}

export function readReceiptRuns(scope: ReceiptScope): [number, string][] {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(receiptKey(scope)) ?? '[]');
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (pair): pair is [number, string] =>
        Array.isArray(pair) && pair.length === 2 && Number.isSafeInteger(pair[0]) && pair[0] > 0 && typeof pair[1] === 'string',
    );
  } catch {
    return [];
  }
}

export function recordReceiptRun(scope: ReceiptScope, messageId: number, runId: string): void {
  const pairs = readReceiptRuns(scope).filter(([id]) => id !== messageId);
  pairs.push([messageId, runId]);
  try {
    window.localStorage.setItem(receiptKey(scope), JSON.stringify(pairs.slice(-RECEIPT_LIMIT)));
  } catch {
    // without the map a tap just does nothing
  }
}

export function clearReceiptRuns(scope: ReceiptScope): void {
  try {
    window.localStorage.removeItem(receiptKey(scope));
  } catch {
    // ignored
  }
}

export async function notifyAutomationReceipt(
  title: string,
  body: string,
  receipt: { messageId: number; runId: string } & ReceiptScope,
  permission?: NotificationPermission,
): Promise<DeliveryResult> {
  recordReceiptRun(receipt, receipt.messageId, receipt.runId);
  return notifyNative(title, body, { notificationId: receipt.messageId, group: 'presence', precheckedPermission: permission });
}

export async function notifyBrowserAutomation(title: string, body: string, runId: string, tag: string): Promise<boolean> {
  try {
    if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return false;
    if (!RUN_ID_PATTERN.test(runId) || inFront()) return false;
    let text = body.trim();
    const points = [...text];
    if (points.length > NATIVE_MAX) text = `${points.slice(0, NATIVE_MAX - 3).join('')}…`;
    const icon = document.querySelector<HTMLLinkElement>('link[rel~="icon"][sizes="192x192"]')?.href;
    const options: NotificationOptions = { body: text, tag, data: { target: { kind: 'automation_receipt', run_id: runId } }, ...(icon ? { icon } : {}) };
    const registration = 'serviceWorker' in navigator ? await navigator.serviceWorker.getRegistration() : undefined;
    if (registration) {
      await registration.showNotification(title, options);
      return true;
    }
    const shown = new Notification(title, options);
    shown.onclick = () => {
      window.focus();
      window.dispatchEvent(new CustomEvent(AUTOMATION_OPEN_EVENT, { detail: { runId } }));
      shown.close();
    };
    return true;
  } catch {
    return false;
  }
}

// Tapped task reminders, by notification id: kept for this page only.
const reminderTasks = new Map<number, { id: string; list: string }>();
// The notification centre knows a notification by its id alone: receipts use chat message ids, which
// count up from 1, so reminders count down from the largest safe integer and never replace one.
let nextReminderId = Number.MAX_SAFE_INTEGER;
export const TASK_REMINDER_GROUP = 'task-reminder';

/** A reminder's notification; a tap on it opens the task. */
export function notifyTaskReminder(title: string, content: string, task: { id: string; list: string }): Promise<DeliveryResult> {
  const id = nextReminderId--;
  reminderTasks.set(id, task);
  return notifyNative(title, content, { notificationId: id, group: TASK_REMINDER_GROUP });
}

/**
 * Listens for taps on shown notifications: an automation receipt opens its run, a task reminder
 * hands its task to `openTask`.
 */
export function listenNotificationTaps(scope: ReceiptScope, openTask?: (task: { id: string; list: string }) => void): () => void {
  const native = facility();
  if (!native) return () => {};
  let stop: (() => void) | null = null;
  let ended = false;
  const handler = (payload: unknown) => {
    const record = payload as { actionId?: unknown; notification?: { id?: unknown; group?: unknown } } | null;
    if (!record || record.actionId !== 'tap') return;
    const id = record.notification?.id;
    if (typeof id !== 'number' || !Number.isSafeInteger(id) || id < 1) return;
    if (record.notification?.group === TASK_REMINDER_GROUP) {
      const task = reminderTasks.get(id);
      if (task && openTask) openTask(task);
      return;
    }
    const run = readReceiptRuns(scope).find(([messageId]) => messageId === id)?.[1];
    if (!run || !RUN_ID_PATTERN.test(run)) return;
    window.dispatchEvent(new CustomEvent(AUTOMATION_OPEN_EVENT, { detail: { runId: run } }));
  };
  try {
    void Promise.resolve(native.onAction(handler)).then(
      (unlisten) => {
        if (ended) unlisten();
        else stop = unlisten;
      },
      () => {},
    );
  } catch {
    return () => {};
  }
  return () => {
    ended = true;
    stop?.();
  };
}

function targetUrl(runId: string, suffix = ''): string {
  return `${apiBaseUrl()}/api/push/targets/${runId}${suffix}`;
}

export async function fetchPushTarget(runId: string, signal?: AbortSignal): Promise<{ sessionId: string; messageId: number }> {
  if (!RUN_ID_PATTERN.test(runId)) throw new Error('notification_target_invalid');
  let response: Response;
  try {
    response = await apiFetch(targetUrl(runId), { headers: requestHeaders(), credentials: 'include', signal });
  } catch (error) {
    if (signal?.aborted) throw error;
    throw new Error('notification_target_unavailable', { cause: error });
  }
  if (!response.ok) throw new Error('notification_target_unavailable');
  const body = (await response.json().catch(() => null)) as Record<string, unknown> | null;
  const sessionId = body?.sessionId;
  const messageId = body?.messageId;
  if (
    body?.kind !== 'presence' ||
    typeof sessionId !== 'string' ||
    !UUID_V4.test(sessionId) ||
    typeof messageId !== 'number' ||
    !Number.isSafeInteger(messageId) ||
    messageId < 1
  ) {
    throw new Error('notification_target_invalid');
  }
  return { sessionId, messageId };
}

export async function canNotifyRun(runId: string, signal?: AbortSignal): Promise<boolean> {
  if (!RUN_ID_PATTERN.test(runId)) return false;
  try {
    const response = await apiFetch(targetUrl(runId, '/notify-authorization'), { headers: requestHeaders(), credentials: 'include', signal });
    return response.status === 204;
  } catch {
    return false;
  }
}

/** Hands a task to the notes area, which opens it. */
export function openTaskHandoff(task: { id: string; list: string }): void {
  try {
    window.sessionStorage.setItem(TASK_OPEN_KEY, JSON.stringify(task));
  } catch {
    // The event alone still reaches a mounted notes area.
  }
  window.dispatchEvent(new CustomEvent(TASK_OPEN_EVENT, { detail: task }));
}
