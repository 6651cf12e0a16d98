// The local service's side of a voice call: start, heartbeat, one call per finished turn, end.
import { apiFetch, apiBaseUrl } from '../../../lib/service/client';

export const VOICE_MODEL = 'gemini-3.1-flash-live-preview';
const TOKEN_PREFIX = 'auth_tokens/';
const PROPOSAL_TYPES = new Set([
  'task',
  'note',
  'calendar.event.create_draft',
  'mail.compose.create_draft',
  'journal.entry.create_draft',
  'documents.file.create_draft',
  'media.library.feedback',
]);

export class VoiceError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = 'VoiceError';
  }
}

export interface VoiceChatSession {
  chatSessionId: string;
  memoryPolicy: 'standard' | 'no_learning';
}

export interface VoiceBackendSession {
  voiceSessionId: string;
  chatSession: VoiceChatSession;
  ephemeralToken: string;
  model: string;
  voice: string;
  hardEndAt: string;
  initialHistory: Array<{ role: 'user' | 'model'; parts: Array<{ text: string }> }>;
}

export interface VoiceUsage {
  text_input_tokens: number;
  audio_input_tokens: number;
  text_output_tokens: number;
  audio_output_tokens: number;
}

export interface InboxCandidate {
  ordinal: number;
  proposal_type: string;
  payload: Record<string, unknown>;
}

export interface ProposalReceipt {
  id: string;
  type: string;
  ordinal: number;
}
export interface ProposalError {
  ordinal: number;
  type: string;
  code: string;
  message: string;
}

export interface VoiceTurnUpload {
  turn_index: number;
  user_transcript: string;
  qel_transcript?: string;
  voice_turn_status: 'completed' | 'interrupted' | 'incomplete';
  postfach_candidates?: InboxCandidate[];
}

export interface VoiceApi {
  start(body: { voiceSessionId: string; baseRevision: number; chatSession: VoiceChatSession }): Promise<VoiceBackendSession>;
  heartbeat(id: string, usage: VoiceUsage): Promise<void>;
  turn(id: string, body: VoiceTurnUpload): Promise<{ receipts: ProposalReceipt[]; errors: ProposalError[] }>;
  end(id: string, reason: string, usage: VoiceUsage): Promise<void>;
}

