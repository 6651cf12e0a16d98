// How the companion is drawn: expressions and moods, the visual themes built from the companion
// catalogue, and the image address of an expression with its fallbacks.

export const EXPRESSIONS = [
  'amused', 'angry', 'annoyed', 'amazed', 'apologetic', 'comforting', 'concerned', 'confused', 'crying',
  'curious', 'deadpan', 'despair', 'determined', 'embarrassed', 'flirty', 'flustered', 'grateful', 'greeting',
  'horror', 'joyful', 'laughing', 'love', 'loving', 'nauseous', 'nervous', 'neutral', 'pouty', 'proud', 'rage',
  'relieved', 'sad', 'scared', 'sceptical', 'shy', 'sleeping', 'sleepy', 'sly', 'smug', 'soft', 'surprised',
  'teasing', 'thinking',
] as const;
export type Expression = (typeof EXPRESSIONS)[number];
export const DEFAULT_EXPRESSION: Expression = 'neutral';

export type RingStyle = 'dashed' | 'solid' | 'dotted' | 'double';
export interface MoodRow {
  mood: Mood;
  expression: Expression;
  /** A CSS colour; the two theme colours are CSS variables of the active colour theme. */
  color: string;
  pulseSeconds: number;
  ringStyle: RingStyle;
  ringInset: number;
}

export const MOODS = [
  'withdrawn', 'melancholic', 'tired', 'irritable', 'neutral', 'restless', 'wistful', 'content', 'attentive',
  'amused', 'playful', 'warm',
] as const;
export type Mood = (typeof MOODS)[number];

const MOOD_ROWS: Record<Mood, Omit<MoodRow, 'mood'>> = {
  withdrawn: { expression: 'deadpan', color: 'hsl(218 15% 58%)', pulseSeconds: 7.2, ringStyle: 'dashed', ringInset: -1 },
  melancholic: { expression: 'sad', color: 'hsl(232 52% 65%)', pulseSeconds: 7.8, ringStyle: 'solid', ringInset: -3 },
  tired: { expression: 'sleepy', color: 'hsl(260 24% 62%)', pulseSeconds: 8.4, ringStyle: 'dotted', ringInset: -1 },
  irritable: { expression: 'annoyed', color: 'hsl(4 65% 59%)', pulseSeconds: 3.2, ringStyle: 'double', ringInset: -3 },
  neutral: { expression: 'neutral', color: 'var(--qel-primary, var(--qel-accent))', pulseSeconds: 6, ringStyle: 'solid', ringInset: -1 },
  restless: { expression: 'nervous', color: 'hsl(286 66% 62%)', pulseSeconds: 2.8, ringStyle: 'dashed', ringInset: -3 },
  wistful: { expression: 'soft', color: 'hsl(318 43% 68%)', pulseSeconds: 7.6, ringStyle: 'dotted', ringInset: -3 },
  content: { expression: 'proud', color: 'hsl(43 58% 58%)', pulseSeconds: 6.8, ringStyle: 'solid', ringInset: -2 },
  attentive: { expression: 'thinking', color: 'hsl(196 70% 56%)', pulseSeconds: 4.4, ringStyle: 'dashed', ringInset: -2 },
  amused: { expression: 'amused', color: 'hsl(35 82% 58%)', pulseSeconds: 3.8, ringStyle: 'dotted', ringInset: -2 },
  playful: { expression: 'teasing', color: 'hsl(326 72% 62%)', pulseSeconds: 3, ringStyle: 'double', ringInset: -2 },
  warm: { expression: 'loving', color: 'var(--qel-gold, hsl(43 74% 58%))', pulseSeconds: 5.2, ringStyle: 'solid', ringInset: -3 },
};

const EXPRESSION_SET: ReadonlySet<string> = new Set(EXPRESSIONS);
const MOOD_SET: ReadonlySet<string> = new Set(MOODS);

export function isExpression(value: unknown): value is Expression {
  return typeof value === 'string' && EXPRESSION_SET.has(value);
}

export function isMood(value: unknown): value is Mood {
  return typeof value === 'string' && MOOD_SET.has(value);
}

export function normalizeExpression(value: unknown): Expression {
  if (typeof value !== 'string') return DEFAULT_EXPRESSION;
  let text = value.trim().toLowerCase();
  if (text === 'skeptical') text = 'sceptical';
  return isExpression(text) ? text : DEFAULT_EXPRESSION;
}

/** The mood's row; a mood is taken as written (no trimming or case folding), anything unknown is neutral. */
export function moodRow(mood: unknown): MoodRow {
  const key: Mood = isMood(mood) ? mood : 'neutral';
  return { mood: key, ...MOOD_ROWS[key] };
}

export function moodExpression(mood: unknown): Expression {
  return moodRow(mood).expression;
}

/** Trimmed and lower-cased; the built-in persona "qel" and the empty text count as no companion. */
export function normalizeCompanionId(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const id = value.trim().toLowerCase();
  return id && id !== 'qel' ? id : undefined;
}

