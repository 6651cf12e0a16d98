// Keeping a companion message in the bookmarks: one capture at a time.
import { toast } from 'sonner';
import { apiPost } from '../../../lib/service/client';
import type { ChatMessage } from '../../../lib/chat/history';

export const BOOKMARKS_CAPTURE_PATH = '/api/bookmarks/capture';

let capturing = false;

export async function captureToBookmarks(message: ChatMessage, t: (key: string, values?: Record<string, unknown>) => string): Promise<void> {
  if (capturing) return;
  capturing = true;
  try {
    const answer = await apiPost<{ items?: unknown[]; failed?: unknown[] }>(BOOKMARKS_CAPTURE_PATH, { text: message.text, source_message_id: message.dbId });
    const items = answer?.items?.length ?? 0;
    const failed = answer?.failed?.length ?? 0;
    const saved = t('shell.presence.capture.saved', { count: items });
    if (failed) toast.warning(`${saved} ${t('shell.presence.capture.failed', { count: failed })}`);
    else toast.success(saved);
  } catch (error) {
    console.error('[olvane-deri] Message capture failed:', error instanceof Error ? error.name : 'Error');
    toast.error(t('shell.presence.capture.error'));
  } finally {
    capturing = false;
  }
}
