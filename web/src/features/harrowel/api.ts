// The debate area's calls of the local service.
import { apiBaseUrl, apiFetch, apiGet, apiPost, apiPut } from '../../lib/service';
import { readRoster, type Advocate } from './rules';

export interface HarrowelConfig {
  roster: Advocate[];
  qelProvider: string | null;
  qelModel: string | null;
  minAdvocates: number;
  maxAdvocates: number;
}

export interface DebateRecord {
  id: string;
  topic: string;
  title: string;
  status: string;
  totalRounds: number;
  roster: Advocate[];
  theses: Record<string, string>;
  updatedAt: string;
  estimatedCost: number | null;
  actualCost: number | null;
  miniSummary: string;
  messages?: unknown;
  syntheses?: unknown;
}

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown) => (typeof value === 'string' ? value : '');
const optionalText = (value: unknown) => (typeof value === 'string' && value ? value : null);
const numberOr = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const cost = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

export function readConfig(value: unknown): HarrowelConfig {
  const record = isRecord(value) ? value : {};
  const qelModel = optionalText(record.qel_model);
  return {
    roster: readRoster(record.roster),
    qelProvider: optionalText(record.qel_provider) ?? (qelModel ? 'openrouter' : null),
    qelModel,
    minAdvocates: numberOr(record.min_advocates, 2),
    maxAdvocates: numberOr(record.max_advocates, 8),
  };
}

export function readDebate(value: unknown): DebateRecord | null {
  if (!isRecord(value) || (typeof value.id !== 'string' && typeof value.id !== 'number')) return null;
  const theses: Record<string, string> = {};
  if (isRecord(value.theses)) for (const [key, thesis] of Object.entries(value.theses)) if (typeof thesis === 'string') theses[key] = thesis;
  return {
    id: String(value.id),
    topic: text(value.topic),
    title: text(value.title),
    status: text(value.status),
    totalRounds: numberOr(value.total_rounds, 0),
    roster: readRoster(value.roster),
    theses,
    updatedAt: text(value.updated_at),
    estimatedCost: cost(value.estimated_cost_usd),
    actualCost: cost(value.actual_cost_usd),
    miniSummary: text(value.mini_summary),
    messages: value.messages,
    syntheses: value.syntheses,
  };
}

const debatePath = (id: string) => `/api/harrowel/debates/${encodeURIComponent(id)}`;

export const harrowelApi = {
  config: async () => readConfig(await apiGet('/api/harrowel/config')),
  saveDefault: async (roster: Advocate[], qelProvider: string | null, qelModel: string | null) =>
    readConfig(await apiPut('/api/harrowel/config', { roster, qel_provider: qelProvider, qel_model: qelModel })),
  frame: async (body: { topic: string; roster: Advocate[]; qel_provider: string | null; qel_model: string | null }) => {
    const answer = await apiPost<unknown>('/api/harrowel/frame', body);
    const record = isRecord(answer) ? answer : {};
    const theses: Record<string, string> = {};
    if (isRecord(record.theses)) for (const [key, thesis] of Object.entries(record.theses)) if (typeof thesis === 'string') theses[key] = thesis;
    return { title: text(record.title), theses };
  },
  estimate: async (rounds: number, advocates: number) => {
    const answer = await apiGet<unknown>('/api/harrowel/cost-estimate', { rounds: String(rounds), advocates: String(advocates) });
    return isRecord(answer) ? cost(answer.estimated_usd) : null;
  },
  start: async (body: Record<string, unknown>) => {
    const answer = await apiPost<unknown>('/api/harrowel/start', body);
    const id = isRecord(answer) ? answer.debate_id : undefined;
    if (typeof id !== 'string' && typeof id !== 'number') throw new Error('start answer without debate id');
    return String(id);
  },
  cancel: (id: string) => apiPost(`${debatePath(id)}/cancel`),
  continueDebate: (id: string, input: string, rounds: number) => apiPost(`${debatePath(id)}/continue`, { input, rounds }),
  list: async () => {
    const answer = await apiGet<unknown>('/api/harrowel/debates');
    const items = isRecord(answer) && Array.isArray(answer.debates) ? answer.debates : [];
    return items.map(readDebate).filter((d): d is DebateRecord => d !== null);
  },
  detail: async (id: string) => {
    const debate = readDebate(await apiGet(debatePath(id)));
    if (!debate) throw new Error('malformed debate');
    return debate;
  },
  /** The debate as Markdown, or null when the service did not answer it. */
  exportMarkdown: async (id: string): Promise<string | null> => {
    const response = await apiFetch(`${apiBaseUrl()}${debatePath(id)}/export`);
    return response.ok ? response.text() : null;
  },
};
