import { describe, expect, it } from 'vitest';
import type { ChatMessage } from '../../../lib/chat/history';
import { keepInPalluRequest, pairedTurnIds } from './keepInPallu';

const msg = (id: string, author: 'user' | 'qel', over: Partial<ChatMessage> = {}): ChatMessage => ({
  id,
  author,
  time: '10:00',
  timestamp: '2026-12-01T10:00:00Z',
  origin: 'interactive',
  text: id,
  mood: 'neutral',
  reactions: [],
  ...over,
});

describe('a message can be kept as a moment only from a stored pair', () => {
  const question = msg('q', 'user', { clientTurnId: 't1', dbId: 7 });
  const reply = msg('r', 'qel', { clientTurnId: 't1', dbId: 8 });
  it.each<[string, ChatMessage, ChatMessage[], number[] | null]>([
    ['the question of a stored pair', question, [question, reply], [7, 8]],
    ['the reply of a stored pair', reply, [question, reply], [7, 8]],
    ['a reply not stored yet', question, [question, { ...reply, dbId: undefined }], null],
    ['a turn without its reply', question, [question], null],
    ['a turn with a second reply', reply, [question, reply, msg('r2', 'qel', { clientTurnId: 't1', dbId: 9 })], null],
    ['a pair in the wrong order', reply, [reply, question], null],
    ['a proactive message', { ...reply, origin: 'proactive' }, [question, { ...reply, origin: 'proactive' }], null],
    ['a message with a source', { ...reply, source: 'routine' }, [question, { ...reply, source: 'routine' }], null],
    ['a message without a turn', msg('g', 'qel', { dbId: 1 }), [msg('g', 'qel', { dbId: 1 })], null],
  ])('%s', (_name, message, thread, expected) => {
    expect(pairedTurnIds(message, thread)).toEqual(expected);
  });

  it('hands over the text, the saved id and the attachments', () => {
    const withImage = { ...reply, attachments: [{ type: 'image', mediaId: 'm' }] };
    expect(keepInPalluRequest(withImage, [7, 8])).toEqual({
      message: { text: 'r', savedId: 8, attachments: [{ type: 'image', mediaId: 'm' }], attachmentCount: undefined },
      sourceMessageIds: [7, 8],
    });
  });
});