export function companionKey(value: unknown): string {
  return normalizeCompanionId(value) ?? 'qel';
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const THEME_ID = /^[a-z0-9][a-z0-9_-]{0,63}$/;
const ASSET_SEGMENT = /^[a-z0-9][a-z0-9._-]*$/;

export function isCatalogueCompanionId(value: string): boolean {
  return UUID_V4.test(value);
}

/**
 * An "orvel-companion:" address of one theme's asset: host = the companion, no port, query or fragment,
 * at least four path segments beginning "themes/<theme id>", each segment lower-case.
 */
export function isCompanionAssetUrl(value: unknown, companionId: string, themeId: string): boolean {
  if (typeof value !== 'string') return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  if (url.protocol !== 'orvel-companion:') return false;
  // Parsers differ on the authority of non-special schemes; read it from the text itself.
  const rest = value.slice('orvel-companion:'.length);
  if (!rest.startsWith('//')) return false;
  const afterSlashes = rest.slice(2);
  if (/[?#]/.test(afterSlashes)) return false;
  const slash = afterSlashes.indexOf('/');
  if (slash < 0) return false;
  const host = afterSlashes.slice(0, slash);
  if (host !== companionId) return false;
  const segments = afterSlashes.slice(slash + 1).split('/');
  if (segments.length < 4) return false;
  if (segments[0] !== 'themes' || segments[1] !== themeId) return false;
  return segments.every((segment) => ASSET_SEGMENT.test(segment));
}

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

export interface SlotDefaults {
  weekday_day: string;
  weekend_day: string;
  night: string;
}

/** A companion of GET /api/companions, as far as the presentation reads it. */
export interface CatalogueCompanion {
  id?: unknown;
  status?: unknown;
  name?: unknown;
  slot_defaults?: unknown;
  themes?: unknown;
}

const registry = new Map<string, VisualTheme[]>();
const slotDefaultsRegistry = new Map<string, SlotDefaults>();

function record(value: unknown): Record<string, unknown> | undefined {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;
}

const NEUTRAL_SUFFIX = '/neutral.webp';

function family(root: string, presentation: SpriteFamily['presentation'], unavailable = false): SpriteFamily {
  return { root, extension: 'webp', fallbackMood: 'neutral', presentation, unavailable };
}

function convertTheme(companionId: string, raw: unknown): VisualTheme | undefined {
  const theme = record(raw);
  if (!theme) return undefined;
  const themeId = theme.theme_id;
  if (typeof themeId !== 'string' || !THEME_ID.test(themeId)) return undefined;
  if (theme.id !== `${companionId}-${themeId}`) return undefined;
  const assets = record(theme.assets);
  if (!assets) return undefined;
  const chat = assets['chat/neutral.webp'];
  const chibi = assets['chibi/neutral.webp'];
  if (!isCompanionAssetUrl(chat, companionId, themeId) || !isCompanionAssetUrl(chibi, companionId, themeId)) return undefined;
  if (!(chat as string).endsWith(NEUTRAL_SUFFIX) || !(chibi as string).endsWith(NEUTRAL_SUFFIX)) return undefined;
  const layers = theme.background_layers ?? [];
  if (!Array.isArray(layers)) return undefined;
  const background: BackgroundLayer[] = [];
  for (const rawLayer of layers) {
    const layer = record(rawLayer);
    if (!layer) return undefined;
    const { asset, depth, opacity } = layer;
    if (!isCompanionAssetUrl(asset, companionId, themeId)) return undefined;
    if (typeof depth !== 'number' || !Number.isFinite(depth) || typeof opacity !== 'number' || !Number.isFinite(opacity)) return undefined;
    background.push({
      id: typeof layer.role === 'string' ? layer.role : '',
      src: asset as string,
      depth,
      blendMode: typeof layer.blend_mode === 'string' ? layer.blend_mode : 'normal',
      opacity,
    });
  }
  const stage = record(theme.stage);
  return {
    id: theme.id as string,
    persona: companionId,
    outfit: themeId,
    label: typeof theme.label === 'string' ? theme.label : themeId,
    appearanceVariant: themeId,
    stageStance: stage?.stance === 'sitting' ? 'sitting' : 'standing',
    chatAvatar: family((chat as string).slice(0, -NEUTRAL_SUFFIX.length), 'portrait'),
    chibi: family((chibi as string).slice(0, -NEUTRAL_SUFFIX.length), 'silhouette'),
    background,
  };
}

/** Rebuilds the registry from the catalogue; a companion with any broken theme contributes nothing. */
export function registerVisualThemes(companions: readonly CatalogueCompanion[]): void {
  registry.clear();
  slotDefaultsRegistry.clear();
  for (const companion of companions) {
    const id = normalizeCompanionId(companion?.id);
    if (!id || !isCatalogueCompanionId(id) || companion.status !== 'available') continue;
    if (!Array.isArray(companion.themes) || companion.themes.length === 0) continue;
    const themes = companion.themes.map((theme) => convertTheme(id, theme));
    if (themes.some((theme) => theme === undefined)) continue;
    const converted = themes as VisualTheme[];
    registry.set(id, converted);
    const slots = record(companion.slot_defaults);
    const ids = new Set(converted.map((theme) => theme.id));
    if (
      slots &&
      (['weekday_day', 'weekend_day', 'night'] as const).every((slot) => typeof slots[slot] === 'string' && ids.has(slots[slot] as string))
    ) {
      slotDefaultsRegistry.set(id, {
        weekday_day: slots.weekday_day as string,
        weekend_day: slots.weekend_day as string,
        night: slots.night as string,
      });
    }
  }
}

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

export function visualThemesFor({ companionId }: { companionId?: unknown }): VisualTheme[] {
  const id = normalizeCompanionId(companionId);
  if (!id) return [placeholderVisualTheme('companion')];
  return registry.get(id) ?? [placeholderVisualTheme(id)];
}

export function visualThemeFor({ companionId, preferredThemeId }: { companionId?: unknown; preferredThemeId?: unknown }): VisualTheme {
  const themes = visualThemesFor({ companionId });
  const preferred = typeof preferredThemeId === 'string' ? preferredThemeId.trim().toLowerCase() : '';
  return themes.find((theme) => theme.id === preferred) ?? themes[0];
}

export function visualSlotDefaults(companionId: unknown): SlotDefaults | null {
  const id = normalizeCompanionId(companionId);
  return (id && slotDefaultsRegistry.get(id)) || null;
}

export const TRANSPARENT_GIF = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

export function spriteUrl(spriteFamily: SpriteFamily, expression: unknown): string {
  if (spriteFamily.unavailable || !spriteFamily.root) return TRANSPARENT_GIF;
  return `${spriteFamily.root}/${normalizeExpression(expression)}.${spriteFamily.extension}`;
}

export function fallbackSpriteUrl(spriteFamily: SpriteFamily): string {
  if (spriteFamily.unavailable || !spriteFamily.root) return TRANSPARENT_GIF;
  return `${spriteFamily.root}/${spriteFamily.fallbackMood}.${spriteFamily.extension}`;
}

function escapeXml(text: string): string {
  return text.replace(/[<>&"']/g, (c) => ({ '<': '&lt;', '>': '&gt;', '&': '&amp;', '"': '&quot;', "'": '&apos;' })[c] as string);
}

/**
 * The companion's initial on a dark card. The initial is the first code point (a name may begin with an
 * emoji, and half a surrogate pair cannot be URI-encoded) and is escaped, since "<" or "&" would break the SVG.
 */
export function initialPlaceholder(name: unknown): string {
  const trimmed = typeof name === 'string' ? name.trim() : '';
  const first = trimmed ? (Array.from(trimmed)[0] ?? '?').toUpperCase() : '?';
  const svg =
    '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="145" viewBox="0 0 100 145">' +
    '<rect width="100" height="145" fill="#1a1f2e"/>' +
    '<circle cx="50" cy="52" r="30" fill="#2a3348"/>' +
    '<text x="50" y="52" text-anchor="middle" dominant-baseline="central" ' +
    'font-family="system-ui, -apple-system, sans-serif" font-size="34" font-weight="600" fill="#8b93a7">' +
    `${escapeXml(first)}</text></svg>`;
  return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

/** The chat image of an expression for a companion (or, without one, for the given theme). */
export function chatAvatarUrl(expression: unknown, companionId: unknown, theme?: VisualTheme | null): string {
  const id = normalizeCompanionId(companionId);
  if (id) {
    const used = theme && theme.persona === id ? theme : visualThemesFor({ companionId: id })[0];
    if (used.persona === id && !used.chatAvatar.unavailable && !used.id.endsWith('-legacy')) {
      return spriteUrl(used.chatAvatar, expression);
    }
    return initialPlaceholder(id);
  }
  const used = theme ?? visualThemeFor({});
  return spriteUrl(used.chatAvatar, expression);
}

/**
 * The next image after a failed load, or null to hide the image. `attempt` counts the failures so far
 * (1 after the first). Without an explicit family the element falls back once.
 */
export function imageFallback(options: {
  attempt: number;
  companionId?: unknown;
  theme?: VisualTheme | null;
  family?: SpriteFamily | null;
}): string | null | undefined {
  const id = normalizeCompanionId(options.companionId);
  if (options.family) {
    if (options.attempt === 1) return fallbackSpriteUrl(options.family);
    if (options.attempt === 2) return id ? initialPlaceholder(id) : null;
    return undefined;
  }
  if (options.attempt !== 1) return undefined;
  const theme = options.theme;
  if (theme && (!id || theme.persona === id)) return fallbackSpriteUrl(theme.chatAvatar);
  const name = id ?? (theme && theme.persona !== 'qel' ? theme.persona : undefined);
  if (name) return initialPlaceholder(name);
  return fallbackSpriteUrl((theme ?? visualThemeFor({})).chatAvatar);
}

/** GET /api/companion/state. */
export interface CompanionState {
  mood: string;
  intensity: number;
  note: string;
  companion_id: string | null;
  persona_name: string | null;
  return_greeting_eligible: boolean;
}
