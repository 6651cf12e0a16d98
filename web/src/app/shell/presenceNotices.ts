// The chat's system notifications, composed here from the notifications feature: a finished reply and a
// message an automation delivered into the chat.
import type { ChatDependencies } from '../../lib/chat/chatController';
import {
  canNotifyRun,
  notificationPermissionState,
  notifyAutomationReceipt,
  notifyBrowserAutomation,
  notifyNative,
  type NotificationPermission,
} from '../../lib/notifications/notifications';

export const presenceNotices: Partial<ChatDependencies> = {
  notifyReply: (title, body) => void notifyNative(title, body),
  automationNotices: {
    nativePermission: async () => {
      const permission = await notificationPermissionState();
      if (permission.state === 'unsupported') return null;
      return { allowed: permission.state === 'authorized' || permission.state === 'provisional', permission };
    },
    browserGranted: () => typeof Notification !== 'undefined' && Notification.permission === 'granted',
    canNotifyRun: (runId) => canNotifyRun(runId),
    notifyNative: (title, body, receipt, permission) => notifyAutomationReceipt(title, body, receipt, permission as NotificationPermission),
    notifyBrowser: (title, body, runId, tag) => notifyBrowserAutomation(title, body, runId, tag),
  },
};
