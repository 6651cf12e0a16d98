// Rules of the operations tab: the health state, the balance bar, the sparkline and the cost rows.

export type Health = 'error' | 'unknown' | 'attention' | 'unobserved' | 'ok';

export interface OverviewRecord {
  operation_state?: string;
  coverage?: { state?: string; observed_external?: number; required_external?: number };
  operational?: { active_runs?: number; active_leases?: number; last_incident?: { kind?: string; reason_code?: string; occurred_at?: string } | null };
}

export interface WorkItem {
  kind?: string;
  state?: string;
  title?: string;
  job_id?: string;
  id?: string;
}

/** First match wins: failures, then what cannot be known, then partial coverage, then what is not observed. */
export function healthState(input: { failedItems: number; overview: OverviewRecord | null; overviewFailed: boolean; nowFailed: boolean }): Health {
  const { overview } = input;
  if (input.failedItems > 0 || overview?.operation_state === 'error') return 'error';
  if ((input.overviewFailed && !overview) || input.nowFailed || overview?.coverage?.state === 'unavailable') return 'unknown';
  if (overview?.operation_state === 'attention' || overview?.coverage?.state === 'partial') return 'attention';
  if (overview?.operation_state === 'unknown' || overview?.coverage?.state === 'disabled') return 'unobserved';
  return 'ok';
}

export interface BalanceRecord {
  ok?: boolean;
  limit?: number | null;
  remaining?: number | null;
  usage?: number | null;
}

export type BalanceView =
  { kind: 'unavailable' } | { kind: 'unlimited'; usage: number } | { kind: 'limited'; remaining: number; limit: number; percent: number };

/** A limit of 0 leaves nothing to spend: an empty bar rather than 0/0. */
export function balanceView(balance: BalanceRecord | null): BalanceView {
  if (!balance?.ok) return { kind: 'unavailable' };
  if (balance.limit === null || balance.limit === undefined) return { kind: 'unlimited', usage: Number(balance.usage ?? 0) };
  const limit = Number(balance.limit);
  const remaining = Number(balance.remaining ?? 0);
  const raw = limit > 0 ? (remaining / limit) * 100 : 0;
  const percent = Number.isFinite(raw) ? Math.min(100, Math.max(0, raw)) : 0;
  return { kind: 'limited', remaining, limit, percent };
}

export interface SparkPoint {
  day?: string;
  cost?: number;
  unknown_calls?: number;
}

/** Points of the 240 × 36 sparkline, or null when there is nothing to draw. */
export function sparkline(points: SparkPoint[]): { x: number; y: number; unknown: boolean }[] | null {
  if (points.length < 2) return null;
  const max = Math.max(...points.map((p) => Number(p.cost ?? 0)));
  if (!(max > 0)) return null;
  return points.map((p, i) => ({
    x: (i * 240) / (points.length - 1),
    y: 36 - (Number(p.cost ?? 0) / max) * 32 - 2,
    unknown: Number(p.unknown_calls ?? 0) > 0,
  }));
}

export interface CostEntry {
  key: string;
  calls?: number;
  cost?: number | null;
  known_cost?: number | null;
  cost_coverage?: string;
  tokens?: number;
}

export const entryAmount = (e: CostEntry) => Number(e.known_cost ?? e.cost ?? 0);

/** Entries with calls or an unknown cost, the dearest first. */
export function breakdownRows(entries: CostEntry[] | undefined): CostEntry[] {
  return (entries ?? []).filter((e) => Number(e.calls ?? 0) > 0 || e.cost_coverage === 'unknown').sort((a, b) => entryAmount(b) - entryAmount(a));
}

/** The cost cell of a row: unknown, free, or an amount with a partial mark. */
export function costCell(e: CostEntry): { kind: 'unknown' } | { kind: 'free' } | { kind: 'amount'; amount: number; partial: boolean } {
  if (e.cost_coverage === 'unknown') return { kind: 'unknown' };
  if (e.cost_coverage === 'free') return { kind: 'free' };
  return { kind: 'amount', amount: entryAmount(e), partial: e.cost_coverage === 'partial' };
}

/** Groups events by local calendar day in arrival order: "today", "yesterday", an ISO day, or "undated". */
export function dayGroups<T extends { created_at?: string }>(events: T[], now: Date = new Date()): { day: string; events: T[] }[] {
  const key = (d: Date) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
  const today = key(now);
  const yesterday = key(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1));
  const groups: { day: string; events: T[] }[] = [];
  for (const event of events) {
    const at = event.created_at ? new Date(event.created_at) : null;
    const day = !at || Number.isNaN(at.getTime()) ? 'undated' : key(at) === today ? 'today' : key(at) === yesterday ? 'yesterday' : key(at);
    const last = groups.find((g) => g.day === day);
    if (last) last.events.push(event);
    else groups.push({ day, events: [event] });
  }
  return groups;
}
