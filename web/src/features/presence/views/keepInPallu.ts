// Keeping a chat message in the memory timeline: offered on a stored question-and-reply pair only.
import type { ChatMessage } from '../../../lib/chat/history';

/** What the chat hands the shell when the user keeps a message as a moment. */
export interface KeepInPalluRequest {
  message: { text: string; savedId: number | null; attachments?: unknown[]; attachmentCount?: number };
  sourceMessageIds: number[];
}

/**
 * The stored ids of the turn the message belongs to (user message first), or null when the turn is not
 * a complete stored pair, or the message is proactive or came from elsewhere.
 */
export function pairedTurnIds(message: ChatMessage, messages: readonly ChatMessage[]): number[] | null {
  if (message.dbId === undefined || message.origin === 'proactive' || message.source || !message.clientTurnId) return null;
  const turn = messages.filter((m) => m.clientTurnId === message.clientTurnId);
  if (turn.length !== 2) return null;
  const [question, reply] = turn as [ChatMessage, ChatMessage];
  if (question.author !== 'user' || reply.author !== 'qel' || question.dbId === undefined || reply.dbId === undefined) return null;
  return [question.dbId, reply.dbId];
}

export function keepInPalluRequest(message: ChatMessage, ids: number[]): KeepInPalluRequest {
  return {
    message: { text: message.text, savedId: message.dbId ?? null, attachments: message.attachments, attachmentCount: message.attachmentCount },
    sourceMessageIds: ids,
  };
}
