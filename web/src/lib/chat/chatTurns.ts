// Sending: one turn from the upload of its images to the stored pair, under the native lease when the
// desktop companion runs. Whatever ends unclear stays uncertain until the history proves what happened.
import type { OwnUncertainReason } from '../native/presenceTurn';
import { apiBaseUrl, apiFetch } from '../service';
import { parseProviderFailure, providerFailureKey } from '../errors/errorCodes';
import { historyChatSession, type ChatMessage, type ChatSession, type PresenceHistory } from './history';
import { buildSocketHistory, type ChatAttachment, type ChatTurnCallbacks } from './socket';
import { hasCompletePair, isAbort, isPositiveSafeInteger, leaseGranted, releaseRefusedTurn, sameSession } from './turn';
import {
  ChatCore,
  CHAT_STATUS_KEYS as K,
  INBOX_CHANGED_EVENT,
  PresenceTurn,
  STREAMING_ID,
  STT_KEYS,
  clockTime,
  isObject,
  nowIso,
  type SendOptions,
} from './chatCore';

export class ChatTurns extends ChatCore {
  // ---- sending ----

  async send(text: string, images: Blob[] = [], groundingRequest?: unknown, documents: SendOptions['documents'] = [], draftSource = 'main'): Promise<boolean> {
    if (!this.gate()) return false;
    return this.runSend(text, { images, groundingRequest, documents, draftSource, inputModality: 'text' });
  }

  protected async runSend(text: string, options: SendOptions): Promise<boolean> {
    const recordedSession = this.chatSession;
    const number = ++this.attemptCounter;
    this.sendPending = true;
    this.changed();
    try {
      return await this.sendTurn(number, recordedSession, text, options);
    } finally {
      this.sendPending = false;
      this.changed();
    }
  }

  protected async sendTurn(number: number, recordedSession: ChatSession | null, text: string, options: SendOptions): Promise<boolean> {
    const attachments: ChatAttachment[] = (options.documents ?? []).map((d) => ({ type: 'document', name: d.name, text: d.text, truncated: d.truncated }));
    for (const image of options.images ?? []) {
      try {
        const mediaId = await this.uploadImage(image);
        attachments.push({ type: 'image', media_id: mediaId });
      } catch {
        this.statusKey = K.imageUploadError;
        return false;
      }
    }

    const history = await this.fetchHistory(true, false);
    if (!history) {
      if (!this.statusKey) this.statusKey = K.notReady;
      return false;
    }
    const session = historyChatSession(history);
    if (!session || !sameSession(session, recordedSession)) {
      this.statusKey = K.conflict;
      return false;
    }

    const turnId = this.deps.randomUUID();
    if (!turnId) {
      this.statusKey = K.startError;
      return false;
    }

    let leaseId: string | undefined;
    if (this.leaseInUse) {
      try {
        const status = await this.deps.lease.acquire(turnId, history.revision);
        if (!leaseGranted(status, 'main', turnId)) throw new Error('lease refused');
        leaseId = status.leaseId;
        this.applyStatus(status);
      } catch {
        await this.refreshStatus();
        this.statusKey = K.otherTurnActive;
        return false;
      }
    }

    if (this.disposed || this.attemptCounter !== number || !sameSession(this.chatSession, session)) {
      if (leaseId) await this.deps.lease.markUncertain(leaseId, 'transport_error').catch(() => {});
      return false;
    }

    if (options.voice) this.voiceNotes.set(turnId, options.voice);
    const attempt = new PresenceTurn({
      number,
      turnId,
      baseRevision: history.revision,
      chatSession: session,
      text,
      leaseId,
      inputModality: options.inputModality ?? 'text',
      draftSource: options.draftSource ?? 'main',
    });
    const userMessage: ChatMessage = {
      id: attempt.localUserId,
      author: 'user',
      time: clockTime(),
      timestamp: nowIso(),
      clientTurnId: turnId,
      origin: 'interactive',
      text,
      mood: 'neutral',
      reactions: [],
      attachmentCount: (options.images?.length ?? 0) || undefined,
      documents: options.documents?.length ? options.documents.map((d) => ({ name: d.name, truncated: d.truncated })) : undefined,
      inputModality: options.inputModality,
      transcriptTruncated: options.transcriptTruncated,
      voice: options.voice,
    };
    this.applyHistory(history, session);
    // The context sent along is what the screen shows before the new message.
    const shownBefore = this.composeMessages();
    this.localMessages = [userMessage];
    this.statusKey = null;
    this.clearTransient();
    this.isThinking = true;

    this.attempt = attempt;
    this.changed();

    try {
      const handle = this.deps.startTurn(
        {
          message: text,
          history: buildSocketHistory(shownBefore.filter((m) => m.id !== STREAMING_ID)),
          clientTurnId: turnId,
          chatSession: { chatSessionId: session.chatSessionId, memoryPolicy: session.memoryPolicy },
          token: this.deps.sessionToken(),
          attachments,
          groundingRequest: options.groundingRequest,
          appearanceVariant: this.deps.appearanceVariant(),
          inputModality: options.inputModality,
          transcriptTruncated: options.transcriptTruncated,
        },
        this.callbacksFor(attempt),
      );
      attempt.handle = handle;
      if (!handle.started) {
        this.busyPath(attempt, K.alreadyActive);
      } else if (!attempt.ended) {
        this.startHeartbeats(attempt);
      }
    } catch {
      this.uncertainPath(attempt, 'transport_error', K.startError, { removeUser: true });
    }
    return attempt.result;
  }

