// The codes a memory import fails with, as the import screen and the approvals tab show them.
import { ServiceRequestError } from '../service/client';

export const KNOWN_CODES = [
  'invalid_input',
  'input_too_large',
  'secret_detected',
  'relative_date',
  'scope_changed',
  'handle_expired',
  'payload_changed',
  'memory_changed',
  'request_conflict',
  'unavailable',
  'provider_unavailable',
  'check_failed',
  'source_stale',
  'manual_import_required',
  'too_many',
  'too_long',
  'structure',
  'empty',
  'memory_import_unsupported_type',
  'memory_import_too_large',
  'memory_import_invalid_utf8',
  'memory_import_read_failed',
  'memory_import_forbidden',
  'native_import_unavailable',
  'provider_changed',
  'label',
  'category',
  'response_lost',
  'navigation_failed',
] as const;
export type ImportErrorCode = (typeof KNOWN_CODES)[number];

/** Any failure as one of the codes the dialog knows; unknown ones become "check_failed". */
export function importErrorCode(error: unknown): ImportErrorCode {
  let code: unknown = error;
  if (error instanceof ServiceRequestError) {
    const body = (error as unknown as { body?: { detail?: { code?: unknown } } }).body;
    code = body?.detail?.code;
  } else if (error instanceof Error) {
    code = error.message;
  }
  return typeof code === 'string' && (KNOWN_CODES as readonly string[]).includes(code) ? (code as ImportErrorCode) : 'check_failed';
}
