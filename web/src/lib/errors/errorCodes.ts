// Failure codes of the service and the native side, and the text keys the screens show for them.

export interface ErrorParts {
  body?: unknown;
  message?: unknown;
  name?: unknown;
  status?: unknown;
}

export function errorParts(value: unknown): ErrorParts | undefined {
  if (!value || typeof value !== 'object') return undefined;
  const record = value as Record<string, unknown>;
  return { body: record.body, message: record.message, name: record.name, status: record.status };
}

export function errorMessage(value: unknown, fallback: string): string {
  const message = errorParts(value)?.message;
  return typeof message === 'string' && message ? message : fallback;
}

const DOTTED_CODE = /^[a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*$/;
const PARAM_FIELD = /^[a-z][a-z0-9_]{0,63}$/;
const NUMERIC_PARAMS = ['count', 'limit', 'max', 'min', 'retry_after'] as const;

function detailOf(value: unknown): Record<string, unknown> | null {
  const body = errorParts(value)?.body;
  if (!body || typeof body !== 'object') return null;
  const detail = (body as Record<string, unknown>).detail;
  return detail && typeof detail === 'object' && !Array.isArray(detail) ? (detail as Record<string, unknown>) : null;
}

export function detailCode(value: unknown): string | null {
  const code = detailOf(value)?.code;
  return typeof code === 'string' && DOTTED_CODE.test(code) ? code : null;
}

export type DetailParams = Partial<Record<(typeof NUMERIC_PARAMS)[number], number>> & { field?: string };

export function detailParams(value: unknown): DetailParams {
  const params = detailOf(value)?.params;
  const out: DetailParams = {};
  if (!params || typeof params !== 'object') return out;
  const record = params as Record<string, unknown>;
  for (const name of NUMERIC_PARAMS) {
    const n = record[name];
    if (typeof n === 'number' && Number.isFinite(n)) out[name] = n;
  }
  if (typeof record.field === 'string' && PARAM_FIELD.test(record.field)) out.field = record.field;
  return out;
}

export const PROVIDER_CODES = [
  'provider.auth_missing',
  'provider.auth_invalid',
  'provider.access_denied',
  'provider.quota_exhausted',
  'provider.rate_limited',
  'provider.unavailable',
  'provider.request_unsupported',
  'provider.unknown',
] as const;

const LOCAL = 'shell.desktopChat.';

export const LOCAL_MODEL_CODES: Readonly<Record<string, string>> = {
  apple_context_too_large: `${LOCAL}localModelContextTooLarge`,
  apple_schema_unsupported: `${LOCAL}localModelUnsupported`,
  apple_input_unsupported: `${LOCAL}localModelUnsupported`,
  model_not_ready: `${LOCAL}localModelNotReady`,
  temporarily_unavailable: `${LOCAL}localModelNotReady`,
  bridge_unavailable: `${LOCAL}localModelUnavailable`,
  os_unsupported: `${LOCAL}localModelUnavailable`,
  device_not_eligible: `${LOCAL}localModelUnavailable`,
  intelligence_disabled: `${LOCAL}localModelDisabled`,
  safety_refused: `${LOCAL}localModelRefused`,
  local_context_too_small: `${LOCAL}localModelContextTooSmall`,
};

export const LOCAL_FAILURE_CODES: Readonly<Record<string, string>> = {
  locale_unsupported: `${LOCAL}localModelUnsupported`,
  apple_model_unsupported: `${LOCAL}localModelUnsupported`,
  apple_output_limit_invalid: `${LOCAL}localModelUnsupported`,
  bridge_response_too_large: `${LOCAL}localModelUnsupported`,
  bridge_integrity_error: `${LOCAL}localModelUnavailable`,
  bridge_protocol_error: `${LOCAL}localModelUnavailable`,
  binary_integrity_error: `${LOCAL}localModelUnavailable`,
  start_failed: `${LOCAL}localModelUnavailable`,
  start_timeout: `${LOCAL}localModelUnavailable`,
  crashed: `${LOCAL}localModelUnavailable`,
  bridge_request_too_large: `${LOCAL}localModelContextTooLarge`,
  gate: `${LOCAL}localModelNotReady`,
  stopped: `${LOCAL}localModelNotReady`,
  binary_unavailable: `${LOCAL}localModelNotReady`,
  cancelled: 'providerErrors.codes.unknown',
  empty_stream: 'providerErrors.codes.unknown',
};

const has = (table: Readonly<Record<string, string>>, code: string) => Object.prototype.hasOwnProperty.call(table, code);

function isProviderCode(code: string): boolean {
  return (PROVIDER_CODES as readonly string[]).includes(code);
}

export interface ProviderFailure {
  code: string;
  connection_id: string | null;
  role: string | null;
  retryable: boolean;
  retry_after_seconds: number | null;
  request_id: string | null;
}

const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

export function parseProviderFailure(value: unknown): ProviderFailure | null {
  if (!value || typeof value !== 'object') return null;
  const detail = detailOf(value);
  const source = detail ?? (value as Record<string, unknown>);
  const raw = typeof source.code === 'string' ? source.code : source.error_code;
  if (typeof raw !== 'string') return null;
  if (!isProviderCode(raw) && !has(LOCAL_MODEL_CODES, raw) && !has(LOCAL_FAILURE_CODES, raw)) return null;
  const id = (v: unknown) => (typeof v === 'string' && IDENTIFIER.test(v) ? v : null);
  const after = source.retry_after_seconds;
  return {
    code: raw,
    connection_id: id(source.connection_id),
    role: id(source.role),
    retryable: source.retryable === true,
    retry_after_seconds: typeof after === 'number' && Number.isInteger(after) && after >= 0 && after <= 3600 ? after : null,
    request_id: typeof source.request_id === 'string' && UUID_V4.test(source.request_id) ? source.request_id : null,
  };
}

export function providerFailureKey(failure: Pick<ProviderFailure, 'code'>): string {
  const { code } = failure;
  if (has(LOCAL_MODEL_CODES, code)) return LOCAL_MODEL_CODES[code];
  if (has(LOCAL_FAILURE_CODES, code)) return LOCAL_FAILURE_CODES[code];
  if (isProviderCode(code)) return `providerErrors.codes.${code.slice('provider.'.length)}`;
  return 'providerErrors.codes.unknown';
}

const ASSIST_LENGTH_CODES = new Set(['vault_assist_too_long_for_model', 'journal_assist_selection_too_long']);

export function assistErrorKey(value: unknown, fallbackKey: string): string {
  const own = value && typeof value === 'object' ? (value as Record<string, unknown>).code : undefined;
  const code = detailCode(value) ?? (typeof own === 'string' ? own : null);
  if (code && ASSIST_LENGTH_CODES.has(code)) return 'shell.assistance.errors.tooLongForModel';
  const failure = parseProviderFailure(value);
  if (failure) return providerFailureKey(failure);
  if (code && has(LOCAL_MODEL_CODES, code)) return LOCAL_MODEL_CODES[code];
  return fallbackKey;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export const ONBOARDING_CODES = [
  'onboarding.owner_only',
  'onboarding.vault_path_protected',
  'onboarding.vault_path_file',
  'onboarding.vault_init_failed',
  'onboarding.vault_persist_failed',
  'onboarding.ulko_watcher_failed',
] as const;

export function onboardingErrorText(t: Translate, value: unknown, fallbackKey = 'errors.generic'): string {
  const code = detailCode(value);
  if (code && (ONBOARDING_CODES as readonly string[]).includes(code)) {
    const key = `errors.codes.${code}`;
    const text = t(key, { ...detailParams(value), defaultValue: '' });
    if (text && text !== key) return text;
  }
  return t(fallbackKey);
}

/** Native Ulko codes and the text each one shows. */
export const ULKO_CODES: Readonly<Record<string, string>> = {
  sidecar_unavailable: 'sidecar_unavailable',
  runtime_config: 'runtime_config',
  runtime_config_invalid: 'runtime_config',
  consent_required: 'consent_required',
  model_not_ready: 'model_not_ready',
  capture_unavailable: 'capture_unavailable',
  capture_start: 'capture_unavailable',
  screen_capture: 'capture_unavailable',
  already_recording: 'already_recording',
  not_recording: 'not_recording',
  busy: 'busy',
  task_busy: 'busy',
  empty_transcript: 'empty_transcript',
  model_missing: 'model_missing',
  model_download: 'model_missing',
  model_path: 'model_missing',
  model_source: 'model_source',
  whisper_missing: 'whisper_missing',
  capture_interrupted: 'capture_interrupted',
  interrupted: 'interrupted',
  recovery_interrupted: 'interrupted',
  not_retryable: 'not_retryable',
  recovery_not_retryable: 'not_retryable',
  unreadable: 'unreadable',
  recovery_source: 'unreadable',
  recovery_storage: 'unreadable',
  recovery_session_invalid: 'unreadable',
  transcript_pending: 'transcript_pending',
  transcript_missing: 'transcript_missing',
  transcript_not_ready: 'transcript_missing',
  transcript_unsafe: 'transcript_missing',
  unsupported: 'unsupported',
};

export function ulkoErrorKey(code: unknown, fallbackKey = 'shell.ulko.capture.errors.native'): string {
  if (typeof code !== 'string' || !/^[a-z0-9_]+$/.test(code) || !has(ULKO_CODES, code)) return fallbackKey;
  return `errors.codes.ulko.${ULKO_CODES[code]}`;
}

export function ulkoErrorText(t: Translate, code: unknown, fallbackKey = 'shell.ulko.capture.errors.native'): string {
  return t(ulkoErrorKey(code, fallbackKey));
}

const VOICE = 'errors.codes.presence_voice.';
const VOICE_GROUPS: Record<string, string[]> = {
  [`${VOICE}disabled`]: ['presence_voice_disabled', 'presence_voice_unavailable', 'presence_access_denied'],
  [`${VOICE}consent_required`]: ['presence_voice_consent_required'],
  [`${VOICE}paid_tier_required`]: ['presence_voice_paid_tier_required'],
  [`${VOICE}key_missing`]: ['presence_voice_gemini_key_missing'],
  [`${VOICE}busy`]: ['presence_turn_busy', 'voice_session_conflict'],
  [`${VOICE}history_changed`]: ['history_revision_conflict', 'history_revision_invalid'],
  [`${VOICE}microphone`]: ['microphone_unavailable'],
  [`${VOICE}connection`]: ['connection_lost', 'server_unreachable', 'audio_output_failed', 'voice_token_provisioning_failed', 'voice_context_unavailable'],
  [`${VOICE}transcript`]: [
    'transcript_user_missing',
    'transcript_incomplete',
    'transcript_unconfirmed',
    'voice_turn_conflict',
    'voice_turn_invalid',
    'voice_turn_index_out_of_order',
  ],
  [`${VOICE}session`]: [
    'session_unconfirmed',
    'session_id_invalid',
    'voice_session_id_invalid',
    'voice_session_not_found',
    'voice_session_closed',
    'invalid_response',
    'end_failed',
    'voice_usage_non_monotonic',
    'voice_usage_recording_failed',
  ],
  'shell.presence.voice.errors.history': ['history'],
  'shell.presence.voice.errors.lease': ['lease'],
  'shell.presence.voice.errors.start': ['start_failed'],
};

export const VOICE_CODES: Readonly<Record<string, string>> = Object.fromEntries(
  Object.entries(VOICE_GROUPS).flatMap(([key, codes]) => codes.map((code) => [code, key])),
);

export function voiceErrorKey(value: unknown, fallbackKey = 'shell.presence.voice.errors.start'): string {
  const code = typeof value === 'string' ? value : errorParts(value)?.message;
  return typeof code === 'string' && has(VOICE_CODES, code) ? VOICE_CODES[code] : fallbackKey;
}

export function voiceErrorText(t: Translate, value: unknown, fallbackKey = 'shell.presence.voice.errors.start'): string {
  return t(voiceErrorKey(value, fallbackKey));
}
