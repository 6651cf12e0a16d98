// Typed calls of the service's two automation families: the current one below /api/automations/v3 and
// the older job list below /automations, which is used only when the current one is absent.
import { apiGet, apiPatch, apiPost, apiPut } from '../../../lib/service';
import { shaped, userFileIndex } from './answers';
import type { UserFileDefinition, UserFileSchedule, UserFileTarget } from '../../../lib/routines/definition';

export type { UserFileDefinition, UserFileSchedule, UserFileTarget } from '../../../lib/routines/definition';

const V3 = '/api/automations/v3';
const enc = encodeURIComponent;

export interface CoverageIssue {
  reason_code?: string;
  subject_ids?: string[];
}

export interface ExternalRuntime {
  runtime_id: string;
  title_key?: string | null;
  description_key?: string | null;
  state?: string | null;
  error_code?: string | null;
  retired?: boolean;
  trigger?: { mode?: string | null; rule?: string | null; next_at?: string | null } | null;
  last_checked_at?: string | null;
  last_progress_at?: string | null;
  health?: { status?: string | null; state?: string | null } | null;
  capabilities?: string[];
}

export interface AutomationOverview {
  operation_state?: 'ok' | 'attention' | 'error' | 'unknown' | string;
  complete?: boolean;
  degraded?: boolean;
  operational_degraded?: boolean;
  coverage?: {
    state?: string;
    observed_external?: number | null;
    adapted_external?: number | null;
    required_external?: number | null;
    issues?: CoverageIssue[];
  } | null;
  automation_v3_recovery?: { state?: string; reason_code?: string | null; obstacles_active?: number | null } | null;
  automation_v3_driver_reason?: string | null;
  operational?: {
    available?: boolean;
    active_runs?: number;
    active_attempts?: number;
    active_leases?: number;
    notifications_finished?: number;
    notifications_started?: number;
    notifications_pending?: number;
    socket_failed?: number;
    deliveries_by_status?: Record<string, number>;
    push_by_status?: Record<string, number>;
    last_incident?: { kind?: string; reason_code?: string; occurred_at?: string } | null;
  } | null;
  external_runtimes?: ExternalRuntime[];
  retirement?: { definitions?: unknown[] } | null;
}

export interface AutomationRun {
  run_id: string;
  definition_id?: string;
  status: string;
  updated_at?: string | null;
  terminal_reason_code?: string | null;
}

export interface ModelStepRecord {
  step: string;
  role: string;
  default_role: string;
  model?: string | null;
}

export interface DefinitionInstance {
  instance_id: string;
  runtime?: { next_run?: string | null; last_run?: string | null; last_status?: string | null }[];
  health?: { status?: string }[];
  current_run?: { available?: boolean; run?: AutomationRun | null } | null;
  legacy_health?: unknown[];
}

export interface AutomationDefinition {
  definition_id: string;
  automation_class?: 'system_service' | 'product_routine' | 'companion_behavior' | string;
  title_key?: string | null;
  description_key?: string | null;
  domain?: string | null;
  definition_version?: number | string | null;
  v3_execution?: { owned?: boolean; active?: boolean } | null;
  provider_policy?: { mode?: string; purpose?: string; consent?: string; model_steps?: ModelStepRecord[] } | null;
  effective_controls?: Record<string, boolean>;
  toggle_readiness?: { surface_available?: boolean } | null;
  action_readiness?: { action_surface_available?: boolean; action_mode?: string; handler_bound?: boolean } | null;
  instances?: DefinitionInstance[];
  default_trigger?: unknown;
  catchup_policy?: unknown;
  delivery_class?: string | null;
  delivery_policy?: { destination?: string; target?: string; quiet?: string; away?: string } | null;
  delivery_effect?: string | null;
  source_relationship?: string | null;
  contact_policy?: { cooldown_seconds?: number; daily_limit?: number; weekly_limit?: number } | null;
  concurrency_policy?: { pool?: string; scope_key?: string; limit?: number; lease_seconds?: number; dedupe?: string } | null;
  data_scopes?: string[];
  capabilities?: string[];
  health_components?: { name: string }[];
}

export interface DefinitionSettings {
  stored_override?: { revision?: number; enabled_override?: boolean | null } | null;
  runtime_effective?: boolean;
  effective_enabled?: boolean;
}

