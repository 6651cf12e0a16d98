import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openPresenceSource } from './openSource';

const A = '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const page = (isCurrent: boolean, ids: number[]) => ({
  session: { id: A, title: 'Alt', created_at: '2026-01-01T10:00:00Z', pinned: false, is_current: isCurrent },
  messages: ids.map((id) => ({
    id,
    sender: 'user',
    timestamp: '2026-01-01T10:00:00Z',
    content: `m${id}`,
    context_tag: null,
    source: null,
    metadata: null,
    reactions: [],
  })),
  revision: 9,
  has_more: false,
  next_before_id: null,
});

let answer: { status: number; body: unknown };
beforeEach(() => {
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(JSON.stringify(answer.body), { status: answer.status })),
  );
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('openPresenceSource', () => {
  it.each([
    ['a session already shown', { sessionId: A.toUpperCase() }, A, { status: 200, body: page(false, [1]) }, { kind: 'unchanged' }],
    ['the current session', { sessionId: A }, null, { status: 200, body: page(true, [1]) }, { kind: 'live' }],
    ['an earlier session', { sessionId: A }, null, { status: 200, body: page(false, [1, 2]) }, { kind: 'archive' }],
    [
      'a message that is there',
      { sessionId: A, messageId: 2 },
      null,
      { status: 200, body: page(true, [1, 2]) },
      { kind: 'archive', archive: { highlightId: 2 } },
    ],
    [
      'a message that is gone',
      { sessionId: A, messageId: 5 },
      null,
      { status: 200, body: page(false, [1, 2]) },
      { kind: 'failed', textKey: 'presence.history.errors.sourceGone' },
    ],
    ['a session that fails to load', { sessionId: A }, null, { status: 500, body: {} }, { kind: 'failed', textKey: 'presence.history.errors.open' }],
  ])('%s', async (_name, source, shown, reply, expected) => {
    answer = reply;
    expect(await openPresenceSource(source, shown)).toMatchObject(expected);
  });
});
