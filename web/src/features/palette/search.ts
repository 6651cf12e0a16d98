// The service's full-text search over the user's content.
import { apiBaseUrl, apiFetch, requestHeaders } from '../../lib/service/client';
import type { CommandTarget } from './recent';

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

export class SearchError extends Error {
  constructor(readonly status: number) {
    super(`POST /api/search failed: ${status}`);
  }
}

export async function searchContent(
  q: string,
  options: { limit?: number; groups?: string[]; signal?: AbortSignal } = {},
): Promise<SearchAnswer> {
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
  return (await response.json()) as SearchAnswer;
}
