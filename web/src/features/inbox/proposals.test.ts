import { describe, expect, it } from 'vitest';
import { ServiceRequestError } from '../../lib/service/client';
import {
  cardActions,
  errorKey,
  failureCode,
  formatLocal,
  proposalTitle,
  routineDraftOf,
  routineSavePayload,
  splitLabels,
  statusLines,
  switchAllDay,
  taskSavePayload,
  type Proposal,
} from './proposals';

const proposal = (over: Partial<Proposal>): Proposal => ({ id: 'p', proposal_type: 'task', status: 'pending', revision: 1, digest: 'd', payload: {}, ...over });
const MAIL = 'mail.compose.create_draft';

describe('card title', () => {
  it.each([
    ['task', { content: 'Call' }, 'Call'],
    ['mail.compose.create_draft', { subject: 'Hi', title: 'ignored' }, 'Hi'],
    ['documents.file.create_draft', { filename: 'a.md' }, 'a.md'],
    ['note', { title: 42 }, null],
    ['routine.create_draft', {}, null],
  ])('%s %j -> %s', (type, payload, title) => {
    expect(proposalTitle(proposal({ proposal_type: type, payload }))).toBe(title);
  });
});

describe('actions per state', () => {
  it.each([
    ['pending task', proposal({}), { edit: true, reject: true, confirm: 'enabled', retry: false }],
    ['pending paused mail', proposal({ proposal_type: MAIL }), { edit: true, reject: true, confirm: 'none', retry: false }],
    [
      'pending unpaused mail has no composer',
      proposal({ proposal_type: MAIL, action_paused: false }),
      { edit: true, reject: true, confirm: 'disabled', retry: false },
    ],
    ['failed task', proposal({ status: 'failed' }), { edit: false, reject: true, confirm: 'none', retry: true }],
    ['failed paused mail', proposal({ status: 'failed', proposal_type: MAIL }), { edit: false, reject: false, confirm: 'none', retry: false }],
    ['done', proposal({ status: 'done' }), { edit: false, reject: false, confirm: 'none', retry: false }],
    ['executing', proposal({ status: 'executing' }), { edit: false, reject: false, confirm: 'none', retry: false }],
  ])('%s', (_name, p, expected) => {
    expect(cardActions(p)).toEqual(expected);
  });
});

describe('status lines', () => {
  it.each([
    ['paused mail', proposal({ proposal_type: MAIL }), [{ kind: 'paused' }]],
    ['unpaused mail', proposal({ proposal_type: MAIL, action_paused: false }), []],
    [
      'done calendar offers ICS',
      proposal({ proposal_type: 'calendar.event.create_draft', status: 'done', result_kind: 'calendar', result_ref: 'x' }),
      [{ kind: 'result', key: 'shell.inbox.results.calendar', ref: 'x', ics: true, routines: false }],
    ],
    [
      'done routine with unknown result kind',
      proposal({ proposal_type: 'routine.create_draft', status: 'done', result_kind: 'odd', result_ref: 'r' }),
      [{ kind: 'result', key: 'shell.inbox.results.default', ref: 'r', ics: false, routines: true }],
    ],
    ['done without reference', proposal({ status: 'done' }), []],
    ['rejected', proposal({ status: 'rejected' }), [{ kind: 'rejected', key: 'shell.inbox.discarded' }]],
    ['rejected after failure', proposal({ status: 'rejected', error_code: 'lease_expired' }), [{ kind: 'rejected', key: 'shell.inbox.failedDiscarded' }]],
    ['executing', proposal({ status: 'executing' }), [{ kind: 'executing' }]],
    ['failed with known code', proposal({ status: 'failed', error_code: 'target_conflict' }), [{ kind: 'failed', key: 'shell.inbox.errors.target_conflict' }]],
    ['failed with unknown code', proposal({ status: 'failed', error_code: 'boom' }), [{ kind: 'failed', key: 'shell.inbox.errors.generic' }]],
  ])('%s', (_name, p, expected) => {
    expect(statusLines(p)).toEqual(expected);
  });
});

