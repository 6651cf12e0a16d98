// Rules of the approvals tab: why the companion asks, which buttons a candidate gets, and failure texts.

export interface Candidate {
  id: string;
  content?: string;
  ends?: number;
  conflict_memory?: { content?: string } | null;
  conflict_memory_id?: string | null;
  gate_reason?: string | null;
  source_kind?: string;
  source_ref?: string;
  source_label?: string;
  import_check_stale?: boolean;
  category?: string;
  importance?: string;
  event_date?: string;
  created_at?: string;
  confidence?: number;
}

const REASONS: [string, string][] = [
  ['widerspricht', 'contradiction'],
  ['ende vorgeschlagen', 'endProposed'],
  ['korrektur ohne konfliktziel', 'correctionWithoutTarget'],
  ['identity/critical', 'protected'],
  ['bond', 'bond'],
  ['kategorie', 'category'],
  ['confidence', 'lowConfidence'],
];

export function gateReasonKey(reason: string | null | undefined): string {
  const text = (reason ?? '').trim().toLowerCase();
  return REASONS.find(([start]) => text.startsWith(start))?.[1] ?? 'other';
}

/** For a contradiction without a named target: the quoted part of the reason, „…“. */
export function quotedPart(candidate: Candidate): string | null {
  if (gateReasonKey(candidate.gate_reason) !== 'contradiction' || candidate.conflict_memory_id) return null;
  const reason = candidate.gate_reason ?? '';
  const start = reason.indexOf('„');
  const end = reason.lastIndexOf('“');
  return start >= 0 && end > start ? reason.slice(start + 1, end) : null;
}

export type CandidateCase = 'recheck' | 'end' | 'conflict' | 'plain';

export function candidateCase(c: Candidate): CandidateCase {
  if (c.source_kind === 'import' && c.import_check_stale) return 'recheck';
  if (c.ends === 1) return 'end';
  if (c.conflict_memory_id || c.conflict_memory) return 'conflict';
  return 'plain';
}

const IMPORT_ERRORS = new Set(['memory_changed', 'provider_changed', 'provider_unavailable', 'source_stale', 'manual_import_required']);
const ACCEPT_ERRORS: Record<string, string> = {
  conflict_decision_required: 'conflictDecisionRequired',
  end_decision_required: 'endDecisionRequired',
  end_target_missing: 'endTargetMissing',
  invalid_resolution: 'invalidResolution',
  conflict_target_stale: 'conflictStale',
  source_stale: 'sourceStale',
};
const RELOADING = new Set(['conflict_target_stale', 'source_stale', 'end_target_missing']);

/** The notice key for a refused accept, and whether everything is loaded again. */
export function acceptFailure(c: Candidate, error: string | null | undefined): { key: string; reload: boolean; importText: boolean } {
  if (c.source_kind === 'import' && error && IMPORT_ERRORS.has(error)) {
    return { key: error === 'provider_changed' ? 'memoryImport.providerChanged' : `memoryImport.errors.${error}`, reload: true, importText: true };
  }
  const mapped = error ? ACCEPT_ERRORS[error] : undefined;
  if (mapped) return { key: `shell.runek.confirm.errors.${mapped}`, reload: RELOADING.has(error!), importText: false };
  return { key: `shell.runek.confirm.errors.${c.ends === 1 ? 'endAccept' : 'promotionAccept'}`, reload: false, importText: false };
}

export interface MemoryAction {
  id: string;
  version: number;
  digest: string;
  candidate_type?: string;
  preview?: string;
  due_date?: string | null;
  source_evidence_id?: string | null;
}

export interface HandoffOffer {
  event_id: string;
  source_area?: string;
  title?: string | null;
  gist?: string | null;
  targets?: Array<{ key: string; label?: string }>;
}

export interface AutoCorrection {
  id: string;
  kind?: string;
  old_memory?: { content?: string | null; status?: string } | null;
  new_memory?: { content?: string | null; status?: string } | null;
  decided_at?: string;
  revertible?: boolean;
}

export const HANDOFF_TARGETS = ['fenwrix_task', 'fenwrix_note', 'dusvell', 'ticket_draft', 'calendar_ics'];
export const ACTION_TYPES = ['reminder', 'follow_up', 'task', 'task_draft'];

const REVERT_CODES = new Set(['not_found', 'not_auto_correction', 'unavailable', 'changed_since', 'revert_failed']);

/**
 * The code of a failed undo: the answer's error when it was refused, "not_found" for a 404, else
 * "revert_failed"; codes the screen does not know become "revert_failed".
 */
export function revertErrorCode(answer: { ok?: boolean; error?: string } | null, status?: number): string {
  let code: string;
  if (answer) code = answer.error || 'revert_failed';
  else code = status === 404 ? 'not_found' : 'revert_failed';
  return REVERT_CODES.has(code) ? code : 'revert_failed';
}

const gone = (m: AutoCorrection['old_memory']) => !m || !m.content?.trim() || m.status === 'forgotten';

/** Why a correction cannot be undone: a fact was forgotten, or it changed since. */
export function notRevertibleReason(c: AutoCorrection): 'forgotten' | 'changed' {
  return gone(c.old_memory) || (c.kind !== 'end' && gone(c.new_memory)) ? 'forgotten' : 'changed';
}