  protected callbacksFor(attempt: PresenceTurn): ChatTurnCallbacks {
    const live =
      <A extends unknown[]>(fn: (...args: A) => void) =>
      (...args: A) => {
        if (this.isLive(attempt)) fn(...args);
      };
    return {
      onConnectionChange: (connected) => {
        if (this.attempt !== attempt) return;
        this.connected = connected;
        this.changed();
      },
      onAccepted: live(({ userDbId }) => {
        attempt.accepted = true;
        attempt.userDbId = userDbId;
        attempt.settle(true);
      }),
      onRejectedBeforeAcceptance: live((code) => {
        const key = code === 'chat_session_conflict' || code === 'chat_memory_policy_unsupported' ? K.conflict : K.rejectedBeforeAcceptance;
        void this.rejectedPath(attempt, key);
      }),
      onBusy: live(() => this.busyPath(attempt, K.otherTurnActive)),
      onConfig: live((config) => {
        this.ttsConfig = config;
        this.changed();
      }),
      onToken: live((piece) => {
        attempt.streamed += piece;
        this.isThinking = false;
        this.isTyping = true;
        this.modelFallback = false;
        this.streamingText = attempt.streamed;
        this.changed();
      }),
      onThinkingAudio: live(() => attempt.handle?.signalPhraseComplete()),
      onModelFallback: live(() => {
        this.modelFallback = true;
        this.changed();
      }),
      onSearchStatus: live((status) => {
        this.searchStatus = status;
        this.changed();
      }),
      onInterrupted: live((partial) => {
        if (partial) attempt.streamed = partial;
        this.uncertainPath(attempt, 'client_interrupted', K.interruptedNoRetry, { interrupted: true });
      }),
      onFavoritesUpdate: (text) => {
        if (this.attempt !== attempt || this.disposed) return;
        this.favoritesReply = {
          turnId: attempt.turnId,
          text,
          boundary: this.sessionBoundaryId,
          message: {
            id: `local-favorites-${attempt.turnId}`,
            author: 'qel',
            time: clockTime(),
            timestamp: nowIso(),
            origin: 'interactive',
            text,
            mood: 'neutral',
            reactions: [],
            contextTag: 'FAVORITES',
            tag: 'FAVORITES',
            tagColor: 'pink',
          },
        };
        this.changed();
      },
      onError: live((code, failure) => {
        const sessionCode = code === 'chat_session_conflict' || code === 'chat_memory_policy_unsupported';
        const parsed = sessionCode ? null : (failure ?? parseProviderFailure({ code }));
        this.providerFailure = parsed;
        if (parsed && attempt.accepted && attempt.inputModality === 'text' && sameSession(this.chatSession, attempt.chatSession)) {
          this.draftRestore = { turnId: attempt.turnId, text: attempt.text, sessionBoundaryId: this.sessionBoundaryId ?? 0, source: attempt.draftSource };
        }
        const key = sessionCode ? K.conflict : parsed ? providerFailureKey(parsed) : K.transportError;
        this.uncertainPath(attempt, 'transport_error', key, { removeUser: true });
      }),
      onDone: live((fullText, metadata) => void this.donePath(attempt, fullText, metadata)),
    };
  }

