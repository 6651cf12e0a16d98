// Which of the shown error texts (under "backup.errors.") stands for a failure.
import type { BackupKind } from './status';

const OWN_TEXT = new Set([
  'draft_pending',
  'insufficient_space',
  'native_unavailable',
  'app_locked',
  'operation_busy',
  'invalid_ui_preferences',
  'generation_changed',
  'cancelled',
  'backup_entry_unsupported',
  'backup_entry_limit',
]);

const ARCHIVE_PREFIXES = [
  'archive_',
  'decrypt',
  'authentication',
  'age_',
  'wrong_passphrase',
  'invalid_passphrase',
  'manifest_',
  'hash_',
  'payload_',
  'unsupported_',
  'edition_',
  'schema_',
];

/** The code a failure carries: an error's message, or the failure itself when it is text. */
export function errorCode(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  return '';
}

/**
 * The key below "backup.errors." for a failure. `kind` is the operation's kind where one is
 * known: only a restore can fail on its archive, so other kinds never read "archive".
 */
export function backupErrorKey(error: unknown, kind?: BackupKind | null): string {
  const code = errorCode(error);
  if (OWN_TEXT.has(code)) return code;
  if (code === 'passphrase_mismatch' || code === 'empty_passphrase') return 'passphrase';
  if (ARCHIVE_PREFIXES.some((prefix) => code.startsWith(prefix))) {
    return kind === undefined || kind === null || kind === 'restore' ? 'archive' : 'generic';
  }
  return 'generic';
}