describe('task save payload', () => {
  const lists = [{ slug: 'home', name: 'Home' }];
  it.each([
    [
      'time dropped without a date',
      { due_date: '', due_time: '10:00', list: 'home', priority: 'high' },
      lists,
      { due_date: null, due_time: null, list: 'home', priority: 'high' },
    ],
    [
      'vanished list becomes default once loaded',
      { due_date: '2026-05-01', due_time: '10:00', list: 'gone', priority: 'urgent' },
      lists,
      { due_date: '2026-05-01', due_time: '10:00', list: null, priority: 'medium' },
    ],
    [
      'slug kept while lists are unknown',
      { due_date: '2026-05-01', list: 'gone' },
      null,
      { due_date: '2026-05-01', due_time: null, list: 'gone', priority: 'medium' },
    ],
    ['empty slug is the default list', { list: '' }, lists, { due_date: null, due_time: null, list: null, priority: 'medium' }],
  ])('%s', (_name, payload, known, expected) => {
    expect(taskSavePayload({ content: 'x', extra: 1, ...payload }, known)).toEqual({ content: 'x', extra: 1, ...expected });
  });
});

describe('calendar all-day switch', () => {
  it.each([
    [true, '2026-05-01T09:30', '2026-05-01T10:00', '2026-05-01', '2026-05-01'],
    [false, '2026-05-01', '', '2026-05-01', ''],
    [false, '2026-05-01T09:30:00', '2026-05-01T10:00', '2026-05-01T09:30', '2026-05-01T10:00'],
  ])('all day %s: %s', (allDay, start, end, wantStart, wantEnd) => {
    expect(switchAllDay({ start_local: start, end_local: end, title: 't' }, allDay)).toEqual({
      title: 't',
      all_day: allDay,
      start_local: wantStart,
      end_local: wantEnd,
    });
  });
});

describe('small rules', () => {
  it('labels are split, trimmed and emptied of blanks', () => {
    expect(splitLabels(' a, ,b ,, c')).toEqual(['a', 'b', 'c']);
    expect(splitLabels('')).toEqual([]);
  });

  it.each([
    [new ServiceRequestError('POST', '/x', 409, { detail: { code: 'proposal_stale' } }), 'proposal_stale'],
    [new ServiceRequestError('POST', '/x', 500, { detail: 'oops' }), 'generic'],
    [new ServiceRequestError('POST', '/x', 422, { detail: { code: 7 } }), 'generic'],
    [new Error('network'), 'generic'],
  ])('failure code of %s', (error, code) => {
    expect(failureCode(error)).toBe(code);
    expect(errorKey(code)).toBe(`shell.inbox.errors.${code}`);
  });

  it.each([
    ['2026-05-01', '1 May 2026'],
    ['2026-05-01T09:30', '1 May 2026, 09:30'],
    ['next Friday', 'next Friday'],
  ])('local date %s', (value, shown) => {
    expect(formatLocal(value, 'en-GB')).toBe(shown);
  });
});

describe('routine drafts', () => {
  it.each([
    [
      'weekdays sorted, no date',
      {
        title: ' Run ',
        prompt: ' Check ',
        schedule: { kind: 'weekdays', local_time: '07:30', weekdays: [5, 1, 3], date: '2026-01-01' },
        sources: [' https://a.example ', ''],
        notify: true,
      },
      {
        title: 'Run',
        prompt: 'Check',
        schedule: { kind: 'weekdays', local_time: '07:30', weekdays: [1, 3, 5], date: null },
        sources: ['https://a.example'],
        notify: true,
      },
    ],
    [
      'once keeps its date and drops weekdays; unset notify is left out',
      { title: 'T', prompt: 'P', schedule: { kind: 'once', local_time: '09:00', weekdays: [2], date: '2026-05-01' } },
      { title: 'T', prompt: 'P', schedule: { kind: 'once', local_time: '09:00', weekdays: [], date: '2026-05-01' }, sources: [] },
    ],
    [
      'an unknown kind reads as daily',
      { title: 'T', prompt: 'P', schedule: { kind: 'hourly', local_time: '08:00' }, notify: false },
      { title: 'T', prompt: 'P', schedule: { kind: 'daily', local_time: '08:00', weekdays: [], date: null }, sources: [], notify: false },
    ],
  ])('%s', (_name, payload, saved) => {
    expect(routineSavePayload(routineDraftOf(payload))).toEqual(saved);
  });
});
