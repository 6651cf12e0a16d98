import type { HistoryMessage } from '../../lib/chat/history';
import { buildCompactProjection, uncertainReasonKey, DEFAULT_MISSING_REPLY, DEFAULT_UNCERTAIN_REASON } from './projection';

let nextId = 1;
function msg(
  sender: 'user' | 'qel',
  content: string,
  extra: Partial<HistoryMessage> & { turn?: string; proactive?: boolean; mood?: string } = {},
): HistoryMessage {
  const { turn, proactive, mood, ...rest } = extra;
  const metadata: HistoryMessage['metadata'] = {};
  if (turn) metadata.clientTurnId = turn;
  if (proactive) metadata.proactive = true;
  if (mood) metadata.mood = mood;
  return { id: nextId++, sender, timestamp: '2026-01-01T10:00:00Z', content, contextTag: null, source: null, metadata, reactions: [], ...rest };
}

const u1 = msg('user', 'hello', { turn: 't1' });
const r1 = msg('qel', 'hi there', { turn: 't1', mood: 'joyful' });
const u2 = msg('user', 'still there?', { turn: 't2' });
const proactive = msg('qel', 'good morning', { proactive: true });
const sourced = msg('qel', 'from the news', { source: 'news' });
const system = msg('qel', 'boundary', { contextTag: 'session_boundary' });
const untagged = msg('user', 'legacy message');
const local = { turnId: 'tx', userText: 'typed', assistantText: 'stream' };

describe('buildCompactProjection', () => {
  it.each([
    ['no messages', { messages: [] }, { kind: 'empty' }],
    [
      'a finished pair shows the last reply',
      { messages: [u1, r1] },
      { kind: 'idle_last_reply', reply: { dbId: r1.id, text: 'hi there', clientTurnId: 't1' }, expression: 'joyful' },
    ],
    [
      'proactive, sourced and system messages are not replies',
      { messages: [u1, r1, proactive, sourced, system] },
      { kind: 'idle_last_reply', reply: { dbId: r1.id, text: 'hi there', clientTurnId: 't1' } },
    ],
    ['only proactive messages give empty', { messages: [proactive] }, { kind: 'empty' }],
    [
      'an unanswered user message is uncertain with the missing-reply text',
      { messages: [u1, r1, u2] },
      { kind: 'uncertain', localTurn: { turnId: 't2', userText: 'still there?', assistantText: '' }, reason: DEFAULT_MISSING_REPLY, expression: 'joyful' },
    ],
    [
      'an unanswered message without turn id is named by its row',
      { messages: [untagged] },
      { kind: 'uncertain', localTurn: { turnId: `db-${untagged.id}`, userText: 'legacy message', assistantText: '' } },
    ],
    ['a proactive message after the user message does not answer it', { messages: [u2, proactive] }, { kind: 'uncertain' }],
    ['a released unanswered turn no longer blocks', { messages: [u1, r1, u2], resolvedUnansweredTurnId: 't2' }, { kind: 'empty' }],
    ['a completed native turn releases its own unanswered message', { messages: [u2], nativePhase: 'completed', nativeTurnId: 't2' }, { kind: 'empty' }],
    ['a completed native turn of another id does not', { messages: [u2], nativePhase: 'completed', nativeTurnId: 't9' }, { kind: 'uncertain' }],
    [
      'native active of the main window wins',
      { messages: [u1, r1], nativePhase: 'active', nativeOwner: 'main' },
      { kind: 'active_turn', owner: 'main', expression: 'thinking' },
    ],
    [
      'native active keeps the local turn',
      { messages: [], nativePhase: 'active', nativeOwner: 'desktop-companion', localTurn: local },
      { kind: 'active_turn', owner: 'desktop-companion', localTurn: local },
    ],
    [
      "a local turn without native lease is this window's",
      { messages: [u1, r1], localTurn: local },
      { kind: 'active_turn', owner: 'desktop-companion', localTurn: local },
    ],
    [
      'native uncertain shows the stored user message of its turn',
      { messages: [u1, r1, u2], nativePhase: 'uncertain', nativeOwner: 'desktop-companion', nativeTurnId: 't2', uncertainReasonText: 'closed' },
      { kind: 'uncertain', owner: 'desktop-companion', localTurn: { turnId: 't2', userText: 'still there?', assistantText: '' }, reason: 'closed' },
    ],
    [
      'native uncertain without a reason uses the default text',
      { messages: [], nativePhase: 'uncertain', nativeOwner: 'main', nativeTurnId: 'zz' },
      { kind: 'uncertain', owner: 'main', reason: DEFAULT_UNCERTAIN_REASON },
    ],
    [
      'native uncertain prefers the local turn',
      { messages: [u2], nativePhase: 'uncertain', nativeOwner: 'desktop-companion', nativeTurnId: 't2', localTurn: local },
      { kind: 'uncertain', localTurn: local },
    ],
    [
      'a retained partial of the last user message shows as incomplete',
      { messages: [u1, r1, u2], retainedPartial: { turnId: 't2', userText: 'still there?', assistantText: 'half' }, resolvedUnansweredTurnId: 't2' },
      { kind: 'idle_partial_reply', localTurn: { turnId: 't2', userText: 'still there?', assistantText: 'half' } },
    ],
    [
      'a retained partial of an older turn is not shown',
      { messages: [u1, r1], retainedPartial: { turnId: 't0', userText: 'x', assistantText: 'half' } },
      { kind: 'idle_last_reply' },
    ],
  ] as const)('%s', (_name, input, expected) => {
    const projection = buildCompactProjection({ nativePhase: 'idle', ...(input as object) } as Parameters<typeof buildCompactProjection>[0]);
    expect(projection).toMatchObject(expected);
  });
});

it.each([
  ['client_interrupted', 'shell.desktopChat.interrupted'],
  ['transport_error', 'shell.desktopChat.transportError'],
  ['heartbeat_timeout', 'shell.desktopChat.heartbeatTimeout'],
  ['page_reload', 'shell.desktopChat.windowClosed'],
  ['window_destroyed', 'shell.desktopChat.windowClosed'],
  ['reconciliation_required', 'shell.desktopChat.uncertain'],
  [undefined, 'shell.desktopChat.uncertain'],
])('the reason %s reads %s', (reason, key) => {
  expect(uncertainReasonKey(reason)).toBe(key);
});
