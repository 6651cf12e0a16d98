// The voice client: microphone to the live service, its replies to the speakers, every finished turn
// to the local service. Loaded only when a call starts; the live client library with it.
import { Pcm16Chunker, toBase64 } from './pcm';
import {
  PROPOSAL_FIELDS,
  VOICE_MODEL,
  VoiceError,
  serviceVoiceApi,
  type InboxCandidate,
  type ProposalError,
  type ProposalReceipt,
  type VoiceApi,
  type VoiceChatSession,
  type VoiceTurnUpload,
  type VoiceUsage,
} from './voiceApi';

export const SERVICE_HEARTBEAT_MS = 10_000;
export const CALL_LIMIT_MS = 25 * 60_000;
export const WARNING_BEFORE_MS = 2 * 60_000;
const MAX_LATENCY_SAMPLES = 256;
const INBOX_TOOL = 'prepare_companion_inbox_draft';

export type VoiceStatus = 'idle' | 'preparing' | 'listening' | 'thinking' | 'speaking' | 'reconnecting' | 'ending' | 'error';

export interface VoiceTelemetry {
  playbackUnderruns: number;
  playbackOverflows: number;
  bargeIns: number;
  reconnectAttempts: number;
  reconnectSuccesses: number;
  completedTurns: number;
  interruptedTurns: number;
  incompleteTurns: number;
  firstAudioLatency: { count: number; p50_ms: number | null; p95_ms: number | null };
  usage: VoiceUsage;
}

/** What the engine needs of the live service's connection. */
export interface LiveSession {
  sendRealtimeInput(input: { audio?: { data: string; mimeType: string }; audioStreamEnd?: boolean }): void;
  sendClientContent(content: { turns: unknown[]; turnComplete: boolean }): void;
  sendToolResponse(response: { functionResponses: Array<{ id?: string; name?: string; response: Record<string, unknown> }> }): void;
  close(): void;
}

export interface LiveCallbacks {
  onmessage: (message: LiveMessage) => void;
  onerror: (error: unknown) => void;
  onclose: (event: unknown) => void;
}

export type LiveConnect = (options: { apiKey: string; model: string; config: Record<string, unknown>; callbacks: LiveCallbacks }) => Promise<LiveSession>;

/** The part of the live service's messages this engine reads. */
export interface LiveMessage {
  usageMetadata?: {
    promptTokenCount?: number;
    responseTokenCount?: number;
    promptTokensDetails?: Array<{ modality?: string; tokenCount?: number }>;
    responseTokensDetails?: Array<{ modality?: string; tokenCount?: number }>;
  };
  sessionResumptionUpdate?: { newHandle?: string; resumable?: boolean };
  toolCall?: { functionCalls?: Array<{ id?: string; name?: string; args?: Record<string, unknown> }> };
  toolCallCancellation?: { ids?: string[] };
  goAway?: unknown;
  serverContent?: {
    interrupted?: boolean;
    turnComplete?: boolean;
    inputTranscription?: { text?: string };
    outputTranscription?: { text?: string };
    modelTurn?: { parts?: Array<{ inlineData?: { data?: string; mimeType?: string }; text?: string }> };
  };
}

/** The microphone and the speakers. */
export interface VoiceAudio {
  start(onFrame: (samples: Float32Array, sampleRate: number) => void): Promise<void>;
  enqueueOutput(base64: string): void;
  clearOutput(): void;
  stop(): void;
  readonly playbackUnderruns: number;
  readonly playbackOverflows: number;
}

export interface VoiceCallbacks {
  onStatus?: (status: VoiceStatus) => void;
  onTelemetry?: (telemetry: VoiceTelemetry) => void;
  onError?: (code: string) => void;
  onTimeWarning?: () => void;
  onProposalReceipts?: (receipts: ProposalReceipt[]) => void;
  onProposalErrors?: (errors: ProposalError[]) => void;
}

