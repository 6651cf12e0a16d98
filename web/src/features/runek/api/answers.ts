// The shapes of the answers the administration tabs read; each tab refuses an answer out of shape and
// shows its own load error instead of failing while it draws.
import { any, bool, type Check, list, nullable, num, obj, opt, optList, record, shaped, str } from '../../../lib/service/answerShape';
import type { AutoCorrection, Candidate, HandoffOffer, MemoryAction } from '../approvals/approvals';
import type { UserFileIndex } from './automations';
import type { KnowledgeEntry, SourceTarget } from '../knowledge/knowledge';
import type { MemoryEntry } from '../memory/memory';

const sourceTarget: Check<SourceTarget> = obj({ kind: opt(str), view: opt(str), entity_id: opt(str), relative_path: opt(str) });

// Overview (GET /api/runek/now)
const knowledgeItem = obj({ id: str, area: str, title: nullable(str), gist: str, source_ref: opt(nullable(str)), created_at: str });
const workItem = obj({ id: str, kind: str, title: str, state: str, updated_at: str, source_target: opt(nullable(obj({ kind: opt(str), view: opt(str) }))) });
export const runekNow = obj({
  approvals: obj({ total: num, by_kind: record(num) }),
  work: obj({ items: list(workItem), coverage: opt(nullable(obj({ level: opt(str) }))) }),
  new_knowledge: obj({ items: list(knowledgeItem), total: num, by_area: record(num) }),
});
/** The operations tab reads only the failed work items of the same answer. */
export const runekNowWork = obj({
  work: opt(obj({ items: optList(obj({ id: opt(str), kind: opt(str), state: opt(str), title: opt(str), job_id: opt(str) })) })),
});

export const wikiSummary = obj({ summary: opt(obj({ memory_total: opt(num), knowledge_total: opt(num), retrieval_eligible: opt(num) })) });

// Costs (GET /api/cockpit/summary, /balance, /calibration)
const costEntry = obj({ key: str, calls: opt(num), cost: opt(nullable(num)), known_cost: opt(nullable(num)), cost_coverage: opt(str), tokens: opt(num) });
const usageWindow = obj({
  known_cost: opt(num),
  unknown_cost_calls: opt(num),
  total_calls: opt(num),
  total_tokens: opt(num),
  total_reasoning_tokens: opt(num),
  free_calls: opt(num),
  by_role: opt(list(costEntry)),
  by_provider: opt(list(costEntry)),
  by_source: opt(list(costEntry)),
});
export const cockpitSummary = obj({
  windows: opt(record(usageWindow)),
  sparkline: opt(list(obj({ day: opt(str), cost: opt(num), unknown_calls: opt(num) }))),
});
export const cockpitBalance = obj({ ok: opt(bool), limit: opt(nullable(num)), remaining: opt(nullable(num)), usage: opt(nullable(num)) });
export const cockpitCalibration = obj({
  overall: opt(obj({ n: opt(num) })),
  areas: opt(record(obj({ n: opt(num), avg_estimated: opt(num), avg_actual: opt(num), mean_abs_error_pct: opt(num) }))),
});
export const automationsOverview = obj({
  operation_state: opt(str),
  coverage: opt(obj({ state: opt(str), observed_external: opt(num), required_external: opt(num) })),
  operational: opt(
    obj({
      active_runs: opt(num),
      active_leases: opt(num),
      last_incident: opt(nullable(obj({ kind: opt(str), reason_code: opt(str), occurred_at: opt(str) }))),
    }),
  ),
});
export const activityFeed = obj({
  events: optList(obj({ id: str, kind: opt(str), source_area: opt(str), title: opt(str), gist: opt(str), source_ref: opt(str), created_at: opt(str) })),
  next_cursor: opt(nullable(str)),
});

// Knowledge (GET /api/runek/wiki, /api/runek/wiki/search)
const knowledgeEntry: Check<KnowledgeEntry> = obj({
  id: str,
  area: str,
  title: opt(nullable(str)),
  gist: opt(str),
  created_at: opt(str),
  surfaced_at: opt(nullable(str)),
  importance: opt(str),
  availability: opt(str),
  source_ref: opt(str),
  projection_path: opt(nullable(str)),
  provenance_id: opt(nullable(str)),
  source_target: opt(nullable(sourceTarget)),
});
export const wikiPage = obj({
  knowledge: opt(obj({ items: optList(knowledgeEntry), next_cursor: opt(nullable(str)), total: opt(num) })),
  areas: opt(list(obj({ area: str, count: num }))),
  summary: opt(obj({ knowledge_total: opt(num), retrieval_eligible: opt(num), memory_total: opt(num) })),
  projection: opt(obj({ limit_per_area: opt(num), pending: opt(num) })),
});
const searchResult: Check<Record<string, unknown>> = (value, path) => {
  const kind = obj({ type: str })(value, path);
  if (kind.type === 'knowledge') return knowledgeEntry(value, path) as unknown as Record<string, unknown>;
  if (kind.type === 'memory') return obj({ id: opt(nullable(str)), content: opt(str) })(value, path);
  return obj({ path: opt(str), snippet: opt(str) })(value, path);
};
export const wikiSearch = obj({ mode: opt(str), results: optList(searchResult) });

