// Recovery: a turn left uncertain is released only when the history proves its outcome.
import { historyChatSession } from './history';
import { turnEvidence } from './turn';
import { ChatTurns } from './chatTurns';
import { CHAT_STATUS_KEYS as K, clockTime, nowIso, type PresenceTurn } from './chatCore';

export class ChatRecovery extends ChatTurns {
  async recover(): Promise<boolean> {
    if (this.sendPending || this.newSessionPending || this.recovering) return false;
    const attempt = this.attempt;
    if (this.leaseInUse) {
      const s = this.nativeStatus;
      const ownUncertain = s.owner === 'main' && s.state === 'uncertain';
      const localActive = this.localUncertain && s.state === 'active';
      if (!ownUncertain && !localActive) return false;
    } else if (!this.localUncertain || !attempt) {
      return false;
    }
    this.recovering = true;
    this.changed();
    try {
      return await this.runRecover(attempt);
    } catch {
      this.statusKey = K.recoverError;
      return false;
    } finally {
      this.recovering = false;
      this.changed();
    }
  }

  protected async runRecover(attempt: PresenceTurn | null): Promise<boolean> {
    const history = await this.fetchHistory(false, false);
    if (!history) return false;

    let leaseId: string | undefined;
    let turnId: string | undefined = attempt?.turnId;
    let baseRevision: number | undefined = attempt?.baseRevision;
    let reason: string | undefined;
    let statusActive = false;
    if (this.leaseInUse) {
      const status = await this.deps.lease.status();
      this.applyStatus(status);
      const okState = status.state === 'uncertain' || (status.state === 'active' && this.localUncertain);
      if (status.owner !== 'main' || !okState || !status.leaseId || !status.turnId || status.baseRevision === undefined) {
        console.warn('Dieser unsichere Turn kann nur im sendenden Fenster freigegeben werden.');
        this.statusKey = K.recoverError;
        return false;
      }
      leaseId = status.leaseId;
      turnId = status.turnId;
      baseRevision = status.baseRevision;
      reason = status.uncertainReason;
      statusActive = status.state === 'active';
    }
    if (!turnId || baseRevision === undefined) {
      this.statusKey = K.missingPair;
      return false;
    }

    const sent = attempt?.turnId === turnId ? attempt : null;
    const outcome = turnEvidence({
      messages: history.messages,
      revision: history.revision,
      turnId,
      baseRevision,
      reason: this.leaseInUse ? reason : this.localReason,
      userDbId: sent?.userDbId,
      refused: sent?.refused,
      // Only a turn this window saw unaccepted proves nothing stored by an unchanged revision.
      unchangedProvesNothing: !!sent && !sent.accepted,
    });
    if (!outcome) {
      this.statusKey = K.missingPair;
      this.changed();
      return false;
    }

    attempt?.handle?.interrupt();
    if (leaseId) {
      if (statusActive) this.applyStatus(await this.deps.lease.markUncertain(leaseId, 'reconciliation_required'));
      this.applyStatus(await this.deps.lease.recover(leaseId, history.revision));
    }
    const session = historyChatSession(history);
    if (outcome === 'user_only' && attempt && attempt.turnId === turnId && attempt.accepted && attempt.streamed && session) {
      this.retainedPartial = {
        chatSessionId: session.chatSessionId,
        turnId,
        userDbId: attempt.userDbId,
        message: {
          id: `local-assistant-${turnId}`,
          author: 'qel',
          time: clockTime(),
          timestamp: nowIso(),
          clientTurnId: turnId,
          origin: 'interactive',
          text: attempt.streamed,
          mood: 'neutral',
          reactions: [],
          status: 'incomplete',
        },
      };
    }
    this.clearAttempt();
    this.applyHistory(history, session);
    this.localUncertain = false;
    this.localReason = null;
    this.statusKey = null;
    this.clearTransient();
    this.changed();
    return true;
  }
}
