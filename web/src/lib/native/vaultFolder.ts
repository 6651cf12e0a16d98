import { isDesktopShell } from '../desktop';
import { nativeBridge } from './bridge';

/** A folder from the native picker, or null (cancelled, blank, failed, or no desktop shell). */
export async function pickVaultFolder(): Promise<string | null> {
  const bridge = nativeBridge();
  if (!isDesktopShell() || !bridge) return null;
  try {
    const answer = await bridge.invoke('orvel_pick_vault', {});
    return typeof answer === 'string' && answer.trim() !== '' ? answer : null;
  } catch {
    return null;
  }
}
