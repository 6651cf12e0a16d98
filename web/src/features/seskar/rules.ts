// The research area's rules: records read from the service, error codes, status lines, source links
// and the state of the followed run.
import { normalizeExternalUrl } from '../../lib/service';

export const DEPTHS = ['quick', 'standard', 'deep'] as const;
export type Depth = (typeof DEPTHS)[number];
export const depthOf = (value: unknown): Depth => ((DEPTHS as readonly unknown[]).includes(value) ? (value as Depth) : 'standard');

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const optionalText = (value: unknown) => (typeof value === 'string' ? value : null);
const optionalNumber = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

const ERROR_KEYS: Record<string, string> = {
  not_configured: 'notConfigured',
  invalid_key: 'invalidKey',
  rate_limited: 'rateLimited',
  quota_exhausted: 'quotaExhausted',
  budget_exhausted: 'budgetExhausted',
  timeout: 'timeout',
  unavailable: 'unavailable',
  invalid_request: 'invalidRequest',
  invalid_response: 'unavailable',
  partial: 'partial',
  error: 'generic',
};

/** The error text key for a service code; anything unknown or missing reads as unavailable. */
export function errorKey(code: unknown): string {
  return typeof code === 'string' && Object.hasOwn(ERROR_KEYS, code) ? ERROR_KEYS[code]! : 'unavailable';
}

export const BADGES: Record<string, { key: string; tone: 'warning' | 'success' | 'neutral' | 'danger' }> = {
  active: { key: 'running', tone: 'warning' },
  completed: { key: 'complete', tone: 'success' },
  cancelled: { key: 'cancelled', tone: 'neutral' },
  partial: { key: 'incomplete', tone: 'warning' },
  failed: { key: 'failed', tone: 'danger' },
};
export const badgeOf = (status: string, fallback: 'active' | 'completed') => BADGES[status] ?? BADGES[fallback]!;

export interface Source {
  citation_index: number;
  title: string;
  url: string;
}

export function readSource(value: unknown): Source | null {
  if (!isRecord(value)) return null;
  const index = optionalNumber(value.citation_index);
  if (index === null) return null;
  return { citation_index: index, title: text(value.title), url: text(value.url) };
}

/** Where a source may be opened: http and https addresses only; anything else stays plain text. */
export function sourceHref(url: unknown): string | null {
  return normalizeExternalUrl(url);
}

export interface RunListItem {
  id: string;
  title: string;
  query: string;
  status: string;
  createdAt: string;
  depth: Depth;
  rounds: number | null;
  sourceCount: number | null;
}

export function readRunList(answer: unknown): RunListItem[] {
  const runs = isRecord(answer) && Array.isArray(answer.runs) ? answer.runs : [];
  const out: RunListItem[] = [];
  for (const run of runs) {
    if (!isRecord(run) || (typeof run.id !== 'number' && typeof run.id !== 'string')) continue;
    out.push({
      id: String(run.id),
      title: text(run.title),
      query: text(run.query),
      status: text(run.status),
      createdAt: text(run.created_at),
      depth: depthOf(run.depth),
      rounds: optionalNumber(run.rounds),
      sourceCount: optionalNumber(run.source_count),
    });
  }
  return out;
}

export interface RunDetail {
  title: string;
  query: string;
  status: string;
  sources: Source[];
  report: string | null;
  comment: string | null;
  estimated: number | null;
  actual: number | null;
  failureReason: string | null;
}

export function readRunDetail(value: unknown): RunDetail {
  const record = isRecord(value) ? value : {};
  return {
    title: text(record.title),
    query: text(record.query),
    status: text(record.status),
    sources: (Array.isArray(record.sources) ? record.sources : []).map(readSource).filter((s): s is Source => s !== null),
    report: optionalText(record.report),
    comment: optionalText(record.qel_comment),
    estimated: optionalNumber(record.estimated_cost_usd),
    actual: optionalNumber(record.actual_cost_usd),
    failureReason: optionalText(record.failure_reason),
  };
}

// ---- the followed run ----

export type StatusLine = { key: string } | { phase: string; round: number | null; totalRounds: number | null } | null;

export interface RunState {
  id: string | null;
  title: string;
  status: string;
  subQuestions: string[] | null;
  sources: Source[];
  report: string | null;
  comment: string | null;
  estimated: number | null;
  actual: number | null;
  running: boolean;
  statusLine: StatusLine;
  error: string | null;
}

