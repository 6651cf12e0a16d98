import type { AuthUser } from '../service';

export interface PersonaIdentity {
  userName: string;
  personaName: string;
  possessive: string;
  productName: string;
}

function normalise(value: unknown): string {
  return typeof value === 'string' ? value.trim().replace(/\s+/g, ' ') : '';
}

export function possessiveOf(name: string, locale: string): string {
  if (locale === 'de') {
    if (!name) return 'Companions';
    return /[sxzß]$/i.test(name) ? `${name}'` : `${name}s`;
  }
  const base = name || 'Companion';
  return /[sxz]$/i.test(base) ? `${base}'` : `${base}'s`;
}

export function personaIdentity(user: AuthUser | null, locale: string): PersonaIdentity {
  const personaName = normalise(user?.persona_name) || 'Companion';
  return {
    userName: normalise(user?.display_name) || 'User',
    personaName,
    possessive: possessiveOf(normalise(user?.persona_name), locale),
    productName: normalise(user?.product_name) || 'Orvel',
  };
}
