import { ServiceRequestError } from '../service';
import {
  assistErrorKey,
  detailCode,
  detailParams,
  errorMessage,
  errorParts,
  onboardingErrorText,
  parseProviderFailure,
  providerFailureKey,
  ulkoErrorKey,
  voiceErrorKey,
} from './errorCodes';

const withDetail = (detail: unknown) => ({ body: { detail }, message: 'POST /x failed: 400', status: 400 });
const t = (key: string, options?: Record<string, unknown>) =>
  key === 'errors.codes.onboarding.vault_path_file' ? `file:${String(options?.field ?? '')}` : key === 'errors.codes.onboarding.owner_only' ? '' : `t:${key}`;

describe('error parts', () => {
  it('reads objects and ignores everything else', () => {
    const error = new ServiceRequestError('GET', '/x', 503, { detail: 'busy' });
    expect(errorParts(error)).toEqual({ body: { detail: 'busy' }, message: 'GET /x failed: 503', name: 'ServiceRequestError', status: 503 });
    expect(errorParts('text')).toBeUndefined();
    expect(errorMessage(null, 'fallback')).toBe('fallback');
    expect(errorMessage(new Error(''), 'fallback')).toBe('fallback');
  });

  it.each([
    ['a dotted lower-case code', { code: 'onboarding.vault_path_file' }, 'onboarding.vault_path_file'],
    ['a simple code', { code: 'stt_empty' }, 'stt_empty'],
    ['an upper-case letter', { code: 'onboarding.Vault' }, null],
    ['a part starting with a digit', { code: 'a.1b' }, null],
    ['an empty part', { code: 'a..b' }, null],
    ['a detail text', 'some text', null],
    ['a detail list', [{ code: 'x' }], null],
  ])('detail code from %s', (_name, detail, expected) => {
    expect(detailCode(withDetail(detail))).toBe(expected);
  });

  it('keeps only the known numeric parameters and a safe field name', () => {
    expect(
      detailParams(withDetail({ code: 'x', params: { count: 3, limit: Infinity, max: '9', min: -1, retry_after: 2.5, field: 'vault_path', other: 1 } })),
    ).toEqual({ count: 3, min: -1, retry_after: 2.5, field: 'vault_path' });
    expect(detailParams(withDetail({ code: 'x', params: { field: 'Vault' } }))).toEqual({});
    expect(detailParams(withDetail({ code: 'x', params: { field: 'a'.repeat(65) } }))).toEqual({});
  });
});

describe('provider failures', () => {
  const uuid = '0b6f1e1c-4b7a-4c3e-9d2a-6f1b2c3d4e5f';
  it.each([
    [
      'a provider code in the detail',
      withDetail({ code: 'provider.rate_limited', retryable: true, retry_after_seconds: 30, request_id: uuid }),
      { code: 'provider.rate_limited', connection_id: null, role: null, retryable: true, retry_after_seconds: 30, request_id: uuid },
    ],
    [
      'a plain record with error_code',
      { error_code: 'apple_context_too_large', connection_id: 'openai-1', role: 'chat' },
      { code: 'apple_context_too_large', connection_id: 'openai-1', role: 'chat', retryable: false, retry_after_seconds: null, request_id: null },
    ],
    [
      'retry after 3601 and a retryable string',
      { code: 'provider.unavailable', retryable: 'true', retry_after_seconds: 3601 },
      { code: 'provider.unavailable', connection_id: null, role: null, retryable: false, retry_after_seconds: null, request_id: null },
    ],
    [
      'retry after 2.5, an upper-case UUID, a bad connection id',
      { code: 'provider.unknown', retry_after_seconds: 2.5, request_id: uuid.toUpperCase(), connection_id: '-x' },
      { code: 'provider.unknown', connection_id: null, role: null, retryable: false, retry_after_seconds: null, request_id: null },
    ],
  ])('%s', (_name, value, expected) => {
    expect(parseProviderFailure(value)).toEqual(expected);
  });

  it.each([
    ['an unknown code', { code: 'provider.melted' }],
    ['no code', {}],
    ['text', 'provider.unknown'],
    ['null', null],
  ])('%s is no provider failure', (_name, value) => {
    expect(parseProviderFailure(value)).toBeNull();
  });

  it.each([
    ['provider.auth_missing', 'providerErrors.codes.auth_missing'],
    ['provider.unknown', 'providerErrors.codes.unknown'],
    ['apple_context_too_large', 'shell.desktopChat.localModelContextTooLarge'],
    ['temporarily_unavailable', 'shell.desktopChat.localModelNotReady'],
    ['safety_refused', 'shell.desktopChat.localModelRefused'],
    ['bridge_request_too_large', 'shell.desktopChat.localModelContextTooLarge'],
    ['crashed', 'shell.desktopChat.localModelUnavailable'],
    ['locale_unsupported', 'shell.desktopChat.localModelUnsupported'],
    ['empty_stream', 'providerErrors.codes.unknown'],
    ['something_else', 'providerErrors.codes.unknown'],
  ])('%s → %s', (code, key) => {
    expect(providerFailureKey({ code })).toBe(key);
  });
});

