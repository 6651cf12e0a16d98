import { describe, expect, it } from 'vitest';
import type { PalluEntry } from './api';
import { captureKind, captureSeed, companionPermitted, initialForm, submitEditor, toggleTopic, type EditorForm } from './editor';
import { compareEntries, appendPage, insertEntry, monthBreaks } from './timeline';

const entry = (over: Partial<PalluEntry> = {}): PalluEntry => ({
  id: '0f8fad5b-d9cb-469f-a165-70867728950e',
  kind: 'moment',
  state: 'visible',
  perspective: 'shared',
  proposed_by: 'user',
  title: 'Walk',
  shared_summary: null,
  companion_note: null,
  occurred_at: '2026-11-30T18:00:00Z',
  recall_policy: 'never',
  highlighted: false,
  topics: [],
  artifacts: [],
  source: { session_id: 'a3bb189e-8bf9-3888-9912-ace4e6543002', message_ids: [1], available: true },
  ...over,
});

describe('capture seed', () => {
  const sentence80 = `${'a'.repeat(79)}.`;
  const sentence81 = `${'b'.repeat(80)}.`;
  it.each([
    [
      'several sentences give the first',
      'Heute war schön! Wir   liefen\nam Fluss.',
      'Heute war schön!',
      'Heute war schön! Wir   liefen\nam Fluss.',
      'presence',
    ],
    ['a first sentence of exactly 80 is taken whole', `${sentence80} More.`, sentence80, `${sentence80} More.`, 'presence'],
    ['a first sentence of 81 becomes 79 and an ellipsis', `${sentence81} More.`, `${'b'.repeat(79)}…`, `${sentence81} More.`, 'presence'],
    [
      'trailing blanks go before the ellipsis',
      `${'c'.repeat(78)}  ${'d'.repeat(10)}`,
      `${'c'.repeat(78)}…`,
      `${'c'.repeat(78)}  ${'d'.repeat(10)}`,
      'presence',
    ],
    ['a lone URL gives no meaning and no recall', '  https://example.org/a?b=c ', 'https://example.org/a?b=c', null, 'never'],
    ['a decimal point is no sentence end', 'Pi is 3.14 today', 'Pi is 3.14 today', 'Pi is 3.14 today', 'presence'],
  ])('%s', (_name, text, title, meaning, recall) => {
    const seed = captureSeed({ text, savedId: 1 });
    expect(seed).toMatchObject({ title, meaning, recall, perspective: 'shared' });
  });

  it('an emoji title is cut by characters, never inside one', () => {
    const seed = captureSeed({ text: '🌊'.repeat(90), savedId: 1 });
    expect(Array.from(seed.title)).toHaveLength(80);
    expect(seed.title.endsWith('🌊…')).toBe(true);
  });

  it('a meaning is cut to 500 characters', () => {
    expect(Array.from(captureSeed({ text: 'ü'.repeat(600), savedId: 1 }).meaning ?? '')).toHaveLength(500);
  });

  it.each([
    [{ text: '', savedId: 1, attachmentCount: 2 }, 'image'],
    [{ text: '  ', savedId: 1 }, 'moment'],
  ])('an empty text falls back to %j', (message, fallback) => {
    expect(captureSeed(message)).toMatchObject({ title: '', titleFallback: fallback, meaning: null, recall: 'never' });
  });

  it.each<[string, { text: string; attachments?: unknown[] }, number[], string]>([
    ['a lone URL from one message', { text: 'https://example.org' }, [5], 'artifact'],
    ['a text with a link', { text: 'Look: http://x.org/y' }, [5], 'artifact'],
    ['an image', { text: '', attachments: [{}] }, [5], 'artifact'],
    ['a URL over a pair', { text: 'https://example.org' }, [4, 5], 'moment'],
    ['plain text', { text: 'We laughed.' }, [5], 'moment'],
  ])('kind of %s', (_name, message, ids, kind) => {
    expect(captureKind({ savedId: 5, ...message }, ids)).toBe(kind);
  });
});

