// A model provider's failure as the chat receives it (from a socket error or a request's detail).

export const PROVIDER_CODES = [
  'provider.auth_missing', 'provider.auth_invalid', 'provider.access_denied', 'provider.quota_exhausted',
  'provider.rate_limited', 'provider.unavailable', 'provider.request_unsupported', 'provider.unknown',
] as const;

const LOCAL_MODEL_CODES: Record<string, string> = {
  apple_context_too_large: 'shell.desktopChat.localModelContextTooLarge',
  apple_schema_unsupported: 'shell.desktopChat.localModelUnsupported',
  apple_input_unsupported: 'shell.desktopChat.localModelUnsupported',
  model_not_ready: 'shell.desktopChat.localModelNotReady',
  temporarily_unavailable: 'shell.desktopChat.localModelNotReady',
  bridge_unavailable: 'shell.desktopChat.localModelUnavailable',
  os_unsupported: 'shell.desktopChat.localModelUnavailable',
  device_not_eligible: 'shell.desktopChat.localModelUnavailable',
  intelligence_disabled: 'shell.desktopChat.localModelDisabled',
  safety_refused: 'shell.desktopChat.localModelRefused',
  local_context_too_small: 'shell.desktopChat.localModelContextTooSmall',
};

const LOCAL_FAILURE_CODES: Record<string, string> = {
  locale_unsupported: 'shell.desktopChat.localModelUnsupported',
  apple_model_unsupported: 'shell.desktopChat.localModelUnsupported',
  apple_output_limit_invalid: 'shell.desktopChat.localModelUnsupported',
  bridge_response_too_large: 'shell.desktopChat.localModelUnsupported',
  bridge_integrity_error: 'shell.desktopChat.localModelUnavailable',
  bridge_protocol_error: 'shell.desktopChat.localModelUnavailable',
  binary_integrity_error: 'shell.desktopChat.localModelUnavailable',
  start_failed: 'shell.desktopChat.localModelUnavailable',
  start_timeout: 'shell.desktopChat.localModelUnavailable',
  crashed: 'shell.desktopChat.localModelUnavailable',
  bridge_request_too_large: 'shell.desktopChat.localModelContextTooLarge',
  gate: 'shell.desktopChat.localModelNotReady',
  stopped: 'shell.desktopChat.localModelNotReady',
  binary_unavailable: 'shell.desktopChat.localModelNotReady',
  cancelled: 'providerErrors.codes.unknown',
  empty_stream: 'providerErrors.codes.unknown',
};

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
const PROVIDER_SET: ReadonlySet<string> = new Set(PROVIDER_CODES);

function isFailureCode(code: unknown): code is string {
  return typeof code === 'string' && (PROVIDER_SET.has(code) || code in LOCAL_MODEL_CODES || code in LOCAL_FAILURE_CODES);
}

function identifier(value: unknown): string | null {
  return typeof value === 'string' && IDENTIFIER.test(value) ? value : null;
}

export function parseProviderFailure(value: unknown): ProviderFailure | null {
  if (!value || typeof value !== 'object') return null;
  const outer = value as Record<string, unknown>;
  const detail = outer.detail && typeof outer.detail === 'object' ? (outer.detail as Record<string, unknown>) : outer;
  const code = detail.code ?? detail.error_code;
  if (!isFailureCode(code)) return null;
  const retryAfter = detail.retry_after_seconds;
  return {
    code,
    connection_id: identifier(detail.connection_id),
    role: identifier(detail.role),
    retryable: detail.retryable === true,
    retry_after_seconds:
      typeof retryAfter === 'number' && Number.isInteger(retryAfter) && retryAfter >= 0 && retryAfter <= 3600 ? retryAfter : null,
    request_id: typeof detail.request_id === 'string' && UUID_V4.test(detail.request_id) ? detail.request_id : null,
  };
}

export function providerFailureKey(failure: ProviderFailure): string {
  if (failure.code in LOCAL_MODEL_CODES) return LOCAL_MODEL_CODES[failure.code];
  if (failure.code in LOCAL_FAILURE_CODES) return LOCAL_FAILURE_CODES[failure.code];
  if (PROVIDER_SET.has(failure.code)) return `providerErrors.codes.${failure.code.slice('provider.'.length)}`;
  return 'providerErrors.codes.unknown';
}