export interface RunDetail {
  run: AutomationRun;
  attempts?: unknown[];
  events?: unknown[];
  delivery?: { delivery_status?: string | null } | null;
  cancellation_allowed?: boolean;
}

export interface RunConfirmation {
  request_id: string;
  confirmation_token: string;
  expires_at: string;
}

export type RunMode = 'execute' | 'confirm' | 'reconcile' | 'dry_run';

export interface RuntimePolicy {
  executor_enabled?: boolean;
  provider_consent?: boolean;
  monthly_cost_units?: number | null;
  policy_revision?: number;
  effective_enabled?: boolean;
  reason_code?: string | null;
  routines_paused?: boolean;
}

export interface UserFileItem {
  automation_id: string;
  revision: number;
  archived?: boolean;
  parse_status: string;
  parse_reason_code?: string | null;
  definition?: UserFileDefinition | null;
}

export interface RoutineLastRun {
  status: string;
  scheduled_for?: string | null;
  manual?: boolean;
  late?: boolean;
  reason_code?: string | null;
}

export interface RoutineFacts {
  next_run_at?: string | null;
  missed_slot_at?: string | null;
  timezone?: string | null;
  last_run?: RoutineLastRun | null;
}

export interface RoutinesBlock {
  timezone?: string | null;
  cost_units_used?: number | null;
  vault_restart_required?: boolean;
  items?: Record<string, RoutineFacts>;
}

export interface UserFileIndex {
  items: UserFileItem[];
  next_cursor?: string | null;
  edition?: string;
  index_complete?: boolean;
  writer_active?: boolean;
  operational_degraded?: boolean;
  runtime_policy?: RuntimePolicy | null;
  routines?: RoutinesBlock | null;
}

export interface ValidationPreview {
  title?: string;
  revision?: number;
  delivery_class?: string;
  destination?: string;
  quiet?: string;
  away?: string;
  source_count?: number;
  target: UserFileTarget;
  schedule?: UserFileSchedule;
  provider?: { model_role?: string; consent_granted?: boolean; monthly_cost_units?: number };
  runtime?: { effective_enabled?: boolean; reason_code?: string | null };
}

export interface FileHistory {
  automation_id: string;
  complete?: boolean;
  items: { revision: number; status: string; size?: number | null; hash?: string | null; reason?: string | null }[];
}

export interface ManualRun {
  state: string;
  reason_code?: string | null;
}

export interface QuietHours {
  timezone: string;
  start: string;
  end: string;
}

export interface DeliveryMode {
  stored?: { revision?: number; mode?: string; away_until?: string | null; quiet_hours?: QuietHours | null } | null;
  effective?: {
    mode?: string;
    reason_code?: string | null;
    policy_revision?: number;
    proactive_enabled?: boolean;
    background_consent?: boolean;
    monthly_cost_units?: number | null;
    proactive_health_alerts_enabled?: boolean;
    high_severity_alert_override?: boolean;
  } | null;
}

export interface UserFileQuery {
  includeArchived?: boolean;
  limit?: number;
  cursor?: string | null;
  routines?: boolean;
}

