// How the companion is drawn: expressions and moods, and the image address of an expression with its
// fallbacks. The outfits (visual themes) come from the shell's one registry, which the appearance fills
// from the companion catalogue; the chat only reads it.
import { normalizeCompanionId, visualThemeFor, visualThemesFor, type SpriteFamily, type VisualTheme } from '../themes/visual';

export { normalizeCompanionId, visualThemeFor, visualThemesFor } from '../themes/visual';
export type { SpriteFamily, VisualTheme } from '../themes/visual';

export const EXPRESSIONS = [
  'amused',
  'angry',
  'annoyed',
  'amazed',
  'apologetic',
  'comforting',
  'concerned',
  'confused',
  'crying',
  'curious',
  'deadpan',
  'despair',
  'determined',
  'embarrassed',
  'flirty',
  'flustered',
  'grateful',
  'greeting',
  'horror',
  'joyful',
  'laughing',
  'love',
  'loving',
  'nauseous',
  'nervous',
  'neutral',
  'pouty',
  'proud',
  'rage',
  'relieved',
  'sad',
  'scared',
  'sceptical',
  'shy',
  'sleeping',
  'sleepy',
  'sly',
  'smug',
  'soft',
  'surprised',
  'teasing',
  'thinking',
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
  'withdrawn',
  'melancholic',
  'tired',
  'irritable',
  'neutral',
  'restless',
  'wistful',
  'content',
  'attentive',
  'amused',
  'playful',
  'warm',
] as const;
export type Mood = (typeof MOODS)[number];

const MOOD_ROWS: Record<Mood, Omit<MoodRow, 'mood'>> = {
  withdrawn: { expression: 'deadpan', color: 'hsl(218 15% 58%)', pulseSeconds: 7.2, ringStyle: 'dashed', ringInset: -1 },
  melancholic: { expression: 'sad', color: 'hsl(232 52% 65%)', pulseSeconds: 7.8, ringStyle: 'solid', ringInset: -3 },
  tired: { expression: 'sleepy', color: 'hsl(260 24% 62%)', pulseSeconds: 8.4, ringStyle: 'dotted', ringInset: -1 },
  irritable: { expression: 'annoyed', color: 'hsl(4 65% 59%)', pulseSeconds: 3.2, ringStyle: 'double', ringInset: -3 },
  neutral: { expression: 'neutral', color: 'hsl(var(--primary))', pulseSeconds: 6, ringStyle: 'solid', ringInset: -1 },
  restless: { expression: 'nervous', color: 'hsl(286 66% 62%)', pulseSeconds: 2.8, ringStyle: 'dashed', ringInset: -3 },
  wistful: { expression: 'soft', color: 'hsl(318 43% 68%)', pulseSeconds: 7.6, ringStyle: 'dotted', ringInset: -3 },
  content: { expression: 'proud', color: 'hsl(43 58% 58%)', pulseSeconds: 6.8, ringStyle: 'solid', ringInset: -2 },
  attentive: { expression: 'thinking', color: 'hsl(196 70% 56%)', pulseSeconds: 4.4, ringStyle: 'dashed', ringInset: -2 },
  amused: { expression: 'amused', color: 'hsl(35 82% 58%)', pulseSeconds: 3.8, ringStyle: 'dotted', ringInset: -2 },
  playful: { expression: 'teasing', color: 'hsl(326 72% 62%)', pulseSeconds: 3, ringStyle: 'double', ringInset: -2 },
  warm: { expression: 'loving', color: 'hsl(var(--gold))', pulseSeconds: 5.2, ringStyle: 'solid', ringInset: -3 },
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

/** A companion of GET /api/companions, as far as the presentation reads it. */
export type CatalogueCompanion = Record<string, unknown>;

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
  /** The name shown when every picture failed (the persona's name). */
  name?: string;
}): string | null | undefined {
  const id = normalizeCompanionId(options.companionId);
  if (options.family) {
    if (options.attempt === 1) return fallbackSpriteUrl(options.family);
    if (options.attempt === 2) return id ? initialPlaceholder(id) : null;
    return undefined;
  }
  const theme = options.theme;
  const name = id ?? (theme && theme.persona !== 'qel' ? theme.persona : undefined);
  if (options.attempt === 1) {
    if (theme && (!id || theme.persona === id)) return fallbackSpriteUrl(theme.chatAvatar);
    if (name) return initialPlaceholder(name);
    return fallbackSpriteUrl((theme ?? visualThemeFor({})).chatAvatar);
  }
  // The fallback picture failed too: the initial letter, never a broken picture.
  if (options.attempt === 2) {
    const shown = options.name?.trim() || name;
    return shown ? initialPlaceholder(shown) : null;
  }
  return null;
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
