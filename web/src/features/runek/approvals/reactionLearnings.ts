// Style suggestions learned from the user's reactions: the record, its requests and the rules of
// the list's edit form and failures.
import { apiGet, apiPatch, apiPost, ServiceRequestError } from '../../../lib/service/client';

export interface Learning {
  id: string;
  revision: number;
  dimension?: string;
  status?: 'proposed' | 'accepted';
  statement?: string;
  applies_when?: string;
  conflicts_with?: string | null;
  source_message_ids?: Array<string | number>;
  created_at?: string;
  updated_at?: string;
}

export interface ReactionLearnings {
  enabled: boolean;
  analysis_status?: string;
  proposed: Learning[];
  accepted: Learning[];
  unexplained_negative_count: number;
}

export interface LearningSource {
  message_id: string | number;
  timestamp?: string;
  reactions?: string[];
  user_turn?: string | null;
  reply?: string;
}

export const STATEMENT_LIMIT = 400;
export const APPLIES_WHEN_LIMIT = 240;

/** A failed request: its status, the service's code when the detail is an object, and a message naming the path. */
export class LearningRequestError extends Error {
  constructor(
    readonly path: string,
    readonly status: number | undefined,
    readonly code: string | undefined,
  ) {
    super(`${path} failed: ${status ?? 'no answer'}`);
    this.name = 'LearningRequestError';
  }
}

async function call<T>(path: string, run: () => Promise<T>): Promise<T> {
  try {
    return await run();
  } catch (error) {
    const status = error instanceof ServiceRequestError ? error.status : undefined;
    const detail = error instanceof ServiceRequestError ? (error.body as { detail?: unknown } | undefined)?.detail : undefined;
    const code =
      detail && typeof detail === 'object' && typeof (detail as { code?: unknown }).code === 'string' ? (detail as { code: string }).code : undefined;
    throw new LearningRequestError(path, status, code);
  }
}

const list = (value: unknown): Learning[] =>
  Array.isArray(value) ? value.filter((e): e is Learning => !!e && typeof e === 'object' && typeof (e as Learning).id === 'string') : [];

export async function loadLearnings(): Promise<ReactionLearnings> {
  const answer = await call('/api/reaction-learnings', () => apiGet<Partial<ReactionLearnings>>('/api/reaction-learnings'));
  return {
    enabled: answer?.enabled !== false,
    analysis_status: answer?.analysis_status,
    proposed: list(answer?.proposed),
    accepted: list(answer?.accepted),
    unexplained_negative_count: Number(answer?.unexplained_negative_count ?? 0) || 0,
  };
}

export async function loadLearningSources(id: string): Promise<LearningSource[]> {
  const path = `/api/reaction-learnings/${encodeURIComponent(id)}/sources`;
  const answer = await call(path, () => apiGet<{ sources?: LearningSource[] }>(path));
  return Array.isArray(answer?.sources) ? answer.sources : [];
}

export interface LearningEdit {
  statement: string;
  applies_when: string;
}

export function acceptLearning(entry: Learning, edit?: LearningEdit) {
  const path = `/api/reaction-learnings/${encodeURIComponent(entry.id)}/accept`;
  return call(path, () => apiPost(path, { expected_revision: entry.revision, ...(edit ?? {}) }));
}

export function saveLearning(entry: Learning, edit: LearningEdit) {
  const path = `/api/reaction-learnings/${encodeURIComponent(entry.id)}`;
  return call(path, () => apiPatch(path, { expected_revision: entry.revision, ...edit }));
}

export function dropLearning(entry: Learning, how: 'reject' | 'delete') {
  const path = `/api/reaction-learnings/${encodeURIComponent(entry.id)}/${how}`;
  return call(path, () => apiPost(path, { expected_revision: entry.revision }));
}

const codePoints = (text: string) => [...text].length;

/** The edit form's texts, trimmed, or null while one is blank or too long (counted in characters, not UTF-16 units). */
export function validEdit(statement: string, appliesWhen: string): LearningEdit | null {
  const s = statement.trim();
  const a = appliesWhen.trim();
  if (!s || !a || codePoints(s) > STATEMENT_LIMIT || codePoints(a) > APPLIES_WHEN_LIMIT) return null;
  return { statement: s, applies_when: a };
}

/** The notice for a failed action: the limit, a stale revision, or anything else. */
export function learningFailureKey(error: unknown): 'limit' | 'stale' | 'error' {
  if (error instanceof LearningRequestError && error.status === 409) return error.code === 'limit_reached' ? 'limit' : 'stale';
  return 'error';
}
