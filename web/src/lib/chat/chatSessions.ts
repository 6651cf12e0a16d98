// A new session: only once the history shows it is the chat on screen replaced.
import { apiBaseUrl, apiFetch } from '../service';
import { historyChatSession } from './history';
import type { MemoryPolicy } from './socket';
import { isPositiveSafeInteger } from './turn';
import { ChatRecovery } from './chatRecovery';
import { CHAT_STATUS_KEYS as K, NEW_SESSION_NOT_CANONICAL, isObject } from './chatCore';

export class ChatSessions extends ChatRecovery {
  // ---- new session ----

  async newChat(memoryPolicy: MemoryPolicy = 'standard', continueFromSessionId?: string): Promise<boolean> {
    if (this.sendInProgress() || this.newSessionPending) {
      this.statusKey = this.newSessionPending ? K.newSessionPending : K.newSessionActive;
      this.changed();
      return false;
    }
    const s = this.nativeStatus;
    if (this.uncertainNow() || s.state === 'active') {
      this.statusKey = this.uncertainNow() ? K.newSessionUncertain : K.newSessionActive;
      this.changed();
      return false;
    }
    this.newSessionPending = true;
    this.changed();
    try {
      const body: Record<string, unknown> = { memory_policy: memoryPolicy };
      if (continueFromSessionId) body.continue_from_session_id = continueFromSessionId;
      const response = await apiFetch(`${apiBaseUrl()}/api/history/new-session`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      if (response.status === 409) {
        this.statusKey = K.newSessionBusy;
        return false;
      }
      if (!response.ok) throw new Error(`new session failed: ${response.status}`);
      const answer = (await response.json()) as unknown;
      const history = await this.fetchHistory(false, false);
      if (!history || !isObject(answer)) throw new Error(NEW_SESSION_NOT_CANONICAL);
      const session = historyChatSession(history);
      const canonical =
        isPositiveSafeInteger(answer.boundary_id) &&
        answer.boundary_id === history.sessionBoundaryId &&
        !!session &&
        typeof answer.chat_session_id === 'string' &&
        session.chatSessionId.toLowerCase() === answer.chat_session_id.toLowerCase() &&
        session.memoryPolicy === answer.memory_policy &&
        session.memoryPolicy === memoryPolicy;
      if (!canonical) throw new Error(NEW_SESSION_NOT_CANONICAL);
      this.favoritesReply = null;
      this.applyHistory(history, session);
      this.statusKey = null;
      this.clearTransient();
      if (this.leaseInUse) {
        try {
          await this.deps.lease.invalidateHistory();
        } catch {
          this.statusKey = K.newSessionDesktopSync;
        }
      }
      return true;
    } catch (error) {
      console.error('Failed to start a new Presence session', error);
      this.statusKey = K.newSessionError;
      return false;
    } finally {
      this.newSessionPending = false;
      this.changed();
    }
  }
}
