// Other areas hand the chat a source to open: a session, or one message in it.
import { ChatSessionsError, loadWholeSession } from '../../lib/chat/history';
import type { ArchiveState } from './ArchiveView';

export interface PresenceSource {
  sessionId: string;
  messageId?: number;
}

export type SourceOutcome = { kind: 'unchanged' } | { kind: 'live' } | { kind: 'archive'; archive: ArchiveState } | { kind: 'failed'; textKey: string };

export async function openPresenceSource(source: PresenceSource, shownArchiveSessionId: string | null, signal?: AbortSignal): Promise<SourceOutcome> {
  const wanted = source.sessionId.trim().toLowerCase();
  try {
    if (source.messageId === undefined) {
      if (shownArchiveSessionId === wanted) return { kind: 'unchanged' };
      const whole = await loadWholeSession(wanted, signal);
      return whole.session.isCurrent ? { kind: 'live' } : { kind: 'archive', archive: { whole } };
    }
    const whole = await loadWholeSession(wanted, signal, source.messageId);
    return { kind: 'archive', archive: { whole, highlightId: source.messageId } };
  } catch (error) {
    if (signal?.aborted) throw error;
    console.error('Failed to open archived Presence chat', error);
    const gone = error instanceof ChatSessionsError && error.status === 404;
    return { kind: 'failed', textKey: gone ? 'presence.history.errors.sourceGone' : 'presence.history.errors.open' };
  }
}
