import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MarkdownText } from '../../lib/markdown/MarkdownText';
import { EMPTY_RUN, errorKey, readRunDetail, readRunList, runReducer, sourceHref, statusLineText, type RunAction, type RunState } from './rules';

describe('source links', () => {
  it.each([
    ['https://example.org/a?b=1', 'https://example.org/a?b=1'],
    ['  http://example.org  ', 'http://example.org/'],
    ['HTTPS://EXAMPLE.ORG/x', 'https://example.org/x'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)', null],
    ['\tjavascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['vbscript:msgbox(1)', null],
    ['file:///etc/passwd', null],
    ['mailto:a@b.c', null],
    ['//evil.example/path', null],
    ['/relative/path', null],
    ['', null],
    [42, null],
  ])('%j opens as %j', (url, href) => {
    expect(sourceHref(url)).toBe(href);
  });
});

describe('hostile Markdown in reports and chat answers', () => {
  it.each([
    '<script>window.x=1</script>',
    '<img src=x onerror="window.x=1">',
    '[click](javascript:window.x=1)',
    '**bold** <a href="javascript:alert(1)">a</a>',
    '## Title\n\n<iframe src="https://evil.example"></iframe>',
    '![pic](https://evil.example/track.png)',
    '```html\n<script>alert(1)</script>\n```',
    '| a | b |\n| --- | --- |\n| <svg onload=alert(1)> | x |',
  ])('%j stays text', (markdown) => {
    const { container } = render(<MarkdownText text={markdown} />);
    expect(container.querySelectorAll('script, img, iframe, a, svg')).toHaveLength(0);
    expect([...container.querySelectorAll('*')].some((el) => [...el.attributes].some((a) => a.name.startsWith('on')))).toBe(false);
  });
});

describe('error codes', () => {
  it.each([
    ['not_configured', 'notConfigured'],
    ['invalid_key', 'invalidKey'],
    ['rate_limited', 'rateLimited'],
    ['quota_exhausted', 'quotaExhausted'],
    ['budget_exhausted', 'budgetExhausted'],
    ['timeout', 'timeout'],
    ['invalid_request', 'invalidRequest'],
    ['invalid_response', 'unavailable'],
    ['partial', 'partial'],
    ['error', 'generic'],
    ['toString', 'unavailable'],
    ['__proto__', 'unavailable'],
    [null, 'unavailable'],
  ])('%j → %s', (code, key) => {
    expect(errorKey(code)).toBe(key);
  });
});

const t = (key: string, options?: Record<string, unknown>) => (options ? `${key}${JSON.stringify(options)}` : key);
const n = (value: number) => String(value);

describe('status lines', () => {
  it.each([
    [{ phase: 'planning', round: 1, totalRounds: 1 }, 'shell.seskar.status.phases.planning{"personaName":"Lumen"}'],
    [{ phase: 'searching', round: null, totalRounds: null }, 'shell.seskar.status.phases.searching{"personaName":"Lumen"}'],
    [
      { phase: 'searching', round: 1, totalRounds: 3 },
      'shell.seskar.status.round{"formattedRound":"1","formattedTotalRounds":"3","phase":"shell.seskar.status.phases.searching{\\"personaName\\":\\"Lumen\\"}"}',
    ],
    [{ key: 'shell.seskar.status.spoken' }, 'shell.seskar.status.spoken'],
    [null, ''],
  ] as const)('%j', (line, text) => {
    expect(statusLineText(t, line, 'Lumen', n)).toBe(text);
  });
});

const run = (...actions: RunAction[]) => actions.reduce<RunState>(runReducer, EMPTY_RUN);
const event = (type: string, data: Record<string, unknown> = {}): RunAction => ({ type: 'event', event: type, data });
const started: RunAction = { type: 'started', id: '5', title: 'Q', estimated: 0.1 };

describe('the followed run', () => {
  it('collects plan, sources, report and comment; an unknown phase reads as working', () => {
    const state = run(
      started,
      event('seskar_status', { phase: 'dancing', round: 1, total_rounds: 2 }),
      event('seskar_plan', { queries: ['a', 3, 'b'], title: '  ' }),
      event('seskar_source', { citation_index: 1, title: 'S', url: 'https://x.example' }),
      event('seskar_source', { title: 'no index' }),
      event('seskar_report', { content_md: '# R' }),
      event('seskar_comment', { comment: 'C' }),
    );
    expect(state).toMatchObject({
      title: 'Q',
      subQuestions: ['a', 'b'],
      report: '# R',
      comment: 'C',
      running: true,
      statusLine: { phase: 'working', round: 1, totalRounds: 2 },
    });
    expect(state.sources).toEqual([{ citation_index: 1, title: 'S', url: 'https://x.example' }]);
  });

  it.each([
    [{ status: 'completed' }, { running: false, status: 'completed', statusLine: { key: 'shell.seskar.status.spoken' }, error: null }],
    [{ status: 'cancelled' }, { running: false, status: 'cancelled', statusLine: { key: 'shell.seskar.status.cancelled' }, error: null }],
    [{ status: 'partial' }, { running: false, status: 'partial', statusLine: { key: 'shell.seskar.errors.partial' }, error: null }],
    [
      { status: 'failed', failure_reason: 'timeout' },
      { running: false, status: 'failed', statusLine: null, error: 'timeout' },
    ],
    [
      { status: 'failed', failure_reason: 'something_new' },
      { running: false, status: 'failed', statusLine: null, error: 'unavailable' },
    ],
  ])('completion %j', (data, expected) => {
    expect(run(started, event('seskar_complete', data))).toMatchObject(expected);
  });

  it('an error event stops the run and clears the status line', () => {
    expect(run(started, event('seskar_error'))).toMatchObject({ running: false, error: 'generic', statusLine: null });
  });

  it.each([
    ['failed', 'rate_limited', null, 'rateLimited', false],
    ['failed', null, null, 'unavailable', false],
    ['partial', null, { key: 'shell.seskar.errors.partial' }, null, false],
    ['active', null, { key: 'shell.seskar.status.stillRunning' }, null, true],
    ['completed', null, null, null, false],
  ])('an opened %s run', (status, reason, statusLine, error, running) => {
    const detail = readRunDetail({ title: '', query: 'Query', status, sources: [], failure_reason: reason });
    expect(run({ type: 'opened', id: '1', detail })).toMatchObject({ title: 'Query', statusLine, error, running });
  });

  it('after completion the costs and sources are read again', () => {
    const detail = readRunDetail({
      status: 'completed',
      estimated_cost_usd: 0.1,
      actual_cost_usd: 0.2,
      sources: [
        { citation_index: 1, title: 'a', url: 'u' },
        { citation_index: 2, title: 'b', url: 'v' },
      ],
    });
    const state = run(started, event('seskar_source', { citation_index: 1, title: 'a', url: 'u' }), event('seskar_complete', { status: 'completed' }), {
      type: 'refreshed',
      detail,
    });
    expect(state).toMatchObject({ estimated: 0.1, actual: 0.2 });
    expect(state.sources).toHaveLength(2);
  });

  it('reads list items leniently', () => {
    expect(readRunList({ runs: [{ id: 3, title: '', query: 'q', status: 'x', created_at: '2026-01-01 00:00:00', depth: 'odd' }, { title: 'no id' }] })).toEqual(
      [{ id: '3', title: '', query: 'q', status: 'x', createdAt: '2026-01-01 00:00:00', depth: 'standard', rounds: null, sourceCount: null }],
    );
  });
});