export const automationsV3 = {
  overview: () => apiGet<AutomationOverview>(`${V3}/overview`),
  definitions: () => apiGet<{ definitions: AutomationDefinition[] }>(`${V3}/definitions`),
  definition: (id: string) => apiGet<{ definition: AutomationDefinition }>(`${V3}/definitions/${enc(id)}`),
  definitionSettings: (id: string) => apiGet<DefinitionSettings>(`${V3}/definitions/${enc(id)}/settings`),
  saveDefinitionSettings: (id: string, expectedRevision: number, enabledOverride: boolean | null) =>
    apiPatch<DefinitionSettings>(`${V3}/definitions/${enc(id)}/settings`, { expected_revision: expectedRevision, enabled_override: enabledOverride }),
  runs: () => apiGet<{ items: AutomationRun[]; history_complete?: boolean }>(`${V3}/runs`),
  run: (runId: string) => apiGet<RunDetail>(`${V3}/runs/${enc(runId)}`),
  startRun: (id: string, requestId: string, mode: RunMode, confirmationToken?: string) =>
    apiPost<AutomationRun>(`${V3}/definitions/${enc(id)}/runs`, {
      request_id: requestId,
      mode,
      ...(mode === 'confirm' ? { confirmation_token: confirmationToken } : {}),
    }),
  confirmRun: (id: string, requestId: string) => apiPost<RunConfirmation>(`${V3}/definitions/${enc(id)}/run-confirmations`, { request_id: requestId }),
  cancelRun: (runId: string) => apiPost<unknown>(`${V3}/runs/${enc(runId)}/cancel`),
  userFiles: (query: UserFileQuery = {}) =>
    apiGet(`${V3}/user-files`, {
      include_archived: query.includeArchived === false ? 'false' : 'true',
      limit: query.limit,
      cursor: query.cursor ?? undefined,
      routines: query.routines ? 'true' : undefined,
    }).then(shaped(userFileIndex, 'GET /api/automations/v3/user-files')),
  reconcileUserFiles: () => apiPost<UserFileIndex>(`${V3}/user-files/reconcile`),
  validateUserFile: (automationId: string, content: string) =>
    apiPost<{ preview: ValidationPreview }>(`${V3}/user-files/validate`, { automation_id: automationId, content }),
  createUserFile: (automationId: string, content: string, target: UserFileTarget) =>
    apiPost<{ preview: ValidationPreview; created?: unknown }>(`${V3}/user-files`, { automation_id: automationId, content, target_confirmation: target }),
  updateUserFile: (automationId: string, content: string, expectedRevision: number, target: UserFileTarget) =>
    apiPatch<{ preview: ValidationPreview; created?: unknown }>(`${V3}/user-files/${enc(automationId)}`, {
      automation_id: automationId,
      content,
      expected_revision: expectedRevision,
      target_confirmation: target,
    }),
  exportUserFile: (id: string) => apiGet<{ content: string }>(`${V3}/user-files/${enc(id)}/export`),
  userFileHistory: (id: string) => apiGet<FileHistory>(`${V3}/user-files/${enc(id)}/history`),
  exportRevision: (id: string, revision: number) => apiGet<{ content: string }>(`${V3}/user-files/${enc(id)}/history/${revision}/export`),
  previewRevision: (id: string, revision: number) => apiGet<{ preview: ValidationPreview }>(`${V3}/user-files/${enc(id)}/history/${revision}/preview`),
  archiveUserFile: (id: string) => apiPost<unknown>(`${V3}/user-files/${enc(id)}/archive`),
  restoreUserFile: (id: string) => apiPost<unknown>(`${V3}/user-files/${enc(id)}/restore`),
  dryRunUserFile: (id: string) => apiPost<{ source_count?: number }>(`${V3}/user-files/${enc(id)}/dry-run`),
  runNow: (id: string, requestId: string) => apiPost<{ run?: ManualRun | null }>(`${V3}/user-files/${enc(id)}/run-now`, { request_id: requestId }),
  runNowState: (id: string) => apiGet<{ run?: ManualRun | null }>(`${V3}/user-files/${enc(id)}/run-now`),
  saveRuntimePolicy: (body: {
    expected_policy_revision: number;
    expected_edition: string;
    executor_enabled: boolean;
    consent: boolean;
    monthly_cost_units: number;
  }) => apiPatch<RuntimePolicy>(`${V3}/user-files/runtime-policy`, { ...body, confirm_page_only: true }),
  setRoutinesPaused: (expectedPolicyRevision: number, paused: boolean) =>
    apiPatch<unknown>(`${V3}/user-files/routines-paused`, { expected_policy_revision: expectedPolicyRevision, paused }),
  deliveryMode: () => apiGet<DeliveryMode>(`${V3}/delivery-mode`),
  saveDeliveryMode: (body: DeliveryModeWrite) => apiPatch<DeliveryMode>(`${V3}/delivery-mode`, body),
  saveProviderPolicy: (body: { expected_policy_revision: number; consent: boolean; monthly_cost_units: number }) =>
    apiPatch<DeliveryMode>(`${V3}/delivery-provider-policy`, body),
  saveHealthAlertPolicy: (body: { expected_policy_revision: number; enabled: boolean; high_severity_override: boolean }) =>
    apiPatch<DeliveryMode>(`${V3}/health-alert-policy`, body),
};

