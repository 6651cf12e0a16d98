// The page's side of the backup and restore commands. Every answered status is checked; the
// commands that would overwrite or snapshot the data refuse while an editor draft is stored.
import { hasNativeBridge, isDesktopCompanionSurface } from '../../lib/desktop';
import { invoke } from '../../lib/native';
import { assertNoPendingDrafts } from './drafts';
import { validateBackupStatus, type BackupStatus } from './status';
import { collectUiPreferences } from './uiPreferences';

/** The window event the panel sends with each status an action answered. */
export const BACKUP_STATUS_EVENT = 'orvel-backup-status';

/** The shell's command bridge is present and this page is the main window. */
export function nativeBackupAvailable(): boolean {
  return hasNativeBridge() && !isDesktopCompanionSurface();
}

/** "de" when the UI language begins with "de", otherwise "en". */
export function backupLocale(language: string | undefined): 'de' | 'en' {
  return (language ?? '').startsWith('de') ? 'de' : 'en';
}

export async function invokeBackupCommand(command: string, args?: Record<string, unknown>): Promise<unknown> {
  if (!nativeBackupAvailable()) throw new Error('native_unavailable');
  try {
    return await invoke<unknown>(command, args ?? {});
  } catch (failure) {
    if (failure instanceof Error) throw failure;
    if (typeof failure === 'string') throw new Error(failure, { cause: failure });
    throw new Error('backup_command_failed', { cause: failure });
  }
}

async function statusOf(command: string, args?: Record<string, unknown>): Promise<BackupStatus> {
  return validateBackupStatus(await invokeBackupCommand(command, args));
}

async function statusOrNull(command: string, args?: Record<string, unknown>): Promise<BackupStatus | null> {
  const answer = await invokeBackupCommand(command, args);
  return answer === null || answer === undefined ? null : validateBackupStatus(answer);
}

export const backupInventory = () => statusOf('orvel_backup_inventory');

export const backupStatus = (operationId?: string) => statusOrNull('orvel_backup_status', operationId === undefined ? undefined : { operationId });

/** Null when the save dialog was cancelled. */
export async function backupCreate(passphrase: string, confirmation: string): Promise<BackupStatus | null> {
  assertNoPendingDrafts();
  const uiPreferences = collectUiPreferences();
  return statusOrNull('orvel_backup_create', { passphrase, confirmation, uiPreferences });
}

/** Null when the open dialog was cancelled. */
export async function restorePrepare(passphrase: string): Promise<BackupStatus | null> {
  assertNoPendingDrafts();
  return statusOrNull('orvel_restore_prepare', { passphrase });
}

export const backupCancel = (operationId: string) => statusOf('orvel_backup_cancel', { operationId });

export const backupWait = (operationId: string) => statusOf('orvel_backup_wait', { operationId });

export async function backupReveal(operationId: string): Promise<void> {
  await invokeBackupCommand('orvel_backup_reveal', { operationId });
}

export async function restoreApply(status: BackupStatus, language: string | undefined): Promise<BackupStatus> {
  assertNoPendingDrafts();
  if (status.phase !== 'prepared' || !status.cipher_digest) throw new Error('invalid_status');
  return statusOf('orvel_restore_apply', {
    operationId: status.operation_id,
    cipherDigest: status.cipher_digest,
    generation: status.generation,
    locale: backupLocale(language),
  });
}

export const restoreResume = (status: BackupStatus, language: string | undefined) =>
  statusOf('orvel_restore_resume', { operationId: status.operation_id, generation: status.generation, locale: backupLocale(language) });

export const restoreRollback = (status: BackupStatus, language: string | undefined) =>
  statusOf('orvel_restore_rollback', { operationId: status.operation_id, generation: status.generation, locale: backupLocale(language) });
