// Whether the companion the window would show is really the user's companion: names and identifiers of
// the user, the service's companion state and the appearance must agree.
import { chatAvatarUrl, fallbackSpriteUrl, type VisualTheme } from '../../lib/companion/presentation';

function normalizeId(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const id = value.trim().toLowerCase();
  return id && id !== 'qel' ? id : undefined;
}

export function normalizePersonaName(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const name = value.normalize('NFKC').trim().replace(/\s+/g, ' ').toLowerCase();
  return name || undefined;
}

export interface IdentityInputs {
  edition?: string;
  userCompanionId?: string | null;
  userPersonaName?: string | null;
  statePersonaName?: string | null;
  themePersona?: string | null;
  stateCompanionId?: string | null;
}

export function desktopCompanionIdentity(inputs: IdentityInputs): string {
  return normalizeId(inputs.userCompanionId) ?? normalizeId(inputs.themePersona) ?? 'qel';
}

export function desktopCompanionIdentityReady(inputs: IdentityInputs): boolean {
  const companion = normalizeId(inputs.userCompanionId);
  const userName = normalizePersonaName(inputs.userPersonaName);
  const stateName = normalizePersonaName(inputs.statePersonaName);
  if (companion && (!userName || !stateName)) return false;
  if (userName && stateName && userName !== stateName) return false;
  if (inputs.edition === 'alpha' && (!companion || !userName || !stateName)) return false;
  const identity = companion ?? normalizeId(inputs.themePersona) ?? 'qel';
  if ((normalizeId(inputs.themePersona) ?? 'qel') !== identity) return false;
  const stateId = normalizeId(inputs.stateCompanionId);
  return stateId ? stateId === identity : identity === 'qel';
}

function loadImage(src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.decoding = 'async';
    image.onload = () => resolve();
    image.onerror = () => reject(new Error('companion asset unavailable'));
    image.src = src;
  });
}

export async function preloadDesktopCompanionChibi(assets: { companionId?: string; theme?: VisualTheme | null }, mood: string): Promise<void> {
  const primary = chatAvatarUrl(mood, assets.companionId, assets.theme ?? undefined);
  try {
    await loadImage(primary);
  } catch {
    const fallback = assets.theme ? fallbackSpriteUrl(assets.theme.chatAvatar) : primary;
    if (fallback === primary) throw new Error('companion asset unavailable');
    await loadImage(fallback).catch(() => {
      throw new Error('companion asset unavailable');
    });
  }
}
