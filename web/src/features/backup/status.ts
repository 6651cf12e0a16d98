// The status record of the backup and restore commands, checked before anything on the page trusts it.

export const BACKUP_PHASES = [
  'inventory',
  'waiting',
  'snapshot',
  'restarting',
  'encrypting',
  'verifying',
  'publishing',
  'prepared',
  'applying',
  'recovery_halt',
  'resuming',
  'rolled_back',
  'complete',
  'cancelled',
  'failed',
] as const;

export type BackupPhase = (typeof BACKUP_PHASES)[number];
export type BackupKind = 'backup' | 'restore';
export type RestoreOutcome = 'restored' | 'rolled_back';

export interface BackupBlockers {
  native: { native_writers: number; ulko_sessions: number };
  backend_count: number | null;
  wait_confirmation_required: boolean;
  backend: Record<string, number> | null;
}

export interface BackupPreview {
  app_version: string;
  build_revision: string;
  format_version: 1;
  scope: string[];
  exclusions: string[];
  reacquire_categories: string[];
  counts: { files: number; bytes: number };
  created_at?: string;
  estimated_bytes?: number;
  required_free_bytes?: number;
  available_work_bytes?: number;
  vault_display?: string | null;
  managed_vault?: string;
  reconnect_categories?: string[];
  blockers?: BackupBlockers;
  /** Carried through unread; checked only when a finished restore applies it. */
  ui_preferences?: unknown;
}

export interface BackupResult {
  completed_at: string;
  completed_files: number;
  completed_bytes: number;
  restore_outcome: RestoreOutcome | null;
}

export interface LastSuccessfulBackup {
  operation_id: string;
  cipher_digest: string;
  completed_at: string;
  completed_files: number;
  completed_bytes: number;
}

export interface BackupStatus {
  operation_id: string;
  kind: BackupKind;
  phase: BackupPhase;
  generation: number;
  completed_files: number;
  completed_bytes: number;
  error_code: string | null;
  cipher_digest: string | null;
  preview: BackupPreview | null;
  result: BackupResult | null;
  last_successful_backup: LastSuccessfulBackup | null;
}

const LIST_MAX = 128;
const LIST_ENTRY_MAX = 4096;

class InvalidStatus extends Error {
  constructor() {
    super('invalid_status');
  }
}

function fail(): never {
  throw new InvalidStatus();
}

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function object(value: unknown): Obj {
  return isObject(value) ? value : fail();
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : fail();
}

function nonEmpty(value: unknown): string {
  const s = text(value);
  return s.length > 0 ? s : fail();
}

function nullableText(value: unknown): string | null {
  return value === null || value === undefined ? null : text(value);
}

/** A non-negative safe integer. */
function count(value: unknown): number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value >= 0 ? value : fail();
}

function finite(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : fail();
}

function date(value: unknown): string {
  const s = text(value);
  return Number.isNaN(Date.parse(s)) ? fail() : s;
}

function list(value: unknown): string[] {
  if (!Array.isArray(value) || value.length > LIST_MAX) fail();
  return value.map((entry) => (typeof entry === 'string' && entry.length <= LIST_ENTRY_MAX ? entry : fail()));
}

// The native side writes null for a value it does not have, so null counts as absent here.
function optional<T>(record: Obj, key: string, read: (value: unknown) => T): T | undefined {
  const value = record[key];
  return value === undefined || value === null ? undefined : read(value);
}

function blockers(value: unknown): BackupBlockers {
  const record = object(value);
  const native = object(record.native);
  const backendCount = record.backend_count === null ? null : count(record.backend_count);
  if (typeof record.wait_confirmation_required !== 'boolean') fail();
  let backend: Record<string, number> | null = null;
  if (record.backend !== null) {
    const entries = object(record.backend);
    backend = {};
    for (const [key, n] of Object.entries(entries)) backend[key] = count(n);
  }
  return {
    native: { native_writers: count(native.native_writers), ulko_sessions: count(native.ulko_sessions) },
    backend_count: backendCount,
    wait_confirmation_required: record.wait_confirmation_required,
    backend,
  };
}

