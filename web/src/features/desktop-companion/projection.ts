// What the compact chat shows, derived from the history and the shared turn lease, and the evidence a
// recovery needs before it may release an uncertain turn.
import type { TurnOwner, TurnState, UncertainReason } from '../../lib/native/presenceTurn';
import type { HistoryMessage } from '../../lib/chat/history';

export const DEFAULT_MISSING_REPLY = 'Die Nachricht ist gespeichert, aber eine bestätigte Antwort fehlt.';
export const DEFAULT_UNCERTAIN_REASON = 'Der letzte Turn ist nicht eindeutig abgeschlossen. Bitte zuerst synchronisieren.';

const SYSTEM_TAGS = new Set(['SYSTEM', 'SCHEDULE', 'SPANISH', 'SESSION_BOUNDARY']);

export interface LocalTurn {
  turnId: string;
  userText: string;
  assistantText: string;
}

export interface LastReply {
  dbId: number;
  text: string;
  clientTurnId?: string;
}

export type CompactProjection =
  | { kind: 'empty'; expression: 'neutral' }
  | { kind: 'idle_last_reply'; reply: LastReply; expression: string }
  | { kind: 'active_turn'; owner: TurnOwner; localTurn?: LocalTurn; expression: 'thinking' }
  | { kind: 'idle_partial_reply'; localTurn: LocalTurn; expression: string }
  | { kind: 'uncertain'; owner?: TurnOwner; localTurn?: LocalTurn; reason: string; expression: string };

export interface RetainedPartial {
  chatSessionId: string;
  localTurn: LocalTurn;
}

export interface CompactProjectionInput {
  messages: readonly HistoryMessage[];
  nativePhase: TurnState;
  nativeOwner?: TurnOwner;
  nativeTurnId?: string;
  localTurn?: LocalTurn | null;
  retainedPartial?: LocalTurn | null;
  uncertainReasonText?: string | null;
  missingReplyText?: string;
  defaultReasonText?: string;
  resolvedUnansweredTurnId?: string | null;
}

function hasSystemTag(message: HistoryMessage): boolean {
  return !!message.contextTag && SYSTEM_TAGS.has(message.contextTag.toUpperCase());
}

export function isInteractiveMessage(message: HistoryMessage): boolean {
  if (hasSystemTag(message) || message.source) return false;
  return message.sender === 'user' || message.metadata?.proactive !== true;
}

function turnOf(message: HistoryMessage): string | undefined {
  return message.metadata?.clientTurnId || undefined;
}

/** The last interactive user message that has no reply after it, unless it was released already. */
export function unansweredUserMessage(messages: readonly HistoryMessage[], resolvedTurnId?: string | null): HistoryMessage | null {
  const interactive = messages.filter(isInteractiveMessage);
  const last = interactive[interactive.length - 1];
  if (!last || last.sender !== 'user') return null;
  if (resolvedTurnId && turnOf(last) === resolvedTurnId) return null;
  return last;
}

function moodOf(message: HistoryMessage | undefined): string {
  return message?.metadata?.mood || 'neutral';
}

function lastReply(messages: readonly HistoryMessage[]): HistoryMessage | undefined {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const m = messages[i];
    if (m.sender === 'qel' && m.metadata?.proactive !== true && !m.source && !hasSystemTag(m)) return m;
  }
  return undefined;
}

function unansweredRule(input: CompactProjectionInput, resolvedId: string | null | undefined): CompactProjection {
  const interactive = input.messages.filter(isInteractiveMessage);
  const last = interactive[interactive.length - 1];
  if (last && last.sender === 'user') {
    if (resolvedId && turnOf(last) === resolvedId) return { kind: 'empty', expression: 'neutral' };
    return {
      kind: 'uncertain',
      localTurn: { turnId: turnOf(last) ?? `db-${last.id}`, userText: last.content, assistantText: '' },
      reason: input.missingReplyText ?? DEFAULT_MISSING_REPLY,
      expression: moodOf(lastReply(input.messages)),
    };
  }
  const reply = lastReply(input.messages);
  if (!reply) return { kind: 'empty', expression: 'neutral' };
  const out: LastReply = { dbId: reply.id, text: reply.content };
  if (turnOf(reply)) out.clientTurnId = turnOf(reply);
  return { kind: 'idle_last_reply', reply: out, expression: moodOf(reply) };
}

export function buildCompactProjection(input: CompactProjectionInput): CompactProjection {
  const local = input.localTurn ?? undefined;
  if (input.nativePhase === 'uncertain') {
    let shown = local;
    if (!shown && input.nativeTurnId) {
      const ofTurn = input.messages.filter((m) => turnOf(m) === input.nativeTurnId);
      if (ofTurn.length === 1 && ofTurn[0].sender === 'user') {
        shown = { turnId: input.nativeTurnId, userText: ofTurn[0].content, assistantText: '' };
      }
    }
    const out: CompactProjection = {
      kind: 'uncertain',
      reason: input.uncertainReasonText || input.defaultReasonText || DEFAULT_UNCERTAIN_REASON,
      expression: moodOf(lastReply(input.messages)),
    };
    if (input.nativeOwner) out.owner = input.nativeOwner;
    if (shown) out.localTurn = shown;
    return out;
  }
  if (input.nativePhase === 'active' && input.nativeOwner) {
    return local
      ? { kind: 'active_turn', owner: input.nativeOwner, localTurn: local, expression: 'thinking' }
      : { kind: 'active_turn', owner: input.nativeOwner, expression: 'thinking' };
  }
  if (local) return { kind: 'active_turn', owner: 'desktop-companion', localTurn: local, expression: 'thinking' };
  const partial = input.retainedPartial;
  if (partial && partial.assistantText) {
    const interactive = input.messages.filter(isInteractiveMessage);
    const last = interactive[interactive.length - 1];
    if (last && last.sender === 'user' && turnOf(last) === partial.turnId) {
      return { kind: 'idle_partial_reply', localTurn: partial, expression: moodOf(lastReply(input.messages)) };
    }
  }
  const resolved = input.resolvedUnansweredTurnId ?? (input.nativePhase === 'completed' ? input.nativeTurnId : undefined);
  return unansweredRule(input, resolved);
}

export const UNCERTAIN_REASON_KEYS: Record<string, string> = {
  client_interrupted: 'shell.desktopChat.interrupted',
  transport_error: 'shell.desktopChat.transportError',
  heartbeat_timeout: 'shell.desktopChat.heartbeatTimeout',
  page_reload: 'shell.desktopChat.windowClosed',
  window_destroyed: 'shell.desktopChat.windowClosed',
};

export function uncertainReasonKey(reason: UncertainReason | string | undefined | null): string {
  return (reason && UNCERTAIN_REASON_KEYS[reason]) || 'shell.desktopChat.uncertain';
}
