import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { apiBaseUrl } from '../../lib/service/client';
import * as pallu from './api';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const OTHER = '7c9e6679-7425-40de-944b-e07fc1f90ae7';
const SESSION = 'a3bb189e-8bf9-3888-9912-ace4e6543002';
const BASE = () => apiBaseUrl();

function entry(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: ID,
    kind: 'moment',
    state: 'visible',
    perspective: 'shared',
    proposed_by: 'user',
    title: 'Walk by the river',
    shared_summary: 'We talked about home.',
    companion_note: null,
    occurred_at: '2026-11-30T18:00:00Z',
    recall_policy: 'presence',
    highlighted: false,
    topics: [{ id: OTHER, label: 'Home' }],
    artifacts: [],
    source: { session_id: SESSION, message_ids: [3, 4], available: true },
    ...over,
  };
}

const liveScan = { initialized: true, through_message_id: 12, extractor_version: 'v1' };
const status = (backfill: Record<string, unknown>, over: Record<string, unknown> = {}) => ({ mode: 'manual', live: liveScan, backfill, ...over });

let answers: Array<Response | Error>;
let requests: Array<{ url: string; method: string; body: unknown; headers: Headers }>;

function reply(status: number, body?: unknown): Response {
  if (status === 204) return new Response(null, { status });
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

beforeEach(() => {
  answers = [];
  requests = [];
  vi.stubGlobal('fetch', async (input: string, init: RequestInit) => {
    requests.push({
      url: input,
      method: init.method ?? 'GET',
      body: init.body ? JSON.parse(String(init.body)) : undefined,
      headers: new Headers(init.headers),
    });
    if (init.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    const next = answers.shift();
    if (!next) throw new Error('no answer queued');
    if (next instanceof Error) throw next;
    return next;
  });
});

afterEach(() => vi.unstubAllGlobals());

async function refusal(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  return 'accepted';
}

describe('entry answers are checked field by field', () => {
  const emoji80 = '🌊'.repeat(80);
  it.each<[string, Record<string, unknown>, string]>([
    ['a title of 80 emoji', { title: emoji80 }, 'accepted'],
    ['a title of 81 characters', { title: 'x'.repeat(81) }, 'Ungültige Pallu-Antwort: response.entry.title.'],
    ['a blank title', { title: '   ' }, 'Ungültige Pallu-Antwort: response.entry.title.'],
    ['an unknown state', { state: 'gone' }, 'Ungültige Pallu-Antwort: response.entry.state.'],
    ['a meaning of 501 characters', { shared_summary: 'm'.repeat(501) }, 'Ungültige Pallu-Antwort: response.entry.shared_summary.'],
    ['a time without seconds', { occurred_at: '2026-11-30T18:00Z' }, 'Ungültige Pallu-Antwort: response.entry.occurred_at.'],
    ['a day that does not exist', { occurred_at: '2026-02-30T10:00:00Z' }, 'Ungültige Pallu-Antwort: response.entry.occurred_at.'],
    ['a time with offset and fraction', { occurred_at: '2026-11-30T18:00:00.123456+01:00' }, 'accepted'],
    ['a fraction of 7 digits', { occurred_at: '2026-11-30T18:00:00.1234567Z' }, 'Ungültige Pallu-Antwort: response.entry.occurred_at.'],
    ['a highlighted flag as text', { highlighted: 'true' }, 'Ungültige Pallu-Antwort: response.entry.highlighted.'],
    [
      'a topic twice',
      {
        topics: [
          { id: OTHER, label: 'a' },
          { id: OTHER.toUpperCase(), label: 'b' },
        ],
      },
      'Ungültige Pallu-Antwort: response.entry.topics[1].id.',
    ],
    [
      'a source message twice',
      { source: { session_id: SESSION, message_ids: [3, 3], available: true } },
      'Ungültige Pallu-Antwort: response.entry.source.message_ids.',
    ],
    [
      'seven source messages',
      { source: { session_id: SESSION, message_ids: [1, 2, 3, 4, 5, 6, 7], available: true } },
      'Ungültige Pallu-Antwort: response.entry.source.message_ids.',
    ],
    [
      'a message id of 0',
      { source: { session_id: SESSION, message_ids: [0], available: true } },
      'Ungültige Pallu-Antwort: response.entry.source.message_ids[0].',
    ],
    [
      'a session id that is no identifier',
      { source: { session_id: 'session-1', message_ids: [1], available: true } },
      'Ungültige Pallu-Antwort: response.entry.source.session_id.',
    ],
    ['the source as a list', { source: [] }, 'Ungültige Pallu-Antwort: response.entry.source.'],
    ['an image on the service media path', { artifacts: [{ kind: 'image', media_id: 'm1', url: '/api/chat/media/m1.jpg' }] }, 'accepted'],
    [
      'an image from another origin',
      { artifacts: [{ kind: 'image', media_id: 'm1', url: 'https://evil.example/api/chat/media/m1.jpg' }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    [
      'an image outside the media path',
      { artifacts: [{ kind: 'image', media_id: 'm1', url: '/api/auth/me' }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    [
      'an image that climbs out of the media path',
      { artifacts: [{ kind: 'image', media_id: 'm1', url: '/api/chat/media/%2e%2e/%2e%2e/auth/me' }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    [
      'a protocol-relative image',
      { artifacts: [{ kind: 'image', media_id: 'm1', url: '//evil.example/api/chat/media/x' }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    [
      'a link with user name and password',
      { artifacts: [{ kind: 'link', url: 'https://a:b@example.org/', label: null }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    ['a script link', { artifacts: [{ kind: 'link', url: 'javascript:alert(1)', label: 'x' }] }, 'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.'],
    [
      'a link with a line break',
      { artifacts: [{ kind: 'link', url: 'https://example.org/\nx', label: null }] },
      'Ungültige Pallu-Antwort: response.entry.artifacts[0].url.',
    ],
    ['a plain link', { artifacts: [{ kind: 'link', url: 'https://example.org/page', label: 'Page' }] }, 'accepted'],
    ['an unknown finding', { artifacts: [{ kind: 'video', url: 'https://example.org/' }] }, 'Ungültige Pallu-Antwort: response.entry.artifacts[0].kind.'],
  ])('%s', async (_name, over, expected) => {
    answers.push(reply(200, { entry: entry(over) }));
    expect(await refusal(pallu.confirmEntry(ID))).toBe(expected);
  });

  it('sends an upper-case id lower-cased and holds the answer lower-cased', async () => {
    answers.push(reply(200, { entry: entry({ id: ID.toUpperCase(), source: { session_id: SESSION.toUpperCase(), message_ids: [4], available: false } }) }));
    const result = await pallu.hideEntry(ID.toUpperCase());
    expect(requests[0]!.url).toBe(`${BASE()}/api/pallu/entries/${ID}/hide`);
    expect(requests[0]!.method).toBe('POST');
    expect(result.id).toBe(ID);
    expect(result.source.session_id).toBe(SESSION);
  });

  it('refuses an entry id that is no identifier before sending', async () => {
    expect(await refusal(pallu.hideEntry('../scan/pause'))).toBe('Ungültige Pallu-Antwort: id.');
    expect(requests).toHaveLength(0);
  });
});

describe('pages', () => {
  it.each<[string, unknown, string]>([
    ['a page without next_cursor', { entries: [] }, 'Ungültige Pallu-Antwort: timeline.next_cursor.'],
    ['the last page', { entries: [entry()], next_cursor: null }, 'accepted'],
    ['a page of 31 entries', { entries: Array.from({ length: 31 }, () => entry()), next_cursor: null }, 'Ungültige Pallu-Antwort: timeline.entries.'],
    ['an entry twice', { entries: [entry(), entry()], next_cursor: null }, 'Ungültige Pallu-Antwort: timeline.entries[1].id.'],
    ['a list instead of a page', [], 'Ungültige Pallu-Antwort: response.'],
  ])('%s', async (_name, body, expected) => {
    answers.push(reply(200, body));
    expect(await refusal(pallu.timelinePage())).toBe(expected);
  });

  it('sends limit always and the other parameters only when given', async () => {
    answers.push(reply(200, { entries: [], next_cursor: null }), reply(200, { entries: [], next_cursor: 'c2' }));
    await pallu.timelinePage();
    await pallu.candidatePage({ before: 'c1', topicId: OTHER.toUpperCase(), state: 'hidden', limit: 5 });
    expect(new URL(requests[0]!.url).search).toBe('?limit=30');
    const second = new URL(requests[1]!.url);
    expect(second.pathname).toBe('/api/pallu/candidates');
    expect(Object.fromEntries(second.searchParams)).toEqual({ limit: '5', before: 'c1', topic_id: OTHER, state: 'hidden' });
  });

  it.each<[string, pallu.PageQuery, string]>([
    ['a limit of 0', { limit: 0 }, 'Ungültige Pallu-Antwort: limit.'],
    ['a fractional limit', { limit: 2.5 }, 'Ungültige Pallu-Antwort: limit.'],
    ['a limit of 31', { limit: 31 }, 'Pallu-Limit darf höchstens 30 sein.'],
    ['a cursor with a line break', { before: 'a\nb' }, 'Ungültige Pallu-Antwort: before.'],
    ['a topic that is no identifier', { topicId: 'home' }, 'Ungültige Pallu-Antwort: topic_id.'],
  ])('refuses %s before sending', async (_name, query, expected) => {
    expect(await refusal(pallu.timelinePage(query))).toBe(expected);
    expect(requests).toHaveLength(0);
  });

  it('refuses a topic list with one id twice', async () => {
    answers.push(
      reply(200, {
        topics: [
          { id: OTHER, label: 'a' },
          { id: OTHER, label: 'b' },
        ],
      }),
    );
    expect(await refusal(pallu.topicList())).toBe('Ungültige Pallu-Antwort: doppelte Themen-ID.');
  });
});

describe('scan answers', () => {
  it.each<[string, unknown, string]>([
    ['an idle backfill', status({ state: 'idle', paused: false, through_message_id: 0 }), 'accepted'],
    ['a running backfill that says paused', status({ state: 'running', paused: true, through_message_id: 1 }), 'Ungültige Pallu-Antwort: backfill.paused.'],
    ['a paused backfill that says not paused', status({ state: 'paused', paused: false, through_message_id: 1 }), 'Ungültige Pallu-Antwort: backfill.paused.'],
    [
      'a cursor beyond its target',
      status({ state: 'running', paused: false, through_message_id: 9, target_message_id: 8 }),
      'Ungültige Pallu-Antwort: backfill.through_message_id.',
    ],
    ['a null target', status({ state: 'running', paused: false, through_message_id: 9, target_message_id: null }), 'accepted'],
    ['an unknown mode', status({ state: 'idle', paused: false, through_message_id: 0 }, { mode: 'auto' }), 'Ungültige Pallu-Antwort: mode.'],
    [
      'an error code with a blank',
      status({ state: 'idle', paused: false, through_message_id: 0 }, { live: { ...liveScan, last_error_code: 'bad code' } }),
      'Ungültige Pallu-Antwort: live.last_error_code.',
    ],
    [
      'an upper-case error code',
      status({ state: 'idle', paused: false, through_message_id: 0 }, { live: { ...liveScan, last_error_code: 'Provider.Timeout' } }),
      'accepted',
    ],
    [
      'a negative live cursor',
      status({ state: 'idle', paused: false, through_message_id: 0 }, { live: { ...liveScan, through_message_id: -1 } }),
      'Ungültige Pallu-Antwort: live.through_message_id.',
    ],
    ['an unsafe integer', status({ state: 'idle', paused: false, through_message_id: 2 ** 53 }), 'Ungültige Pallu-Antwort: backfill.through_message_id.'],
  ])('%s', async (_name, body, expected) => {
    answers.push(reply(200, body));
    expect(await refusal(pallu.scanStatus())).toBe(expected);
  });

  it('takes a pause only when the answer is paused', async () => {
    const result = (backfill: Record<string, unknown>, s: string) => ({ ...status(backfill), status: s, scanned: 0, created: 0 });
    answers.push(reply(200, result({ state: 'running', paused: false, through_message_id: 3 }, 'ok')));
    expect(await refusal(pallu.pauseHistoryCheck())).toBe('Ungültige Pallu-Antwort: Scan-Pause.');
    answers.push(reply(200, result({ state: 'paused', paused: true, through_message_id: 3 }, 'paused')));
    expect((await pallu.pauseHistoryCheck()).backfill.state).toBe('paused');
  });
});

describe('removal', () => {
  const receipt = (over: Record<string, unknown> = {}) => ({
    entry_id: ID,
    counts: { pallu_entries: 1, vectors: 3 },
    operation_id: 'AB'.repeat(16),
    confirmation_token: 'token-1',
    expires_at: '2026-12-18T01:00:00Z',
    retained_source: true,
    ...over,
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['a sound receipt', {}, 'accepted'],
    ['a count key with a blank', { counts: { 'bad key': 1 } }, 'Ungültige Pallu-Antwort: counts.'],
    ['a negative count', { counts: { vectors: -1 } }, 'Ungültige Pallu-Antwort: counts.'],
    ['counts as a list', { counts: [1] }, 'Ungültige Pallu-Antwort: counts.'],
    ['a short operation id', { operation_id: 'ab'.repeat(15) }, 'Ungültige Pallu-Antwort: operation_id.'],
    ['an operation id that is no hex', { operation_id: 'zz'.repeat(16) }, 'Ungültige Pallu-Antwort: operation_id.'],
    ['a source that is not kept', { retained_source: false }, 'Ungültige Pallu-Antwort: retained_source.'],
    ['a receipt for another entry', { entry_id: OTHER }, 'Ungültige Pallu-Antwort: entry_id.'],
    ['an expired time that is no time', { expires_at: 'soon' }, 'Ungültige Pallu-Antwort: expires_at.'],
  ])('%s', async (_name, over, expected) => {
    answers.push(reply(200, receipt(over)));
    expect(await refusal(pallu.removalPreview(ID.toUpperCase()))).toBe(expected);
  });

  it('confirms with the receipt, accepting an empty answer or the removed record', async () => {
    answers.push(reply(200, receipt()));
    const r = await pallu.removalPreview(ID);
    expect(r.operation_id).toBe('ab'.repeat(16));
    answers.push(reply(204));
    await pallu.removeEntry(ID, r);
    expect(requests[1]!.body).toEqual({ operation_id: 'ab'.repeat(16), confirmation_token: 'token-1' });
    answers.push(reply(200, { removed: true, entry_id: ID.toUpperCase() }));
    await pallu.removeEntry(ID, r);
    answers.push(reply(200, { removed: true, entry_id: OTHER }));
    expect(await refusal(pallu.removeEntry(ID, r))).toBe('Ungültige Pallu-Antwort: removed.');
    expect(await refusal(pallu.removeEntry(ID, { operation_id: 'nope', confirmation_token: 't' }))).toBe('Ungültiger Pallu-Löschbeleg.');
  });

  it('accepts a dismissal only for the same id', async () => {
    answers.push(reply(200, { discarded: true, id: ID.toUpperCase() }), reply(200, { discarded: true, id: OTHER }), reply(200, { discarded: 'yes', id: ID }));
    await pallu.dismissCandidate(ID);
    expect(await refusal(pallu.dismissCandidate(ID))).toBe('Ungültige Pallu-Antwort: Candidate-Dismiss.');
    expect(await refusal(pallu.dismissCandidate(ID))).toBe('Ungültige Pallu-Antwort: Candidate-Dismiss.');
  });
});

describe('requests', () => {
  const base = { sourceMessageIds: [3, 4], title: 'Walk', sharedSummary: '  ', perspective: 'shared' as const, recallPolicy: 'never' as const };

  it.each<[string, Partial<pallu.CreateEntryInput>, string]>([
    ['no source', { sourceMessageIds: [] }, 'Ein Pallu-Moment braucht ein bis sechs Quellen.'],
    ['seven sources', { sourceMessageIds: [1, 2, 3, 4, 5, 6, 7] }, 'Ein Pallu-Moment braucht ein bis sechs Quellen.'],
    ['a source twice', { sourceMessageIds: [4, 4] }, 'Pallu-Quellen dürfen nicht doppelt vorkommen.'],
    ['four topics', { topicIds: [ID, OTHER, SESSION, '11111111-1111-1111-1111-111111111111'] }, 'Ein Pallu-Moment darf höchstens drei Themen enthalten.'],
    ['a topic twice', { topicIds: [ID, ID.toUpperCase()] }, 'Pallu-Themen dürfen nicht doppelt vorkommen.'],
    ['a meaning of 501', { sharedSummary: 'x'.repeat(501) }, 'Die Bedeutung darf höchstens 500 Zeichen lang sein.'],
    ['a title on two lines', { title: 'a\nb' }, 'Ungültige Pallu-Antwort: title.'],
    ['the companion perspective', { perspective: 'companion' as 'shared' }, 'Ungültige Pallu-Antwort: perspective.'],
  ])('a new moment with %s is refused before sending', async (_name, over, expected) => {
    expect(await refusal(pallu.createEntry({ ...base, ...over }))).toBe(expected);
    expect(requests).toHaveLength(0);
  });

  it('a new moment sends its body as JSON with a blank meaning as null and no topics as []', async () => {
    answers.push(reply(200, { entry: entry() }));
    await pallu.createEntry({ ...base, kind: 'artifact' });
    expect(requests[0]!.body).toEqual({
      source_message_ids: [3, 4],
      title: 'Walk',
      shared_summary: null,
      perspective: 'shared',
      recall_policy: 'never',
      topic_ids: [],
      kind: 'artifact',
    });
    expect(requests[0]!.headers.get('Content-Type')).toBe('application/json');
  });

  it('an update sends only the given fields and refuses an empty one', async () => {
    answers.push(reply(200, { entry: entry() }));
    await pallu.updateEntry(ID, { sharedSummary: '', highlighted: true });
    expect(requests[0]!.method).toBe('PATCH');
    expect(requests[0]!.body).toEqual({ shared_summary: null, highlighted: true });
    expect(await refusal(pallu.updateEntry(ID, {}))).toBe('Die Pallu-Änderung enthält kein erlaubtes Feld.');
  });
});

describe('failures', () => {
  it.each<[string, Response, string, number | undefined]>([
    ['a text detail, trimmed', reply(409, { detail: '  Schon entfernt.  ' }), 'Schon entfernt.', 409],
    ['a long detail, cut to 300', reply(400, { detail: 'ä'.repeat(400) }), 'ä'.repeat(300), 400],
    ['a structured detail', reply(422, { detail: { code: 'x' } }), 'Pallu-Anfrage fehlgeschlagen (422).', 422],
    ['no JSON', reply(502, 'Bad gateway'), 'Pallu-Anfrage fehlgeschlagen (502).', 502],
    ['a success that is no JSON', reply(200, '<html>'), 'Pallu lieferte keine gültige JSON-Antwort.', 200],
  ])('%s', async (_name, response, message, statusCode) => {
    answers.push(response);
    const error = await pallu.topicList().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(pallu.PalluApiError);
    expect((error as pallu.PalluApiError).message).toBe(message);
    expect((error as pallu.PalluApiError).status).toBe(statusCode);
  });

  it('passes an abort on unchanged', async () => {
    const controller = new AbortController();
    controller.abort();
    const error = await pallu.scanStatus({ signal: controller.signal }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DOMException);
    expect((error as DOMException).name).toBe('AbortError');
  });
});