const VOICE_ID = /^pv-[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export function isVoiceSessionId(value: unknown): value is string {
  return typeof value === 'string' && VOICE_ID.test(value);
}

/** "pv-" and a fresh random UUID; none without a secure random source. */
export function makeVoiceSessionId(crypto: Crypto | undefined = globalThis.crypto): string | null {
  if (!crypto || typeof crypto.randomUUID !== 'function') return null;
  return `pv-${crypto.randomUUID().toLowerCase()}`;
}

async function post(path: string, body: unknown): Promise<unknown> {
  let response: Response;
  try {
    response = await apiFetch(`${apiBaseUrl()}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  } catch {
    throw new VoiceError('server_unreachable');
  }
  const answer = await response.json().catch(() => null);
  if (!response.ok) {
    const detail = (answer as { detail?: unknown } | null)?.detail;
    const code = typeof detail === 'string' ? detail : (detail as { code?: unknown } | undefined)?.code;
    throw new VoiceError(typeof code === 'string' && /^[a-z][a-z0-9_]*$/.test(code) ? code : 'server_unreachable');
  }
  return answer;
}

const text = (value: unknown) => (typeof value === 'string' ? value : null);

/** Checks a start answer against what was asked; anything off is "invalid_response". */
export function parseStartAnswer(answer: unknown, asked: { voiceSessionId: string; chatSession: VoiceChatSession }): VoiceBackendSession {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) throw new VoiceError('invalid_response');
  const a = answer as Record<string, unknown>;
  const chatId = text(a.chat_session_id);
  const policy = text(a.memory_policy) ?? 'standard';
  if (chatId !== null && (chatId !== asked.chatSession.chatSessionId || policy !== asked.chatSession.memoryPolicy))
    throw new VoiceError('chat_session_conflict');
  const token = text(a.ephemeral_token);
  const voice = text(a.voice)?.trim();
  const hardEnd = text(a.hard_end_at);
  const history = a.initial_history;
  const validHistory =
    Array.isArray(history) &&
    history.every(
      (entry) =>
        entry &&
        typeof entry === 'object' &&
        ((entry as { role?: unknown }).role === 'user' || (entry as { role?: unknown }).role === 'model') &&
        Array.isArray((entry as { parts?: unknown }).parts) &&
        (entry as { parts: unknown[] }).parts.every((part) => part && typeof (part as { text?: unknown }).text === 'string'),
    );
  if (
    chatId === null ||
    a.voice_session_id !== asked.voiceSessionId ||
    a.model !== VOICE_MODEL ||
    !token?.startsWith(TOKEN_PREFIX) ||
    token.length <= TOKEN_PREFIX.length ||
    !voice ||
    !hardEnd ||
    Number.isNaN(Date.parse(hardEnd)) ||
    !validHistory
  ) {
    throw new VoiceError('invalid_response');
  }
  return {
    voiceSessionId: asked.voiceSessionId,
    chatSession: asked.chatSession,
    ephemeralToken: token,
    model: VOICE_MODEL,
    voice,
    hardEndAt: hardEnd,
    initialHistory: history as VoiceBackendSession['initialHistory'],
  };
}

/** Receipts and errors of a turn: at most five together, ordinals 1 to 5 and distinct. */
export function parseTurnAnswer(answer: unknown): { receipts: ProposalReceipt[]; errors: ProposalError[] } {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  const list = (many: unknown, one: unknown) => (Array.isArray(many) ? many : one ? [{ ordinal: 1, ...(one as object) }] : []);
  const receipts = list(a.proposal_receipts, a.proposal_receipt) as ProposalReceipt[];
  const errors = list(a.proposal_errors, a.proposal_error) as ProposalError[];
  const ordinals = new Set<number>();
  const ordinalOk = (o: unknown) => Number.isInteger(o) && (o as number) >= 1 && (o as number) <= 5 && !ordinals.has(o as number) && ordinals.add(o as number);
  const ok =
    receipts.length + errors.length <= 5 &&
    receipts.every((r) => r && text(r.id)?.trim() && PROPOSAL_TYPES.has(r.type) && ordinalOk(r.ordinal)) &&
    errors.every((e) => e && ordinalOk(e.ordinal) && typeof e.type === 'string' && typeof e.code === 'string' && text(e.message)?.trim());
  if (!ok) throw new VoiceError('invalid_response');
  return { receipts, errors };
}

export const PROPOSAL_FIELDS: Record<string, string[]> = {
  task: ['content'],
  note: ['content'],
  'calendar.event.create_draft': ['title', 'start_local'],
  'mail.compose.create_draft': ['account', 'to', 'subject', 'body'],
  'journal.entry.create_draft': ['user_text', 'companion_summary'],
  'documents.file.create_draft': ['filename', 'content'],
  'media.library.feedback': ['category', 'title'],
};

export const serviceVoiceApi: VoiceApi = {
  async start({ voiceSessionId, baseRevision, chatSession }) {
    const answer = await post('/api/presence/voice/session', {
      voice_session_id: voiceSessionId,
      base_revision: baseRevision,
      chat_session_id: chatSession.chatSessionId,
      memory_policy_version: 1,
      surface: 'main',
    });
    return parseStartAnswer(answer, { voiceSessionId, chatSession });
  },
  async heartbeat(id, usage) {
    await post(`/api/presence/voice/session/${encodeURIComponent(id)}/heartbeat`, { usage });
  },
  async turn(id, body) {
    return parseTurnAnswer(await post(`/api/presence/voice/session/${encodeURIComponent(id)}/turn`, body));
  },
  async end(id, reason, usage) {
    await post(`/api/presence/voice/session/${encodeURIComponent(id)}/end`, { reason, usage });
  },
};