  protected startHeartbeats(attempt: PresenceTurn): void {
    attempt.keepLeaseAlive(this.deps.lease, {
      live: () => this.isLive(attempt),
      onStatus: (status) => {
        if (this.isLive(attempt)) this.applyStatus(status);
      },
      onFailure: () => {
        if (!this.isLive(attempt)) return;
        attempt.handle?.interrupt();
        this.uncertainPath(attempt, 'transport_error', K.heartbeatTimeout, {});
      },
    });
  }

  protected uncertainPath(attempt: PresenceTurn, reason: OwnUncertainReason, key: string, options: { removeUser?: boolean; interrupted?: boolean }): void {
    attempt.end();
    this.clearTransient();
    if (options.removeUser && !attempt.accepted) this.removeLocalUser(attempt);
    else this.keepStreamedReply(attempt, !!options.interrupted);
    this.statusKey = key;
    this.localUncertain = true;
    this.localReason = reason;
    this.changed();
    if (!this.leaseInUse || !attempt.leaseId) return;
    const leaseId = attempt.leaseId;
    this.deps.lease.markUncertain(leaseId, reason).then(
      (status) => this.applyStatus(status),
      async () => {
        const status = await this.refreshStatus();
        if (!status) return;
        if (status.state === 'completed' && status.turnId === attempt.turnId) {
          // Another path already finished this turn.
          if (this.attempt === attempt) this.clearAttempt();
          this.localUncertain = false;
          this.statusKey = null;
          this.changed();
        }
      },
    );
  }

  protected busyPath(attempt: PresenceTurn, key: string): void {
    if (attempt.ended) return;
    attempt.refused = true;
    attempt.end();
    this.clearTransient();
    this.removeLocalUser(attempt);
    this.statusKey = key;
    if (this.leaseInUse && attempt.leaseId) {
      this.localUncertain = true;
      this.deps.lease.markUncertain(attempt.leaseId, 'reconciliation_required').then(
        (status) => this.applyStatus(status),
        () => void this.refreshStatus(),
      );
    } else {
      this.clearAttempt();
    }
    this.changed();
  }

  protected async rejectedPath(attempt: PresenceTurn, key: string): Promise<void> {
    if (attempt.accepted || attempt.ended) return;
    attempt.refused = true;
    attempt.end();
    this.clearTransient();
    this.removeLocalUser(attempt);
    this.statusKey = key;
    this.changed();
    if (this.leaseInUse && attempt.leaseId) {
      try {
        this.applyStatus(await releaseRefusedTurn(this.deps.lease, attempt.leaseId, attempt.baseRevision));
        this.localUncertain = false;
      } catch {
        const status = await this.refreshStatus();
        this.localUncertain = !status || status.state === 'active' || status.state === 'uncertain';
      }
    }
    if (this.attempt === attempt) this.clearAttempt();
    this.changed();
  }

  protected async donePath(attempt: PresenceTurn, fullText: string, metadata: Record<string, unknown>): Promise<void> {
    attempt.ended = true;
    attempt.stopHeartbeats();
    this.clearTransient();
    attempt.streamed = fullText;
    this.keepStreamedReply(attempt, false);
    const receipts = Array.isArray(metadata.postfach_proposals)
      ? metadata.postfach_proposals
      : metadata.postfach_proposal !== undefined && metadata.postfach_proposal !== null
        ? [metadata.postfach_proposal]
        : null;
    if (receipts) {
      this.inboxReceipts = { ...this.inboxReceipts, [attempt.turnId]: receipts };
      window.dispatchEvent(new Event(INBOX_CHANGED_EVENT));
    }
    if (Array.isArray(metadata.postfach_proposal_errors)) {
      this.inboxErrors = { ...this.inboxErrors, [attempt.turnId]: metadata.postfach_proposal_errors };
    }
    this.deps.notifyReply?.(this.deps.personaName(), fullText);
    this.changed();

    if (!attempt.accepted) {
      attempt.ended = false;
      this.uncertainPath(attempt, 'reconciliation_required', K.persistenceMissing, {});
      return;
    }

    this.reconciling = true;
    let history: PresenceHistory | null;
    try {
      history = await this.fetchHistory(false, false);
    } finally {
      this.reconciling = false;
    }
    if (this.disposed || this.attempt !== attempt) return;
    if (!history || !this.pairStored(attempt, metadata, history)) {
      attempt.settle(false);
      this.uncertainPath(attempt, 'reconciliation_required', K.reconciliationError, {});
      return;
    }
    this.applyHistory(history, historyChatSession(history));
    if (attempt.leaseId) {
      try {
        this.applyStatus(await this.deps.lease.complete(attempt.leaseId, history.revision));
      } catch {
        // The status read below shows what the other side decided.
        await this.refreshStatus();
        if (this.nativeStatus.state !== 'completed' || this.nativeStatus.turnId !== attempt.turnId) {
          this.uncertainPath(attempt, 'reconciliation_required', K.reconciliationError, {});
          return;
        }
      }
    }
    if (this.attempt === attempt) this.clearAttempt();
    this.localUncertain = false;
    this.localReason = null;
    this.statusKey = null;
    this.changed();
  }

