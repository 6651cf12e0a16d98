// A test notification through the desktop shell's notifications, or the browser's outside it.
import { hasNativeBridge, nativeInvoke } from '../../lib/desktop';

export interface Delivery {
  delivered: boolean;
  reason?: 'unsupported' | 'empty_body' | 'not_authorized' | 'error';
  diagnostic?: string;
}

export async function notifyTest(title: string, body: string): Promise<Delivery> {
  const text = body.trim();
  if (!text) return { delivered: false, reason: 'empty_body' };
  const cut = text.length > 180 ? `${text.slice(0, 177)}…` : text;
  if (hasNativeBridge()) {
    try {
      const granted = await nativeInvoke<unknown>('notification:is_permission_granted');
      if (granted !== true && granted !== 'granted' && granted !== 'authorized' && granted !== 'provisional') return { delivered: false, reason: 'not_authorized' };
      await nativeInvoke('notification:notify', { title, body: cut });
      return { delivered: true };
    } catch (error) {
      return { delivered: false, reason: 'error', diagnostic: error instanceof Error ? error.message : String(error) };
    }
  }
  if (typeof Notification === 'undefined') return { delivered: false, reason: 'unsupported' };
  try {
    const permission = Notification.permission === 'default' ? await Notification.requestPermission() : Notification.permission;
    if (permission !== 'granted') return { delivered: false, reason: 'not_authorized' };
    new Notification(title, { body: cut });
    return { delivered: true };
  } catch (error) {
    return { delivered: false, reason: 'error', diagnostic: error instanceof Error ? error.message : String(error) };
  }
}