// Memory (GET /memory/summary, /api/reaction-learnings)
const memoryEntry: Check<MemoryEntry> = obj({
  id: str,
  content: str,
  category: str,
  importance: str,
  status: opt(str),
  source: opt(str),
  provenance: opt(nullable(obj({ source_kind: opt(str), revision: opt(num), logical_id: opt(str), recorded_at: opt(str) }))),
  created_at: opt(str),
  valid_until: opt(nullable(str)),
});
export const memorySummary = obj({
  active: optList(obj({ category: str, memories: list(memoryEntry) })),
  history: optList(memoryEntry),
  counts: opt(obj({ active: opt(num) })),
});
export const acceptedLearnings = obj({ accepted: opt(list(any)) });

// Approvals
const memoryText = obj({ content: opt(str) });
const candidate: Check<Candidate> = obj({
  id: str,
  content: opt(str),
  ends: opt(num),
  conflict_memory: opt(nullable(memoryText)),
  conflict_memory_id: opt(nullable(str)),
  gate_reason: opt(nullable(str)),
  source_kind: opt(str),
  source_ref: opt(str),
  source_label: opt(str),
  import_check_stale: opt(bool),
  category: opt(str),
  importance: opt(str),
  event_date: opt(str),
  created_at: opt(str),
  confidence: opt(num),
});
export const promotionCandidates = obj({ candidates: optList(candidate) });
export const dreamingReviews = obj({
  reviews: optList(
    obj({
      id: str,
      keep_choice: opt(str),
      merged_content: opt(str),
      memory_a: opt(memoryText),
      memory_b: opt(memoryText),
      relation: opt(str),
      cosine: opt(num),
    }),
  ),
});
const memoryAction: Check<MemoryAction> = obj({
  id: str,
  version: num,
  digest: str,
  candidate_type: opt(str),
  preview: opt(str),
  due_date: opt(nullable(str)),
  source_evidence_id: opt(nullable(str)),
});
export const memoryActions = obj({ candidates: optList(memoryAction) });
const handoffOffer: Check<HandoffOffer> = obj({
  event_id: str,
  source_area: opt(str),
  title: opt(nullable(str)),
  gist: opt(nullable(str)),
  targets: opt(list(obj({ key: str, label: opt(str) }))),
});
export const handoffOffers = obj({ offers: optList(handoffOffer) });
const memorySide = opt(nullable(obj({ content: opt(nullable(str)), status: opt(str) })));
const autoCorrection: Check<AutoCorrection> = obj({
  id: str,
  kind: opt(str),
  old_memory: memorySide,
  new_memory: memorySide,
  decided_at: opt(str),
  revertible: opt(bool),
});
export const autoCorrections = obj({ corrections: optList(autoCorrection) });

// Routines and user files (GET /api/automations/v3/user-files)
const schedule = obj({ kind: str, at: opt(nullable(str)), expression: opt(nullable(str)), timezone: opt(nullable(str)), catchup: opt(nullable(str)) });
const target = obj({ user_id: opt(str), edition: opt(str), companion_id: opt(nullable(str)), target_binding_id: opt(str) });
const definition = obj({
  automation_id: opt(str),
  title: opt(str),
  prompt: opt(str),
  enabled: opt(bool),
  revision: opt(num),
  notify: opt(nullable(bool)),
  editions: opt(list(str)),
  schedule: opt(schedule),
  target: opt(target),
  model_role: opt(nullable(str)),
  destination: opt(nullable(str)),
  quiet: opt(nullable(str)),
  away: opt(nullable(str)),
  source_kind: opt(str),
  source_urls: opt(list(str)),
  runtime: opt(nullable(obj({ effective_enabled: opt(bool), reason_code: opt(nullable(str)) }))),
});
const userFileItem = obj({
  automation_id: str,
  revision: num,
  archived: opt(bool),
  parse_status: str,
  parse_reason_code: opt(nullable(str)),
  definition: opt(nullable(definition)),
});
const routineFacts = obj({
  next_run_at: opt(nullable(str)),
  missed_slot_at: opt(nullable(str)),
  timezone: opt(nullable(str)),
  last_run: opt(nullable(obj({ status: str, scheduled_for: opt(nullable(str)), manual: opt(bool), late: opt(bool), reason_code: opt(nullable(str)) }))),
});
export const userFileIndex: Check<UserFileIndex> = obj({
  items: list(userFileItem),
  next_cursor: opt(nullable(str)),
  edition: opt(str),
  index_complete: opt(bool),
  writer_active: opt(bool),
  operational_degraded: opt(bool),
  runtime_policy: opt(
    nullable(
      obj({
        executor_enabled: opt(bool),
        provider_consent: opt(bool),
        monthly_cost_units: opt(nullable(num)),
        policy_revision: opt(num),
        effective_enabled: opt(bool),
        reason_code: opt(nullable(str)),
        routines_paused: opt(bool),
      }),
    ),
  ),
  routines: opt(
    nullable(obj({ timezone: opt(nullable(str)), cost_units_used: opt(nullable(num)), vault_restart_required: opt(bool), items: opt(record(routineFacts)) })),
  ),
});

export { shaped };
