import { describe, expect, it } from 'vitest';
import {
  documentPrompt,
  hasErrors,
  jsonString,
  newRoutineDraft,
  nowInZone,
  parseCron,
  readRoutineDraft,
  validateRoutine,
  writeRoutineDocument,
  type RoutineDraft,
} from './routineDocument';
import type { UserFileDefinition } from './definition';

const ID = '0b6f1e1c-4b7a-4c3e-9d2a-6f1b2c3d4e5f';
const defaults = { timezone: 'Europe/Berlin', edition: 'alpha' };
const draft = (over: Partial<RoutineDraft>): RoutineDraft => ({ ...newRoutineDraft(ID), title: 'News', prompt: 'Read the news', ...over });

describe('routine document', () => {
  it('writes a new daily routine without sources line by line', () => {
    expect(writeRoutineDocument(draft({ time: '07:05' }), defaults)).toBe(
      [
        '---',
        'schema: qel.user-automation/v2',
        `id: ${ID}`,
        'revision: 1',
        'title: "News"',
        'enabled: true',
        'editions: [alpha]',
        'scope:',
        '  kind: user',
        '  target_binding_id: owner',
        'schedule:',
        '  kind: cron',
        '  expression: "5 7 * * *"',
        '  timezone: "Europe/Berlin"',
        '  catchup: local_day',
        'delivery:',
        '  class: user_visible',
        '  destination:',
        '    kind: presence_chat',
        '  notify: true',
        '  quiet: deliver',
        '  away: deliver',
        'source:',
        '  kind: none',
        'generation:',
        '  model_role: little_assistance',
        'capabilities:',
        '  - generation.prompt',
        '  - delivery.chat',
        '  - notification.push',
        '---',
        'Read the news',
        '',
      ].join('\n'),
    );
  });

  it.each([
    ['weekdays sorted, duplicates dropped', { kind: 'weekdays' as const, days: [1, 0, 1], time: '18:30' }, '  expression: "30 18 * * 0,1"'],
    ['once', { kind: 'once' as const, date: '2027-03-01', time: '09:00' }, '  at: "2027-03-01T09:00"'],
    ['sources without notify', { urls: [' https://a.example/x ', ''] }, '    - "https://a.example/x"'],
    ['title escaped', { title: ' A\u2028B\u0085 "q" ' }, 'title: "A\\u2028B\\u0085 \\"q\\""'],
  ])('writes %s', (_name, over, line) => {
    const text = writeRoutineDocument(draft(over), defaults);
    expect(text.split('\n')).toContain(line);
  });

  it('carries the stored settings of an edited routine and keeps notify and capabilities in step', () => {
    const base: UserFileDefinition = {
      editions: ['alpha', 'beta'],
      quiet: 'persist',
      away: 'persist',
      model_role: 'assistance',
      schedule: { kind: 'cron', expression: '0 8 * * *', timezone: 'America/New_York', catchup: 'skip' },
    };
    const lines = writeRoutineDocument(draft({ base, revision: 4, urls: ['https://a.example'], notify: null }), defaults).split('\n');
    expect(lines).toEqual(
      expect.arrayContaining([
        'revision: 4',
        'editions: [alpha, beta]',
        '  timezone: "America/New_York"',
        '  catchup: skip',
        '  quiet: persist',
        '  model_role: assistance',
        '  - web.read.public',
      ]),
    );
    expect(lines).not.toContain('  notify: true');
    expect(lines).not.toContain('  - notification.push');
    expect(() => writeRoutineDocument(draft({ base: { ...base, editions: [] } }), defaults)).toThrow('editions_missing');
  });

  it('escapes the extra JSON characters in lower-case hex', () => {
    expect(jsonString('\u007f\u009f\u2029')).toBe('"\\u007f\\u009f\\u2029"');
  });

  it.each([
    ['5 7 * * *', { time: '07:05', kind: 'daily', days: [] }],
    ['0 23 * * 7,0,3', { time: '23:00', kind: 'weekdays', days: [0, 3] }],
    ['59 0 * * 1', { time: '00:59', kind: 'weekdays', days: [1] }],
    ['75 7 * * *', null],
    ['0 24 * * *', null],
    ['*/5 * * * *', null],
    ['0 7 1 * *', null],
    ['0 7 * * 8', null],
  ])('reads the cron expression %s', (expression, expected) => {
    expect(parseCron(expression)).toEqual(expected);
  });

  it('reads a stored routine back into the draft it was written from', () => {
    const original = draft({
      kind: 'weekdays',
      days: [1, 5],
      time: '06:45',
      urls: ['https://a.example/news'],
      notify: true,
      prompt: 'Line one\n\n---\n\nafter a rule',
    });
    const text = writeRoutineDocument(original, defaults);
    const definition: UserFileDefinition = {
      title: 'News',
      enabled: true,
      notify: true,
      editions: ['alpha'],
      source_kind: 'public_web',
      source_urls: ['https://a.example/news'],
      schedule: { kind: 'cron', expression: '45 6 * * 1,5', timezone: 'Europe/Berlin', catchup: 'local_day' },
    };
    const back = readRoutineDraft(definition, text, ID, 3);
    expect(back).toMatchObject({
      id: ID,
      revision: 4,
      kind: 'weekdays',
      days: [1, 5],
      time: '06:45',
      urls: ['https://a.example/news'],
      notify: true,
      prompt: 'Line one\n\n---\n\nafter a rule',
    });
  });

  it.each([
    ['a once routine', { kind: 'once', at: '2027-01-02T08:15' }, { kind: 'once', date: '2027-01-02', time: '08:15' }],
    ['an unusual cron', { kind: 'cron', expression: '0 */2 * * *' }, null],
  ])('reads %s', (_name, schedule, expected) => {
    const back = readRoutineDraft({ title: 'x', schedule: schedule as UserFileDefinition['schedule'], editions: ['alpha'] }, '---\nid: x\n---\nP', ID, 1);
    expect(back === null ? null : { kind: back.kind, date: back.date, time: back.time }).toEqual(expected);
  });

  it('leaves vault-source routines to the expert editor', () => {
    expect(readRoutineDraft({ source_kind: 'vault_files', schedule: { kind: 'cron', expression: '0 7 * * *' } }, '', ID, 1)).toBeNull();
  });

  it.each([
    ['front matter then prompt', '---\na: 1\n---\n  Hello  \n', 'Hello'],
    ['a Markdown rule in the prompt stays', '---\na: 1\n---\nTop\n---\nBottom\n', 'Top\n---\nBottom'],
    ['no front matter', 'Just text\n', 'Just text'],
  ])('takes the prompt: %s', (_name, text, prompt) => {
    expect(documentPrompt(text)).toBe(prompt);
  });
});