export const EMPTY_RUN: RunState = {
  id: null,
  title: '',
  status: '',
  subQuestions: null,
  sources: [],
  report: null,
  comment: null,
  estimated: null,
  actual: null,
  running: false,
  statusLine: null,
  error: null,
};

export type RunAction =
  | { type: 'reset' }
  | { type: 'error'; key: string | null }
  | { type: 'started'; id: string; title: string; estimated: number | null }
  | { type: 'opened'; id: string; detail: RunDetail }
  | { type: 'refreshed'; detail: RunDetail }
  | { type: 'event'; event: string; data: Record<string, unknown> };

const PHASES = new Set(['searching', 'planning', 'reflecting', 'synthesizing']);

function openedStatus(detail: RunDetail): Pick<RunState, 'statusLine' | 'error'> {
  if (detail.status === 'failed') return { statusLine: null, error: errorKey(detail.failureReason) };
  if (detail.status === 'partial') return { statusLine: { key: 'shell.seskar.errors.partial' }, error: null };
  if (detail.status === 'active') return { statusLine: { key: 'shell.seskar.status.stillRunning' }, error: null };
  return { statusLine: null, error: null };
}

export function runReducer(state: RunState, action: RunAction): RunState {
  switch (action.type) {
    case 'reset':
      return EMPTY_RUN;
    case 'error':
      return { ...state, error: action.key };
    case 'started':
      return {
        ...EMPTY_RUN,
        id: action.id,
        title: action.title,
        status: 'active',
        estimated: action.estimated,
        running: true,
        statusLine: { key: 'shell.seskar.status.starting' },
      };
    case 'opened': {
      const d = action.detail;
      return {
        ...EMPTY_RUN,
        id: action.id,
        title: d.title || d.query,
        status: d.status,
        sources: d.sources,
        report: d.report,
        comment: d.comment,
        estimated: d.estimated,
        actual: d.actual,
        running: d.status === 'active',
        ...openedStatus(d),
      };
    }
    case 'refreshed':
      // Sources are read again too: the service may have added some after the last event.
      return {
        ...state,
        estimated: action.detail.estimated,
        actual: action.detail.actual,
        sources: action.detail.sources.length ? action.detail.sources : state.sources,
      };
    case 'event':
      return applyEvent(state, action.event, action.data);
  }
}

function applyEvent(state: RunState, type: string, data: Record<string, unknown>): RunState {
  switch (type) {
    case 'seskar_status': {
      const phase = typeof data.phase === 'string' && PHASES.has(data.phase) ? data.phase : 'working';
      return { ...state, statusLine: { phase, round: optionalNumber(data.round), totalRounds: optionalNumber(data.total_rounds) } };
    }
    case 'seskar_plan': {
      const queries = Array.isArray(data.queries) ? data.queries.filter((q): q is string => typeof q === 'string') : [];
      const title = typeof data.title === 'string' && data.title.trim() ? data.title : state.title;
      return { ...state, subQuestions: queries, title };
    }
    case 'seskar_source': {
      const source = readSource(data);
      return source ? { ...state, sources: [...state.sources, source] } : state;
    }
    case 'seskar_report':
      return typeof data.content_md === 'string' ? { ...state, report: data.content_md } : state;
    case 'seskar_comment':
      return typeof data.comment === 'string' ? { ...state, comment: data.comment } : state;
    case 'seskar_complete': {
      const status = text(data.status);
      const done = { ...state, running: false, status };
      if (status === 'cancelled') return { ...done, statusLine: { key: 'shell.seskar.status.cancelled' } };
      if (status === 'failed') return { ...done, statusLine: null, error: errorKey(data.failure_reason) };
      if (status === 'partial') return { ...done, statusLine: { key: 'shell.seskar.errors.partial' } };
      return { ...done, statusLine: { key: 'shell.seskar.status.spoken' } };
    }
    case 'seskar_error':
      return { ...state, running: false, error: 'generic', statusLine: null };
  }
  return state;
}

/** The status line as text; the round shows only when there is more than one. */
export function statusLineText(
  t: (key: string, options?: Record<string, unknown>) => string,
  line: StatusLine,
  personaName: string,
  number: (n: number) => string,
): string {
  if (!line) return '';
  if ('key' in line) return t(line.key);
  const phase = t(`shell.seskar.status.phases.${line.phase}`, { personaName });
  if (line.round !== null && line.totalRounds !== null && line.totalRounds > 1) {
    return t('shell.seskar.status.round', { formattedRound: number(line.round), formattedTotalRounds: number(line.totalRounds), phase });
  }
  return phase;
}
