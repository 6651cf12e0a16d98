// The desktop application's import commands. In a plain browser every call fails with
// "native_import_unavailable", which the screen reads as an installation failure.
import { hasNativeBridge, nativeInvoke } from '../../../lib/desktop';
import { readInstalled, readPreview, type CompanionPreview, type InstalledCompanion } from './importRules';

const UNAVAILABLE = 'native_import_unavailable';

async function call(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!hasNativeBridge()) throw new Error(UNAVAILABLE);
  return nativeInvoke(command, args);
}

/** Opens the file dialog and stages the chosen package; null when the dialog was cancelled. */
export async function pickCompanion(): Promise<CompanionPreview | null> {
  const answer = await call('orvel_pick_companion');
  if (answer === null || answer === undefined) return null;
  const preview = readPreview(answer);
  if (!preview) throw new Error('install_failed');
  return preview;
}

export async function confirmCompanionImport(previewHandle: string): Promise<InstalledCompanion> {
  const installed = readInstalled(await call('orvel_confirm_companion_import', { previewHandle }));
  if (!installed) throw new Error('install_failed');
  return installed;
}

export async function discardCompanionPreview(previewHandle: string): Promise<void> {
  await call('orvel_discard_companion_preview', { previewHandle });
}

/** The companions whose installation in the user's store is damaged; none outside the desktop shell. */
export async function damagedCompanions(): Promise<string[]> {
  if (!hasNativeBridge()) return [];
  const answer = await nativeInvoke('orvel_damaged_companions');
  return Array.isArray(answer) ? answer.filter((id): id is string => typeof id === 'string') : [];
}

/** Deletes a damaged companion's installation from the user's store. */
export async function removeDamagedCompanion(companionId: string): Promise<void> {
  await call('orvel_remove_damaged_companion', { companionId });
}
