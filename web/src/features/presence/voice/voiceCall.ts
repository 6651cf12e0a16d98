// One voice call as the chat view runs it: history check, native lease for the whole call, the engine,
// and an end that always leaves the lease completed or recovered.
import type { LeaseApi } from '../../../lib/chat/lease';
import type { PresenceHistory } from '../../../lib/chat/history';
import type { PresenceVoiceEngine, VoiceCallbacks, VoiceTelemetry } from './engine';
import { METRICS_KEY } from '../../../lib/media/voiceMetrics';
import { makeVoiceSessionId, type VoiceChatSession } from './voiceApi';

export const NATIVE_HEARTBEAT_MS = 10_000;

export interface VoiceCallDeps {
  lease: LeaseApi;
  chatSession: () => VoiceChatSession | null;
  /** Reads the history without showing it; its revision, or null. */
  peekRevision: () => Promise<number | null>;
  loadStrict: () => Promise<PresenceHistory>;
  /** Reads the history into the chat; its revision, or null. */
  applyHistory: () => Promise<number | null>;
  loadEngine: (callbacks: VoiceCallbacks) => Promise<PresenceVoiceEngine>;
  makeId?: () => string | null;
  storage?: Pick<Storage, 'getItem' | 'setItem'> | null;
  onError: (code: string) => void;
  onStatus: VoiceCallbacks['onStatus'];
  callbacks?: Omit<VoiceCallbacks, 'onStatus' | 'onError'>;
}

export function estimatedCostUsd(usage: VoiceTelemetry['usage']): number {
  return (usage.text_input_tokens * 0.75 + usage.audio_input_tokens * 3 + usage.text_output_tokens * 4.5 + usage.audio_output_tokens * 12) / 1_000_000;
}

export class VoiceCall {
  private engine: PresenceVoiceEngine | null = null;
  private leaseId: string | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private ending: Promise<void> | null = null;
  private serviceStarted = false;
  private startedAt = new Date().toISOString();
  private voiceSessionId = '';
  private info: { model?: string; voice?: string } = {};
  private failedByEngine = false;

  constructor(private readonly deps: VoiceCallDeps) {}

  async start(signal?: AbortSignal): Promise<{ model: string; voice: string } | null> {
    const { deps } = this;
    deps.onStatus?.('preparing');
    try {
      const revision = await deps.peekRevision();
      if (revision === null) return this.failStart('history');
      const strict = await deps.loadStrict();
      const session = deps.chatSession();
      if (!session || strict.chatSessionId !== session.chatSessionId || strict.revision !== revision) return this.failStart('chat_session_conflict');
      const id = (deps.makeId ?? makeVoiceSessionId)();
      if (!id) return this.failStart('insecure_device');
      this.voiceSessionId = id;
      const lease = await deps.lease.acquire(id, revision);
      if (lease.state !== 'active' || lease.owner !== 'main' || !lease.leaseId || lease.turnId !== id || lease.baseRevision !== revision) {
        return this.failStart('lease');
      }
      this.leaseId = lease.leaseId;
      this.heartbeat = setInterval(() => {
        deps.lease
          .heartbeat(this.leaseId!)
          .then((status) => {
            if (status.state !== 'active') throw new Error('lost');
          })
          .catch(() => {
            deps.onError('native');
            void this.end('backend_error', true);
          });
      }, NATIVE_HEARTBEAT_MS);
      this.engine = await deps.loadEngine({
        ...deps.callbacks,
        onStatus: (status) => {
          deps.onStatus?.(status);
          // An engine that went back to idle by itself reached its time limit.
          if (status === 'idle' && !this.ending) void this.end('time_limit');
        },
        onError: (code) => {
          this.failedByEngine = true;
          deps.onError(code);
          if (!this.ending) void this.end('provider_error', true);
        },
      });
      signal?.throwIfAborted();
      const started = await this.engine.start({ signal, chatSession: session, baseRevision: revision, voiceSessionId: id });
      this.serviceStarted = true;
      this.info = { model: started.model, voice: started.voice };
      return { model: started.model, voice: started.voice };
    } catch (error) {
      if (!this.failedByEngine) deps.onError(error instanceof Error && 'code' in error ? String((error as { code: string }).code) : 'start');
      await this.end('provider_connect_failed', true);
      return null;
    }
  }

  private async failStart(code: string): Promise<null> {
    this.deps.onError(code);
    await this.end('provider_connect_failed', true);
    return null;
  }

  setMuted(muted: boolean) {
    this.engine?.setMuted(muted);
  }

  /** Ends the call once: engine, metrics, history, then the lease completed or recovered. */
  end(reason = 'user_ended', failed = false): Promise<void> {
    this.ending ??= this.finish(reason, failed);
    return this.ending;
  }

  private async finish(reason: string, failedIn: boolean): Promise<void> {
    const { deps } = this;
    let failed = failedIn;
    if (this.heartbeat) clearInterval(this.heartbeat);
    deps.onStatus?.('ending');
    if (this.engine) {
      try {
        await this.engine.stop(reason);
        if (this.engine.getStatus() === 'error') failed = true;
      } catch {
        failed = true;
      }
      if (this.serviceStarted) this.recordMetrics(reason);
    }
    let revision: number | null;
    try {
      revision = await deps.applyHistory();
    } catch {
      revision = null;
    }
    if (revision === null) failed = true;
    if (!this.leaseId) {
      deps.onStatus?.(failed ? 'error' : 'idle');
      return;
    }
    if (!failed) {
      try {
        const status = await deps.lease.complete(this.leaseId, revision!);
        if (status.state === 'completed' || status.state === 'idle') {
          deps.onStatus?.('idle');
          return;
        }
      } catch {
        // Handled as failed below.
      }
    }
    await deps.lease.markUncertain(this.leaseId, revision === null ? 'reconciliation_required' : 'transport_error').catch(() => {});
    if (revision !== null) await deps.lease.recover(this.leaseId, revision).catch(() => {});
    deps.onStatus?.('error');
  }

  private recordMetrics(reason: string) {
    const storage = this.deps.storage === undefined ? globalThis.localStorage : this.deps.storage;
    if (!storage || !this.engine) return;
    const telemetry = this.engine.getTelemetry();
    const record = {
      schemaVersion: 1,
      voiceSessionId: this.voiceSessionId,
      startedAt: this.startedAt,
      endedAt: new Date().toISOString(),
      endReason: reason,
      ...(this.info.model ? { model: this.info.model.slice(0, 128) } : {}),
      ...(this.info.voice ? { voice: this.info.voice.slice(0, 128) } : {}),
      telemetry,
      estimatedCostUsd: estimatedCostUsd(telemetry.usage),
    };
    try {
      const before = JSON.parse(storage.getItem(METRICS_KEY) ?? '[]') as Array<{ voiceSessionId?: string }>;
      const rest = Array.isArray(before) ? before.filter((r) => r?.voiceSessionId !== this.voiceSessionId) : [];
      storage.setItem(METRICS_KEY, JSON.stringify([record, ...rest].slice(0, 5)));
    } catch {
      // Metrics are a convenience; a full or broken storage loses them.
    }
  }
}