describe('assist, onboarding, Ulko and voice texts', () => {
  it.each([
    ['an assist length detail code', withDetail({ code: 'vault_assist_too_long_for_model' }), 'shell.assistance.errors.tooLongForModel'],
    ['an assist length own code', { code: 'journal_assist_selection_too_long' }, 'shell.assistance.errors.tooLongForModel'],
    ['a provider failure', withDetail({ code: 'provider.quota_exhausted' }), 'providerErrors.codes.quota_exhausted'],
    ['a bare on-device code', { code: 'intelligence_disabled' }, 'shell.desktopChat.localModelDisabled'],
    ['a further on-device code outside a failure record', 'crashed', 'fallback'],
    ['anything else', new Error('x'), 'fallback'],
  ])('assist: %s', (_name, value, expected) => {
    expect(assistErrorKey(value, 'fallback')).toBe(expected);
  });

  it.each([
    ['a known code with its parameter', withDetail({ code: 'onboarding.vault_path_file', params: { field: 'path' } }), 'file:path'],
    ['a known code whose text is empty', withDetail({ code: 'onboarding.owner_only' }), 't:errors.generic'],
    ['a code in capitals', withDetail({ code: 'onboarding.VAULT_PATH_FILE' }), 't:errors.generic'],
    ['an unknown onboarding code', withDetail({ code: 'onboarding.nope' }), 't:errors.generic'],
  ])('onboarding: %s', (_name, value, expected) => {
    expect(onboardingErrorText(t, value)).toBe(expected);
  });

  it.each([
    ['capture_start', 'errors.codes.ulko.capture_unavailable'],
    ['CAPTURE_START', 'shell.ulko.capture.errors.native'],
    ['runtime_config_invalid', 'errors.codes.ulko.runtime_config'],
    ['task_busy', 'errors.codes.ulko.busy'],
    ['recovery_session_invalid', 'errors.codes.ulko.unreadable'],
    ['transcript_unsafe', 'errors.codes.ulko.transcript_missing'],
    ['model_download', 'errors.codes.ulko.model_missing'],
    ['model_source', 'errors.codes.ulko.model_source'],
    ['whisper_missing', 'errors.codes.ulko.whisper_missing'],
    ['capture_interrupted', 'errors.codes.ulko.capture_interrupted'],
    ['constructor', 'shell.ulko.capture.errors.native'],
    [42, 'shell.ulko.capture.errors.native'],
  ])('Ulko %s → %s', (code, key) => {
    expect(ulkoErrorKey(code)).toBe(key);
  });

  it.each([
    ['presence_access_denied', 'errors.codes.presence_voice.disabled'],
    ['voice_session_conflict', 'errors.codes.presence_voice.busy'],
    ['voice_turn_index_out_of_order', 'errors.codes.presence_voice.transcript'],
    ['voice_usage_recording_failed', 'errors.codes.presence_voice.session'],
    ['history', 'shell.presence.voice.errors.history'],
    ['lease', 'shell.presence.voice.errors.lease'],
    ['start_failed', 'shell.presence.voice.errors.start'],
    ['something', 'shell.presence.voice.errors.start'],
  ])('voice %s → %s', (code, key) => {
    expect(voiceErrorKey(code)).toBe(key);
    expect(voiceErrorKey(new Error(code))).toBe(key);
  });
});
