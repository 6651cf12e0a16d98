// The service's full-text search over the user's content.
import { bool, type Check, checkAnswer, list, num, obj, opt, optList, str, where } from '../../lib/service/answerShape';
import { apiBaseUrl, apiFetch, requestHeaders } from '../../lib/service/client';
import { isCommandTarget, type CommandTarget } from './recent';

export interface TextPart {
  text: string;
  mark: boolean;
}

export interface SearchHit {
  target: CommandTarget;
  title: string;
  title_parts: TextPart[];
  snippet_parts: TextPart[];
  date?: string;
  flags?: string[];
}

export interface SearchAnswer {
  groups: { key: string; hits: SearchHit[]; has_more: boolean }[];
  top?: { group: string; index: number };
  chat_index_state?: string;
  degraded?: string[];
}

const textPart = obj({ text: str, mark: bool });
const searchHit: Check<SearchHit> = obj({
  target: where(isCommandTarget),
  title: str,
  title_parts: list(textPart),
  snippet_parts: list(textPart),
  date: opt(str),
  flags: optList(str),
});
const searchAnswer: Check<SearchAnswer> = obj({
  groups: list(obj({ key: str, hits: list(searchHit), has_more: bool })),
  top: opt(obj({ group: str, index: num })),
  chat_index_state: opt(str),
  degraded: optList(str),
});

export class SearchError extends Error {
  constructor(readonly status: number) {
    super(`POST /api/search failed: ${status}`);
  }
}

export async function searchContent(q: string, options: { limit?: number; groups?: string[]; signal?: AbortSignal } = {}): Promise<SearchAnswer> {
  const body: Record<string, unknown> = { q };
  if (options.limit !== undefined) body.limit = options.limit;
  if (options.groups) body.groups = options.groups;
  const response = await apiFetch(`${apiBaseUrl()}/api/search`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...requestHeaders() },
    body: JSON.stringify(body),
    signal: options.signal,
  });
  if (!response.ok) throw new SearchError(response.status);
  return checkAnswer(searchAnswer, await response.json(), 'POST /api/search');
}