describe('editor form', () => {
  it.each<[string, Partial<PalluEntry>, string, boolean]>([
    ['unresolved starts shared', { perspective: 'unresolved' }, 'shared', false],
    ['companion proposed by the companion keeps it', { perspective: 'companion', proposed_by: 'companion' }, 'companion', true],
    ['companion found by the extractor keeps it', { perspective: 'companion', proposed_by: 'extractor' }, 'companion', true],
    ['companion proposed by the user does not', { perspective: 'companion', proposed_by: 'user' }, 'shared', false],
    ['user stays user', { perspective: 'user' }, 'user', false],
  ])('%s', (_name, over, perspective, permitted) => {
    const e = entry(over);
    expect(initialForm(e).perspective).toBe(perspective);
    expect(companionPermitted(e)).toBe(permitted);
  });

  it('takes the entry first, then the seed, then the defaults', () => {
    expect(initialForm(null, null)).toEqual({ title: '', meaning: '', perspective: 'shared', recall: 'never', topicIds: [], newTopic: '' });
    expect(initialForm(null, { title: 'T', meaning: 'M', perspective: 'shared', recall: 'presence' })).toMatchObject({
      title: 'T',
      meaning: 'M',
      recall: 'presence',
    });
    const e = entry({ title: 'E', shared_summary: 'S', recall_policy: 'presence', topics: [{ id: 'x', label: 'X' }] });
    expect(initialForm(e)).toMatchObject({ title: 'E', meaning: 'S', recall: 'presence', topicIds: ['x'] });
  });

  const form = (over: Partial<EditorForm>): EditorForm => ({
    title: 'Walk',
    meaning: '',
    perspective: 'shared',
    recall: 'never',
    topicIds: [],
    newTopic: '',
    ...over,
  });
  it.each<[string, Partial<EditorForm>, boolean, string | null]>([
    ['a blank title', { title: '  ' }, false, 'titleRequired'],
    ['80 emoji', { title: '🌊'.repeat(80) }, false, null],
    ['81 characters', { title: 'x'.repeat(81) }, false, 'titleTooLong'],
    ['a meaning of 501', { meaning: 'x'.repeat(501) }, false, 'summaryTooLong'],
    ['recall without meaning', { recall: 'presence', meaning: '   ' }, false, 'recallNeedsMeaning'],
    ['companion without permission', { perspective: 'companion' }, false, 'companionNotPermitted'],
    ['companion with permission', { perspective: 'companion' }, true, null],
    ['a topic of 81', { newTopic: 'y'.repeat(81) }, false, 'topicTooLong'],
    ['the first failing check wins', { title: '', recall: 'presence' }, false, 'titleRequired'],
  ])('%s', (_name, over, permitted, error) => {
    const outcome = submitEditor(form(over), permitted);
    expect('error' in outcome ? outcome.error.key.split('.').pop() : null).toBe(error);
  });

  it('hands over trimmed values, an empty meaning and label as null, and collapses blanks in a new topic', () => {
    expect(submitEditor(form({ title: ' Walk ', meaning: '  ', newTopic: '  ' }), false)).toEqual({
      result: { title: 'Walk', meaning: null, perspective: 'shared', recall: 'never', topicIds: [], newTopicLabel: null },
    });
    expect(submitEditor(form({ newTopic: ' Long   walks \n home ' }), false)).toMatchObject({ result: { newTopicLabel: 'Long walks home' } });
  });

  it('refuses a fourth topic and removes a chosen one', () => {
    expect(toggleTopic(['a', 'b', 'c'], 'd')).toEqual({ topicIds: ['a', 'b', 'c'], error: { key: 'shell.pallu.editor.errors.tooManyTopics' } });
    expect(toggleTopic(['a', 'b', 'c'], 'b')).toEqual({ topicIds: ['a', 'c'], error: null });
  });
});

describe('chronicle order', () => {
  const a = entry({ id: '00000000-0000-4000-8000-00000000000a' });
  const b = entry({ id: '00000000-0000-4000-8000-00000000000b' });
  const older = entry({ id: '00000000-0000-4000-8000-00000000000c', occurred_at: '2026-10-01T09:00:00Z' });

  it('orders equal times by id, the greater first, and newer before older', () => {
    expect([older, a, b].sort(compareEntries).map((e) => e.id.slice(-1))).toEqual(['b', 'a', 'c']);
  });

  it('inserting replaces the entry with the same id', () => {
    const list = insertEntry([a, b], { ...a, title: 'Changed' });
    expect(list.map((e) => e.title)).toEqual(['Walk', 'Changed']);
  });

  it('an older page never shows an entry twice', () => {
    expect(appendPage([b, a], [a, older]).map((e) => e.id.slice(-1))).toEqual(['b', 'a', 'c']);
  });

  it('marks the first entry of each month', () => {
    expect(monthBreaks([b, a, older])).toEqual([true, false, true]);
  });
});