  /** The stored pair of a finished turn: exactly one user message and one reply carrying its turn id. */
  protected pairStored(attempt: PresenceTurn, metadata: Record<string, unknown>, history: PresenceHistory): boolean {
    if (metadata.client_turn_id !== attempt.turnId || !isPositiveSafeInteger(metadata.db_id)) return false;
    return hasCompletePair(history.messages, attempt.turnId, attempt.userDbId, metadata.db_id, true);
  }

  interrupt(): void {
    const attempt = this.attempt;
    if (!attempt || attempt.ended) return;
    attempt.handle?.interrupt();
    this.uncertainPath(attempt, 'client_interrupted', K.interruptedNoRetry, { interrupted: true });
  }

  // ---- voice notes ----

  async sendVoice(audio: Blob, duration: number, options: { fileName?: string; signal?: AbortSignal } = {}): Promise<boolean> {
    if (!this.gate()) return false;
    let answer: Record<string, unknown>;
    try {
      answer = await this.transcribe(audio, options.fileName ?? 'recording.webm', options.signal);
    } catch (error) {
      if (isAbort(error) || options.signal?.aborted) return false;
      const code = isObject(error) && typeof error.code === 'string' ? error.code : '';
      this.statusKey = STT_KEYS[code] ?? K.voiceTranscriptionError;
      this.changed();
      return false;
    }
    const transcript = typeof answer.transcript === 'string' ? answer.transcript.trim() : '';
    if (!transcript) {
      this.statusKey = K.voiceEmpty;
      this.changed();
      return false;
    }
    const truncated = answer.truncated === true;
    if (truncated) this.deps.toastInfo?.(this.deps.translate('shell.presence.composer.audioTruncated', { limit: answer.limit }));
    const audioUrl = this.deps.createObjectUrl(audio);
    this.audioUrls.add(audioUrl);
    if (!this.gate()) return false;
    return this.runSend(transcript, {
      inputModality: 'voice',
      transcriptTruncated: truncated,
      voice: { duration, transcript, audioUrl },
    });
  }

  protected async transcribe(audio: Blob, fileName: string, signal?: AbortSignal): Promise<Record<string, unknown>> {
    const form = new FormData();
    form.append('file', audio, fileName);
    form.append('limit_to_presence', 'true');
    const response = await apiFetch(`${apiBaseUrl()}/stt/transcribe`, { method: 'POST', body: form, signal });
    let body: unknown = null;
    try {
      body = await response.json();
    } catch (error) {
      if (isAbort(error)) throw error;
    }
    const record = isObject(body) ? body : {};
    const detail = isObject(record.detail) ? record.detail : {};
    const code = typeof detail.code === 'string' ? detail.code : typeof record.error === 'string' ? record.error : '';
    if (!response.ok || code) throw { code };
    return record;
  }

  protected async uploadImage(image: Blob): Promise<string> {
    const prepared = await this.deps.prepareImage(image);
    const form = new FormData();
    form.append('file', prepared, 'image.jpg');
    const response = await apiFetch(`${apiBaseUrl()}/api/chat/upload`, { method: 'POST', body: form });
    if (!response.ok) throw new Error(`upload failed: ${response.status}`);
    const body = (await response.json()) as unknown;
    if (!isObject(body) || typeof body.media_id !== 'string' || !body.media_id) throw new Error('upload answer without media_id');
    return body.media_id;
  }
}