export interface DeliveryModeWrite {
  expected_revision: number;
  mode: string;
  away_until: string | null;
  quiet_hours: QuietHours | null;
}

export interface LegacyJob {
  name: string;
  enabled?: boolean;
  role?: string | null;
  mode?: string | null;
  last_run?: string | null;
  last_status?: string | null;
  model_override?: string | null;
  resolved_model?: string | null;
  resolved_model_source?: 'job' | 'default' | string | null;
  allowed_controls?: { toggle?: boolean; model?: boolean; run?: boolean } | null;
}

export interface LegacyHealth {
  job_name: string;
  component?: string;
  historical?: boolean;
  status?: string;
  consecutive_failures?: number;
}

export interface LegacyStatus {
  running?: boolean;
  jobs?: LegacyJob[];
  health?: LegacyHealth[];
}

export const automationsLegacy = {
  status: () => apiGet<LegacyStatus>('/automations/status'),
  setModel: (job: string, model: string | null) => apiPut<unknown>(`/automations/${enc(job)}/model`, { model_override: model }),
  run: (job: string) => apiPost<{ status?: string; output_chars?: number; delivered?: boolean }>(`/automations/run/${enc(job)}`),
  toggle: (job: string, enabled: boolean) => apiPut<unknown>(`/automations/${enc(job)}/toggle`, { enabled }),
  vacation: () => apiGet<{ active?: boolean }>('/automations/vacation'),
  setVacation: (active: boolean) => apiPost<unknown>('/automations/vacation', { active }),
};

function failureParts(error: unknown): { status?: number; body?: unknown; message: string } {
  if (!error || typeof error !== 'object') return { message: String(error ?? '') };
  const record = error as { status?: unknown; body?: unknown; message?: unknown };
  return {
    status: typeof record.status === 'number' ? record.status : undefined,
    body: record.body,
    message: typeof record.message === 'string' ? record.message : '',
  };
}

/** The current family is absent: its overview answered 404 with the plain "Not Found" detail. */
export function currentFamilyAbsent(error: unknown): boolean {
  const { status, body } = failureParts(error);
  return status === 404 && !!body && typeof body === 'object' && (body as { detail?: unknown }).detail === 'Not Found';
}

export function failureStatus(error: unknown): number | undefined {
  return failureParts(error).status;
}

export const AUTOMATION_ERROR_CODES = [
  'schedule_too_frequent',
  'source_url_private',
  'source_url_invalid',
  'title_invalid',
  'prompt_body_invalid',
  'schedule_at_invalid',
  'revision_conflict',
  'user_file_not_found',
  'automation_user_files_disabled',
  'frontmatter_invalid',
  'frontmatter_missing',
  'context_window_exceeded',
  'input_unavailable',
  'execution_timeout',
  'source_budget_exceeded',
  'definition_changed',
  'runtime_unavailable',
  'target_confirmation_required',
  'edition_mismatch',
  'timezone_invalid',
  'revision_mismatch',
  'document_too_large',
  'document_invalid',
  'source_urls_invalid',
  'history_conflict',
  'control_forbidden',
  'automation_reads_disabled',
  'automation_overrides_disabled',
  'policy_conflict',
  'editions_missing',
  'run_already_active',
  'executor_disabled',
  'vault_restart_required',
] as const;

export type AutomationErrorCode = (typeof AUTOMATION_ERROR_CODES)[number];
const KNOWN_CODES: ReadonlySet<string> = new Set(AUTOMATION_ERROR_CODES);

export function isAutomationErrorCode(code: unknown): code is AutomationErrorCode {
  return typeof code === 'string' && KNOWN_CODES.has(code);
}

/**
 * The code a failed user-file or run call names: the body's `detail.code` when it is text, else the
 * error's own message when that is a known code, else "generic".
 */
export function automationErrorCode(error: unknown): string {
  const { body, message } = failureParts(error);
  const detail = body && typeof body === 'object' ? (body as { detail?: unknown }).detail : undefined;
  if (detail && typeof detail === 'object') {
    const code = (detail as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  if (isAutomationErrorCode(message)) return message;
  return 'generic';
}

/** A fresh client-made request id for idempotent run requests. */
export function newRequestId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
