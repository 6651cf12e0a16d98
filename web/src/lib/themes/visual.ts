// The companion's outfits (visual themes) from the catalogue, as far as the appearance needs them:
// ids, persona, outfit and the images to preload.

export interface SpriteFamily {
  root: string;
  extension: 'webp';
  fallbackMood: 'neutral';
  presentation: 'portrait' | 'silhouette';
  unavailable: boolean;
}

export interface BackgroundLayer {
  id: string;
  src: string;
  depth: number;
  blendMode: string;
  opacity: number;
}

export interface VisualTheme {
  id: string;
  persona: string;
  outfit: string;
  label: string;
  appearanceVariant: string;
  stageStance: 'standing' | 'sitting';
  chatAvatar: SpriteFamily;
  chibi: SpriteFamily;
  background: BackgroundLayer[];
}

const COMPANION_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const THEME_ID = /^[a-z0-9][a-z0-9_-]{0,63}$/;
const SEGMENT = /^[a-z0-9][a-z0-9._-]*$/;

export function normalizeCompanionId(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const id = value.trim().toLowerCase();
  return id && id !== 'qel' ? id : undefined;
}

export function isCompanionAssetUrl(value: unknown, companionId: string, themeId: string): value is string {
  if (typeof value !== 'string') return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== 'orvel-companion:' || url.host !== companionId || url.port || url.search || url.hash) return false;
  if (value.includes('?') || value.includes('#')) return false;
  const segments = url.pathname.split('/').slice(1);
  return segments.length >= 4 && segments[0] === 'themes' && segments[1] === themeId && segments.every((s) => SEGMENT.test(s));
}

const family = (root: string, presentation: SpriteFamily['presentation'], unavailable = false): SpriteFamily => ({
  root,
  extension: 'webp',
  fallbackMood: 'neutral',
  presentation,
  unavailable,
});

export function placeholderVisualTheme(persona: string): VisualTheme {
  return {
    id: `${persona}-unavailable`,
    persona,
    outfit: 'unavailable',
    label: persona,
    appearanceVariant: 'standard',
    stageStance: 'standing',
    chatAvatar: family('', 'portrait', true),
    chibi: family('', 'silhouette', true),
    background: [],
  };
}

function convertTheme(companionId: string, theme: Record<string, unknown>): VisualTheme | null {
  const themeId = theme.theme_id;
  if (typeof themeId !== 'string' || !THEME_ID.test(themeId) || theme.id !== `${companionId}-${themeId}`) return null;
  const assets = theme.assets && typeof theme.assets === 'object' ? (theme.assets as Record<string, unknown>) : {};
  const chat = assets['chat/neutral.webp'];
  const chibi = assets['chibi/neutral.webp'];
  if (!isCompanionAssetUrl(chat, companionId, themeId) || !isCompanionAssetUrl(chibi, companionId, themeId)) return null;
  // The family's root is the neutral image's address without its file name.
  if (!chat.endsWith('/neutral.webp') || !chibi.endsWith('/neutral.webp')) return null;
  const layers = Array.isArray(theme.background_layers) ? (theme.background_layers as Record<string, unknown>[]) : [];
  const background: BackgroundLayer[] = [];
  for (const layer of layers) {
    if (!layer || !isCompanionAssetUrl(layer.asset, companionId, themeId)) return null;
    if (typeof layer.depth !== 'number' || !Number.isFinite(layer.depth) || typeof layer.opacity !== 'number' || !Number.isFinite(layer.opacity)) return null;
    background.push({
      id: String(layer.role ?? ''),
      src: layer.asset,
      depth: layer.depth,
      blendMode: String(layer.blend_mode ?? 'normal'),
      opacity: layer.opacity,
    });
  }
  const stage = theme.stage && typeof theme.stage === 'object' ? (theme.stage as Record<string, unknown>) : {};
  return {
    id: theme.id as string,
    persona: companionId,
    outfit: themeId,
    label: typeof theme.label === 'string' ? theme.label : themeId,
    appearanceVariant: themeId,
    stageStance: stage.stance === 'sitting' ? 'sitting' : 'standing',
    chatAvatar: family(chat.slice(0, -'/neutral.webp'.length), 'portrait'),
    chibi: family(chibi.slice(0, -'/neutral.webp'.length), 'silhouette'),
    background,
  };
}

const registry = new Map<string, VisualTheme[]>();
const slotDefaults = new Map<string, { weekday_day: string; weekend_day: string; night: string }>();

export function registerVisualThemes(companions: readonly Record<string, unknown>[]): void {
  registry.clear();
  slotDefaults.clear();
  for (const companion of companions) {
    const id = normalizeCompanionId(companion.id);
    if (!id || !COMPANION_ID.test(id) || companion.status !== 'available') continue;
    const themes = Array.isArray(companion.themes) ? (companion.themes as Record<string, unknown>[]) : [];
    const converted = themes.map((theme) => (theme && typeof theme === 'object' ? convertTheme(id, theme) : null));
    if (converted.length === 0 || converted.some((theme) => theme === null)) continue;
    const list = converted as VisualTheme[];
    registry.set(id, list);
    const defaults = companion.slot_defaults as Record<string, unknown> | undefined;
    const ids = list.map((theme) => theme.id);
    if (defaults && ['weekday_day', 'weekend_day', 'night'].every((slot) => typeof defaults[slot] === 'string' && ids.includes(defaults[slot] as string))) {
      slotDefaults.set(id, { weekday_day: defaults.weekday_day as string, weekend_day: defaults.weekend_day as string, night: defaults.night as string });
    }
  }
}

export function visualThemesFor({ companionId }: { companionId?: string | null }): VisualTheme[] {
  const id = normalizeCompanionId(companionId);
  if (!id) return [placeholderVisualTheme('companion')];
  return registry.get(id) ?? [placeholderVisualTheme(id)];
}

export function visualThemeFor({ companionId, preferredThemeId }: { companionId?: string | null; preferredThemeId?: string | null }): VisualTheme {
  const themes = visualThemesFor({ companionId });
  const preferred = preferredThemeId?.trim().toLowerCase();
  return themes.find((theme) => theme.id === preferred) ?? themes[0];
}

export function visualSlotDefaults(companionId: string): { weekday_day: string; weekend_day: string; night: string } | null {
  return slotDefaults.get(companionId) ?? null;
}

/** Images to load before the theme becomes active. */
export function visualThemeImages(theme: VisualTheme): string[] {
  const out = theme.background.map((layer) => layer.src);
  if (!theme.chatAvatar.unavailable) out.push(`${theme.chatAvatar.root}/neutral.webp`);
  if (!theme.chibi.unavailable) out.push(`${theme.chibi.root}/neutral.webp`);
  return out;
}