describe('routine validation', () => {
  const now = '2027-01-10T12:00';
  it.each<[string, Partial<RoutineDraft>, object]>([
    ['a good daily routine', {}, {}],
    ['empty title', { title: '  ' }, { title: 'titleRequired' }],
    ['control character in title', { title: 'a\u0007b' }, { title: 'title_invalid' }],
    ['lone surrogate in title', { title: 'a\ud800b' }, { title: 'title_invalid' }],
    ['tab and emoji are fine', { title: 'a\tb 😀' }, {}],
    ['empty prompt', { prompt: ' ' }, { prompt: 'promptRequired' }],
    ['prompt too long', { prompt: 'x'.repeat(12_001) }, { prompt: 'promptTooLong' }],
    ['prompt at the limit', { prompt: `  ${'x'.repeat(12_000)}  ` }, {}],
    ['bad time', { time: '7:00' }, { time: 'timeRequired' }],
    ['weekdays without days', { kind: 'weekdays', days: [] }, { days: 'weekdaysRequired' }],
    ['once without date', { kind: 'once', date: '' }, { date: 'dateRequired' }],
    ['once at now', { kind: 'once', date: '2027-01-10', time: '12:00' }, { date: 'inPast' }],
    ['once one minute later', { kind: 'once', date: '2027-01-10', time: '12:01' }, {}],
    ['http source', { urls: ['http://a.example'] }, { urls: { 0: 'urlHttps' } }],
    ['fragment', { urls: ['', 'https://a.example/#x'] }, { urls: { 1: 'urlInvalid' } }],
    ['user name', { urls: ['https://me@a.example/'] }, { urls: { 0: 'urlInvalid' } }],
    ['not a URL', { urls: ['news please'] }, { urls: { 0: 'urlInvalid' } }],
    ['too long', { urls: [`https://a.example/${'x'.repeat(490)}`] }, { urls: { 0: 'urlInvalid' } }],
  ])('%s', (_name, over, expected) => {
    const errors = validateRoutine(draft(over), now);
    expect(errors).toEqual(expected);
    expect(hasErrors(errors)).toBe(Object.keys(expected).length > 0);
  });

  it('gives the wall-clock time of a zone, and nothing for an unknown zone', () => {
    const at = new Date('2027-01-10T11:30:00Z');
    expect(nowInZone('Europe/Berlin', at)).toBe('2027-01-10T12:30');
    expect(nowInZone('Nowhere/City', at)).toBe('');
  });
});