export interface VoiceEngineDeps {
  api?: VoiceApi;
  audio?: () => VoiceAudio;
  connect?: LiveConnect;
  now?: () => number;
}

export interface VoiceStartOptions {
  signal?: AbortSignal;
  chatSession: VoiceChatSession;
  baseRevision: number;
  voiceSessionId: string;
}

export interface PresenceVoiceEngine {
  start(options: VoiceStartOptions): Promise<{ voiceSessionId: string; chatSession: VoiceChatSession; model: string; voice: string; hardEndAt: string }>;
  stop(reason?: string): Promise<void>;
  setMuted(muted: boolean): void;
  getStatus(): VoiceStatus;
  getTelemetry(): VoiceTelemetry;
}

/** The default live connection: the Google Gen AI SDK, loaded on first use. */
export const connectWithGenAi: LiveConnect = async ({ apiKey, model, config, callbacks }) => {
  const { GoogleGenAI } = await import('@google/genai');
  const client = new GoogleGenAI({ apiKey, httpOptions: { apiVersion: 'v1beta' } });
  const session = await client.live.connect({
    model,
    config: config as never,
    callbacks: {
      onmessage: (message: unknown) => callbacks.onmessage(message as LiveMessage),
      onerror: (error: unknown) => callbacks.onerror(error),
      onclose: (event: unknown) => callbacks.onclose(event),
    },
  });
  return session as unknown as LiveSession;
};

/** A transcription piece joins the text: ignored when empty, equal or already at the end; replaces an extended text. */
export function mergeTranscript(current: string, piece: string | undefined): string {
  if (!piece || piece === current || current.endsWith(piece)) return current;
  if (current && piece.startsWith(current)) return piece;
  return current ? `${current} ${piece}` : piece;
}