function preview(value: unknown): BackupPreview | null {
  if (value === null || value === undefined) return null;
  const record = object(value);
  const counts = object(record.counts);
  if (record.format_version !== 1) fail();
  const out: BackupPreview = {
    app_version: text(record.app_version),
    build_revision: text(record.build_revision),
    format_version: 1,
    scope: list(record.scope),
    exclusions: list(record.exclusions),
    reacquire_categories: list(record.reacquire_categories),
    counts: { files: count(counts.files), bytes: count(counts.bytes) },
  };
  const createdAt = optional(record, 'created_at', date);
  if (createdAt !== undefined) out.created_at = createdAt;
  for (const key of ['estimated_bytes', 'required_free_bytes', 'available_work_bytes'] as const) {
    const n = optional(record, key, count);
    if (n !== undefined) out[key] = n;
  }
  if ('vault_display' in record) out.vault_display = nullableText(record.vault_display);
  const managed = optional(record, 'managed_vault', text);
  if (managed !== undefined) out.managed_vault = managed;
  const reconnect = optional(record, 'reconnect_categories', list);
  if (reconnect !== undefined) out.reconnect_categories = reconnect;
  const held = optional(record, 'blockers', blockers);
  if (held !== undefined) out.blockers = held;
  if (record.ui_preferences !== undefined && record.ui_preferences !== null) out.ui_preferences = record.ui_preferences;
  return out;
}

function result(value: unknown): BackupResult | null {
  if (value === null || value === undefined) return null;
  const record = object(value);
  const outcome = record.restore_outcome;
  if (outcome !== null && outcome !== 'restored' && outcome !== 'rolled_back') fail();
  return {
    completed_at: date(record.completed_at),
    completed_files: count(record.completed_files),
    completed_bytes: count(record.completed_bytes),
    restore_outcome: outcome,
  };
}

function lastSuccess(value: unknown): LastSuccessfulBackup | null {
  if (value === null || value === undefined) return null;
  const record = object(value);
  return {
    operation_id: nonEmpty(record.operation_id),
    cipher_digest: text(record.cipher_digest),
    completed_at: date(record.completed_at),
    completed_files: count(record.completed_files),
    completed_bytes: count(record.completed_bytes),
  };
}

/** The status in a command's answer; anything that breaks its rules throws "invalid_status". */
export function validateBackupStatus(value: unknown): BackupStatus {
  const record = object(value);
  const phase = record.phase;
  if (typeof phase !== 'string' || !(BACKUP_PHASES as readonly string[]).includes(phase)) fail();
  const kind = record.kind;
  if (kind !== 'backup' && kind !== 'restore') fail();
  if (typeof record.generation !== 'number' || !Number.isSafeInteger(record.generation)) fail();
  const status: BackupStatus = {
    operation_id: nonEmpty(record.operation_id),
    kind,
    phase: phase as BackupPhase,
    generation: record.generation,
    completed_files: finite(record.completed_files),
    completed_bytes: finite(record.completed_bytes),
    error_code: nullableText(record.error_code),
    cipher_digest: nullableText(record.cipher_digest),
    preview: preview(record.preview),
    result: result(record.result),
    last_successful_backup: lastSuccess(record.last_successful_backup),
  };
  if (status.phase === 'complete' && !status.result) fail();
  if (status.phase === 'prepared') {
    if (!status.preview?.created_at || status.preview.managed_vault === undefined || status.cipher_digest === null) fail();
  }
  return status;
}

/** A restore that ended, with the restored or the previous data in place. */
export function isFinishedRestore(status: BackupStatus | null): status is BackupStatus & { result: BackupResult } {
  return !!status && status.kind === 'restore' && status.phase === 'complete' && !!status.result?.restore_outcome;
}
