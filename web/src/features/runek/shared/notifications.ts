// The notification permission as the routines see it, in the page's four states.
import { hasNativeBridge, nativeInvoke } from '../../../lib/desktop';

export type PermissionState = 'granted' | 'prompt' | 'denied' | 'unsupported';

function fromNative(value: unknown): PermissionState {
  if (value === 'granted' || value === 'authorized' || value === 'provisional' || value === true) return 'granted';
  if (value === 'prompt' || value === 'notDetermined' || value === 'default' || value === 'prompt-with-rationale') return 'prompt';
  if (value === 'denied' || value === false) return 'denied';
  return 'unsupported';
}

export async function notificationPermission(): Promise<PermissionState> {
  if (hasNativeBridge()) {
    try {
      return fromNative(await nativeInvoke<unknown>('notification:is_permission_granted'));
    } catch {
      return 'unsupported';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission === 'default' ? 'prompt' : Notification.permission === 'granted' ? 'granted' : 'denied';
}

export async function requestNotificationPermission(): Promise<PermissionState> {
  if (hasNativeBridge()) {
    try {
      return fromNative(await nativeInvoke<unknown>('notification:request_permission'));
    } catch {
      return 'unsupported';
    }
  }
  if (typeof Notification === 'undefined') return 'unsupported';
  if (Notification.permission !== 'default') return notificationPermission();
  return fromNative(await Notification.requestPermission());
}