function percentile(sorted: number[], p: number): number | null {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

function validCandidates(value: unknown): InboxCandidate[] | null {
  if (!Array.isArray(value) || value.length < 1 || value.length > 5) return null;
  const out: InboxCandidate[] = [];
  for (const [index, raw] of value.entries()) {
    const c = raw as InboxCandidate;
    const fields = PROPOSAL_FIELDS[c?.proposal_type];
    if (!fields || c.ordinal !== index + 1 || !c.payload || typeof c.payload !== 'object') return null;
    if (!fields.every((field) => typeof c.payload[field] === 'string' && (c.payload[field] as string).trim())) return null;
    out.push({ ordinal: c.ordinal, proposal_type: c.proposal_type, payload: c.payload });
  }
  return out;
}

interface Turn {
  index: number;
  user: string;
  reply: string;
  providerContent: boolean;
  firstUserAt: number | null;
  audioSeen: boolean;
  candidates: InboxCandidate[] | null;
  callId: string | null;
}

class Failure extends Error {
  constructor(
    readonly code: string,
    readonly reason: string,
  ) {
    super(code);
  }
}

export function createPresenceVoiceEngine({ callbacks = {}, deps = {} }: { callbacks?: VoiceCallbacks; deps?: VoiceEngineDeps }): PresenceVoiceEngine {
  const api = deps.api ?? serviceVoiceApi;
  const connect = deps.connect ?? connectWithGenAi;
  const now = deps.now ?? (() => Date.now());
  const makeAudio =
    deps.audio ??
    (() => {
      throw new VoiceError('microphone_unavailable');
    });

  let status: VoiceStatus = 'idle';
  let sessionId = '';
  let chatSession: VoiceChatSession | null = null;
  let model = VOICE_MODEL;
  let live: LiveSession | null = null;
  let generation = 0;
  let audio: VoiceAudio | null = null;
  let chunker: Pcm16Chunker | null = null;
  let muted = false;
  let handle: string | null = null;
  let historySent = false;
  let discardOutput = false;
  let timers: Array<ReturnType<typeof setTimeout>> = [];
  let intervals: Array<ReturnType<typeof setInterval>> = [];
  let turn: Turn;
  let queue: VoiceTurnUpload[] = [];
  let flushing: Promise<void> | null = null;
  let latencies: number[] = [];
  let finishing: Promise<void> | null = null;
  let serviceStarted = false;
  const telemetry: Omit<VoiceTelemetry, 'firstAudioLatency' | 'usage'> = {
    playbackUnderruns: 0,
    playbackOverflows: 0,
    bargeIns: 0,
    reconnectAttempts: 0,
    reconnectSuccesses: 0,
    completedTurns: 0,
    interruptedTurns: 0,
    incompleteTurns: 0,
  };
  let usage: VoiceUsage = { text_input_tokens: 0, audio_input_tokens: 0, text_output_tokens: 0, audio_output_tokens: 0 };

  const newTurn = (index: number): Turn => ({
    index,
    user: '',
    reply: '',
    providerContent: false,
    firstUserAt: null,
    audioSeen: false,
    candidates: null,
    callId: null,
  });
  turn = newTurn(1);

  const setStatus = (next: VoiceStatus) => {
    if (status === next) return;
    status = next;
    callbacks.onStatus?.(next);
  };
  const getTelemetry = (): VoiceTelemetry => {
    const sorted = [...latencies].sort((a, b) => a - b);
    return {
      ...telemetry,
      playbackUnderruns: audio?.playbackUnderruns ?? telemetry.playbackUnderruns,
      playbackOverflows: audio?.playbackOverflows ?? telemetry.playbackOverflows,
      firstAudioLatency: { count: sorted.length, p50_ms: percentile(sorted, 50), p95_ms: percentile(sorted, 95) },
      usage: { ...usage },
    };
  };
  const publish = () => callbacks.onTelemetry?.(getTelemetry());
  const clearTimers = () => {
    timers.forEach(clearTimeout);
    intervals.forEach(clearInterval);
    timers = [];
    intervals = [];
  };
  const closeLive = () => {
    generation += 1;
    const old = live;
    live = null;
    try {
      old?.close();
    } catch {
      // Already closed.
    }
  };

  async function flush(): Promise<void> {
    if (flushing) return flushing;
    flushing = (async () => {
      while (queue.length) {
        try {
          const answer = await api.turn(sessionId, queue[0]!);
          queue.shift();
          if (answer.receipts.length) callbacks.onProposalReceipts?.(answer.receipts);
          if (answer.errors.length) callbacks.onProposalErrors?.(answer.errors);
        } catch (error) {
          if (error instanceof VoiceError && error.code === 'chat_session_conflict') {
            queue = [];
            throw new Failure('chat_session_conflict', 'backend_error');
          }
          return; // kept for the next heartbeat or the end
        }
      }
    })().finally(() => {
      flushing = null;
    });
    return flushing;
  }

  /** Closes the current turn; a Failure when the provider spoke without a user transcript. */
  function finalize(state: 'completed' | 'interrupted' | 'incomplete'): Failure | null {
    const t = turn;
    turn = newTurn(t.index + (t.user || t.providerContent ? 1 : 0));
    if (!t.user.trim()) return t.providerContent ? new Failure('transcript_user_missing', 'provider_error') : null;
    const upload: VoiceTurnUpload = { turn_index: t.index, user_transcript: t.user.trim(), voice_turn_status: state };
    if (t.reply.trim()) upload.qel_transcript = t.reply.trim();
    if (state === 'completed' && t.candidates) upload.postfach_candidates = t.candidates;
    queue.push(upload);
    if (state === 'completed') telemetry.completedTurns += 1;
    else if (state === 'interrupted') telemetry.interruptedTurns += 1;
    else telemetry.incompleteTurns += 1;
    publish();
    if (state === 'incomplete' && t.providerContent) return new Failure('transcript_incomplete', 'provider_error');
    return null;
  }

  function fail(failure: Failure) {
    void finish(failure.reason, failure.code);
  }

  function afterFinalize(failure: Failure | null) {
    if (failure) return fail(failure);
    flush().catch((error: unknown) => fail(error instanceof Failure ? error : new Failure('backend_error', 'backend_error')));
  }

  function raiseUsage(meta: NonNullable<LiveMessage['usageMetadata']>) {
    const sum = (details: Array<{ modality?: string; tokenCount?: number }> | undefined, modality: string) =>
      (details ?? []).filter((d) => (d.modality ?? '').toUpperCase() === modality).reduce((n, d) => n + (d.tokenCount ?? 0), 0);
    const audioIn = sum(meta.promptTokensDetails, 'AUDIO');
    const audioOut = sum(meta.responseTokensDetails, 'AUDIO');
    const textIn = sum(meta.promptTokensDetails, 'TEXT') || Math.max(0, (meta.promptTokenCount ?? 0) - audioIn);
    const textOut = sum(meta.responseTokensDetails, 'TEXT') || Math.max(0, (meta.responseTokenCount ?? 0) - audioOut);
    usage = {
      text_input_tokens: Math.max(usage.text_input_tokens, textIn),
      audio_input_tokens: Math.max(usage.audio_input_tokens, audioIn),
      text_output_tokens: Math.max(usage.text_output_tokens, textOut),
      audio_output_tokens: Math.max(usage.audio_output_tokens, audioOut),
    };
    publish();
  }

  function onToolCall(calls: NonNullable<NonNullable<LiveMessage['toolCall']>['functionCalls']>) {
    let accepted: string | undefined;
    if (calls.length === 1 && chatSession?.memoryPolicy === 'standard' && !turn.candidates && calls[0]!.name === INBOX_TOOL) {
      const args = calls[0]!.args ?? {};
      const candidates =
        'postfach_candidates' in args
          ? validCandidates(args.postfach_candidates)
          : validCandidates([{ ordinal: 1, proposal_type: args.proposal_type, payload: args.payload }]);
      if (candidates) {
        turn.candidates = candidates;
        turn.callId = calls[0]!.id ?? null;
        accepted = calls[0]!.id ?? INBOX_TOOL;
      }
    }
    const responses = calls
      .filter((call) => call.name)
      .map((call) => ({
        id: call.id,
        name: call.name,
        response: { status: accepted !== undefined && (call.id ?? INBOX_TOOL) === accepted ? 'candidate_received' : 'candidate_ignored' },
      }));
    if (responses.length) live?.sendToolResponse({ functionResponses: responses });
  }

  function onServerContent(content: NonNullable<LiveMessage['serverContent']>) {
    if (content.interrupted) {
      audio?.clearOutput();
      telemetry.bargeIns += 1;
      discardOutput = true;
      setStatus('listening');
      return afterFinalize(finalize('interrupted'));
    }
    const before = turn.user;
    turn.user = mergeTranscript(turn.user, content.inputTranscription?.text);
    if (turn.user && !before && turn.firstUserAt === null) turn.firstUserAt = now();
    if (!discardOutput) {
      turn.reply = mergeTranscript(turn.reply, content.outputTranscription?.text);
      for (const part of content.modelTurn?.parts ?? []) {
        if (part.inlineData?.data) {
          turn.providerContent = true;
          if (!turn.audioSeen) {
            turn.audioSeen = true;
            if (turn.firstUserAt !== null && latencies.length < MAX_LATENCY_SAMPLES) latencies.push(now() - turn.firstUserAt);
          }
          audio?.enqueueOutput(part.inlineData.data);
          setStatus('speaking');
        }
      }
      if (content.outputTranscription?.text) turn.providerContent = true;
    }
    if (turn.user && !turn.reply && status !== 'speaking') setStatus('thinking');
    if (content.turnComplete) {
      const wasDiscarding = discardOutput;
      discardOutput = false;
      setStatus('listening');
      // The interrupted turn was already closed; the completion only ends its discarded output.
      if (wasDiscarding && !turn.user && !turn.reply) return;
      afterFinalize(finalize(turn.reply.trim() ? 'completed' : 'incomplete'));
    }
  }

  function onMessage(gen: number, message: LiveMessage) {
    if (gen !== generation || finishing) return;
    if (message.usageMetadata) raiseUsage(message.usageMetadata);
    if (message.sessionResumptionUpdate) {
      const update = message.sessionResumptionUpdate;
      handle = update.resumable && update.newHandle ? update.newHandle : null;
    }
    if (message.toolCallCancellation?.ids && turn.callId && message.toolCallCancellation.ids.includes(turn.callId)) {
      turn.candidates = null;
      turn.callId = null;
    }
    if (message.toolCall?.functionCalls) onToolCall(message.toolCall.functionCalls);
    if (message.goAway) return void reconnect();
    if (message.serverContent) onServerContent(message.serverContent);
  }

  async function open(config: Record<string, unknown>): Promise<void> {
    const gen = ++generation;
    const session = await connect({
      apiKey: tokenForConnect,
      model,
      config,
      callbacks: {
        onmessage: (message) => onMessage(gen, message),
        onerror: () => gen === generation && status !== 'reconnecting' && !finishing && fail(new Failure('connection_lost', 'provider_error')),
        onclose: () => gen === generation && status !== 'reconnecting' && !finishing && fail(new Failure('connection_lost', 'provider_error')),
      },
    });
    if (gen !== generation) {
      session.close();
      throw new Failure('connection_lost', 'provider_error');
    }
    live = session;
    if (!historySent) {
      historySent = true;
      session.sendClientContent({ turns: initialHistory, turnComplete: false });
    }
  }

  async function reconnect() {
    if (!handle) return fail(new Failure('connection_lost', 'provider_error'));
    setStatus('reconnecting');
    telemetry.reconnectAttempts += 1;
    publish();
    closeLive();
    try {
      await open({ sessionResumption: { handle } });
    } catch {
      if (!finishing) fail(new Failure('connection_lost', 'provider_error'));
      return;
    }
    if (finishing) return;
    telemetry.reconnectSuccesses += 1;
    publish();
    setStatus('listening');
  }

  function onFrame(samples: Float32Array, rate: number) {
    if (muted || finishing || status === 'reconnecting' || status === 'ending' || !live) return;
    if (!chunker || chunker.inputRate !== rate) chunker = new Pcm16Chunker(rate);
    for (const frame of chunker.push(samples)) live.sendRealtimeInput({ audio: { data: toBase64(frame), mimeType: 'audio/pcm;rate=16000' } });
  }

  let tokenForConnect = '';
  let initialHistory: unknown[] = [];

  async function finish(reason: string, failureCode?: string): Promise<void> {
    if (finishing) return finishing;
    finishing = (async () => {
      let code = failureCode;
      let why = reason;
      setStatus('ending');
      clearTimers();
      try {
        live?.sendRealtimeInput({ audioStreamEnd: true });
      } catch {
        // The connection may already be gone.
      }
      const last = finalize('incomplete');
      if (last) {
        code ??= last.code;
        why = 'provider_error';
      }
      try {
        await flush();
      } catch (error) {
        code ??= error instanceof Failure ? error.code : 'backend_error';
      }
      closeLive();
      audio?.stop();
      let endFailed = false;
      if (serviceStarted) {
        try {
          await api.end(sessionId, why, usage);
        } catch {
          endFailed = true;
        }
      }
      publish();
      if (code || endFailed || queue.length) {
        setStatus('error');
        callbacks.onError?.(code ?? (queue.length ? 'transcript_unconfirmed' : 'end_failed'));
      } else setStatus('idle');
    })();
    return finishing;
  }

  return {
    async start({ signal, chatSession: asked, baseRevision, voiceSessionId }) {
      if (status !== 'idle' && status !== 'error') throw new VoiceError('presence_turn_busy');
      if (!Number.isSafeInteger(baseRevision) || baseRevision < 0) throw new VoiceError('history_revision_invalid');
      if (!asked?.chatSessionId || (asked.memoryPolicy !== 'standard' && asked.memoryPolicy !== 'no_learning')) throw new VoiceError('chat_session_conflict');
      signal?.throwIfAborted();
      // A fresh run.
      sessionId = voiceSessionId;
      chatSession = asked;
      live = null;
      audio = null;
      chunker = null;
      muted = false;
      handle = null;
      historySent = false;
      discardOutput = false;
      queue = [];
      latencies = [];
      finishing = null;
      serviceStarted = false;
      turn = newTurn(1);
      Object.assign(telemetry, { bargeIns: 0, reconnectAttempts: 0, reconnectSuccesses: 0, completedTurns: 0, interruptedTurns: 0, incompleteTurns: 0 });
      usage = { text_input_tokens: 0, audio_input_tokens: 0, text_output_tokens: 0, audio_output_tokens: 0 };
      setStatus('preparing');
      let stage = 'provider_connect_failed';
      try {
        const backend = await api.start({ voiceSessionId, baseRevision, chatSession: asked });
        serviceStarted = true;
        if (backend.chatSession.chatSessionId !== asked.chatSessionId || backend.chatSession.memoryPolicy !== asked.memoryPolicy)
          throw new VoiceError('chat_session_conflict');
        signal?.throwIfAborted();
        model = backend.model;
        tokenForConnect = backend.ephemeralToken;
        initialHistory = backend.initialHistory;
        // A session already over opens neither the microphone nor the live connection.
        const hardEnd = Date.parse(backend.hardEndAt);
        if (hardEnd <= now()) {
          stage = 'time_limit';
          throw new VoiceError('session_expired');
        }
        stage = 'microphone_denied';
        audio = makeAudio();
        await audio.start(onFrame);
        signal?.throwIfAborted();
        stage = 'provider_connect_failed';
        await open({});
        signal?.throwIfAborted();
        stage = 'time_limit';
        const endAt = Math.min(hardEnd, now() + CALL_LIMIT_MS);
        timers.push(setTimeout(() => void finish('time_limit'), endAt - now()));
        timers.push(setTimeout(() => callbacks.onTimeWarning?.(), Math.max(0, endAt - now() - WARNING_BEFORE_MS)));
        intervals.push(
          setInterval(() => {
            void (async () => {
              try {
                await flush();
                await api.heartbeat(sessionId, usage);
              } catch (error) {
                fail(error instanceof Failure ? error : new Failure('session_unconfirmed', 'backend_error'));
              }
            })();
          }, SERVICE_HEARTBEAT_MS),
        );
        setStatus('listening');
        return { voiceSessionId, chatSession: asked, model: backend.model, voice: backend.voice, hardEndAt: backend.hardEndAt };
      } catch (error) {
        clearTimers();
        closeLive();
        audio?.stop();
        if (serviceStarted) await api.end(sessionId, stage, usage).catch(() => {});
        finishing = Promise.resolve();
        setStatus('error');
        const code = error instanceof VoiceError ? error.code : error instanceof DOMException && error.name === 'NotAllowedError' ? 'microphone_denied' : stage;
        callbacks.onError?.(code);
        throw error instanceof VoiceError ? error : new VoiceError(code);
      }
    },
    stop(reason = 'user_ended') {
      if (status === 'idle' && !finishing) return Promise.resolve();
      return finish(reason);
    },
    setMuted(next) {
      if (next && !muted) live?.sendRealtimeInput({ audioStreamEnd: true });
      muted = next;
    },
    getStatus: () => status,
    getTelemetry,
  };
}
