// Links into the chat message that an automation run delivered.
import { apiFetch, apiBaseUrl } from '../../lib/service';

export const RUN_ID_PATTERN = /^[0-9a-f]{32}$/;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export async function fetchPushTarget(runId: string, signal?: AbortSignal): Promise<{ sessionId: string; messageId: number }> {
  if (!RUN_ID_PATTERN.test(runId)) throw new Error('notification_target_invalid');
  const response = await apiFetch(`${apiBaseUrl()}/api/push/targets/${runId}`, { credentials: 'include', signal });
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

/** Hands a task to the notes area, which opens it. */
export function openTaskHandoff(task: { id: string; list: string }): void {
  try {
    window.sessionStorage.setItem('qel-task-open', JSON.stringify(task));
  } catch {
    // The event alone still reaches a mounted notes area.
  }
  window.dispatchEvent(new CustomEvent('qel:task-open', { detail: task }));
}
