// The companion's pictures: the round or silhouette avatar, the floating Chibi and the chat portrait.
import { createContext, useContext, type CSSProperties, type SyntheticEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useOptionalAppearance } from '../themes/appearanceContext';
import {
  chatAvatarUrl,
  imageFallback,
  moodRow,
  normalizeCompanionId,
  normalizeExpression,
  spriteUrl,
  visualThemeFor,
  type SpriteFamily,
  type VisualTheme,
} from './presentation';

/** What the shell knows about the current companion: the user's companion, persona name and the theme in use. */
export interface PresentationContextValue {
  companionId?: string | null;
  personaName?: string;
  visualTheme?: VisualTheme | null;
}

export const PresentationContext = createContext<PresentationContextValue>({});

/** The presentation context, with the appearance's visual theme when the context names none. */
function usePresentation(): PresentationContextValue {
  const context = useContext(PresentationContext);
  const appearance = useOptionalAppearance();
  return context.visualTheme !== undefined || !appearance ? context : { ...context, visualTheme: appearance.visualTheme };
}

/** The theme whose pictures are drawn: the given one, else the companion's own first theme with artwork. */
function effectiveTheme(theme: VisualTheme | null, companion: string | undefined): VisualTheme | null {
  if (theme) return theme;
  if (!companion) return null;
  const own = visualThemeFor({ companionId: companion });
  return own.chatAvatar.unavailable ? null : own;
}

function capitalised(id: string | undefined): string | undefined {
  return id ? id.charAt(0).toUpperCase() + id.slice(1) : undefined;
}

/** Swaps a failed image for the next fallback; the failure count is kept on the element. */
function onImageError(options: { companionId?: string; theme?: VisualTheme | null; family?: SpriteFamily | null; name?: string }) {
  return (event: SyntheticEvent<HTMLImageElement>) => {
    const image = event.currentTarget;
    const attempt = Number(image.dataset.fallbackAttempt ?? '0') + 1;
    image.dataset.fallbackAttempt = String(attempt);
    const next = imageFallback({ attempt, ...options });
    if (next === null) image.style.visibility = 'hidden';
    else if (next !== undefined) image.src = next;
  };
}

function prefersReducedMotion(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export interface CompanionAvatarProps {
  mood?: string;
  expression?: string;
  intensity?: number;
  size?: number;
  pulse?: boolean;
  companionId?: string;
  personaName?: string;
  assetFamily?: SpriteFamily;
  /** The theme to draw from when no companion is given (the Chibi passes its own). */
  visualTheme?: VisualTheme | null;
}

export function CompanionAvatar({
  mood = 'neutral',
  expression,
  intensity = 0.5,
  size = 32,
  pulse = true,
  companionId,
  personaName,
  assetFamily,
  visualTheme,
}: CompanionAvatarProps) {
  const { t } = useTranslation();
  const context = usePresentation();
  const given = companionId?.trim() || undefined;
  const companion = normalizeCompanionId(given ?? context.companionId ?? undefined);
  const theme = visualTheme ?? (given ? null : (context.visualTheme ?? null));
  const row = moodRow(mood);
  const shownExpression = expression !== undefined ? normalizeExpression(expression) : row.expression;
  const displayName = personaName?.trim() || capitalised(companion) || context.personaName || 'Companion';
  const state = expression !== undefined ? t(`shell.expressions.${shownExpression}`) : t(`shell.moods.${row.mood}`);
  const src = assetFamily ? spriteUrl(assetFamily, shownExpression) : chatAvatarUrl(shownExpression, companion, theme);
  const level = Math.min(Math.max(intensity, 0), 1);
  const silhouette = assetFamily?.presentation === 'silhouette';
  const animate = pulse && !prefersReducedMotion();
  const label = t('shell.companion.avatarState', { displayName, state });

  const frame: CSSProperties = { width: size, height: size, position: 'relative', display: 'inline-block', flex: 'none' };
  const image = (
    <img
      src={src}
      alt=""
      draggable={false}
      onError={onImageError({ companionId: companion, theme: effectiveTheme(theme, companion), family: assetFamily ?? null })}
      className={silhouette ? `qel-avatar-silhouette${animate ? ' qel-avatar-silhouette--pulse' : ''}` : undefined}
      style={
        silhouette
          ? ({ width: '100%', height: '100%', objectFit: 'contain', objectPosition: 'center', '--qel-avatar-silhouette-glow': row.color } as CSSProperties)
          : { width: '100%', height: '100%', borderRadius: '9999px', objectFit: 'cover', objectPosition: '50% 16%', outline: `1px solid ${row.color}` }
      }
    />
  );
  return (
    <span
      role="img"
      aria-label={label}
      style={frame}
      data-mood={expression === undefined ? row.mood : undefined}
      data-expression={shownExpression}
      data-visual-signature={`${row.ringStyle}:${row.ringInset}:${row.pulseSeconds}`}
    >
      {silhouette ? null : (
        <>
          <span
            aria-hidden
            style={{
              position: 'absolute',
              inset: row.ringInset - 1,
              borderRadius: '9999px',
              background: row.color,
              filter: 'blur(5px)',
              opacity: 0.22 + 0.42 * level,
              animation: animate ? `qel-avatar-pulse ${row.pulseSeconds}s ease-in-out infinite` : undefined,
            }}
          />
          <span
            aria-hidden
            style={{
              position: 'absolute',
              inset: row.ringInset,
              borderRadius: '9999px',
              border: `${row.ringStyle === 'double' ? 3 : 1}px ${row.ringStyle} ${row.color}`,
              opacity: 0.42 + 0.28 * level,
            }}
          />
        </>
      )}
      <span style={{ position: 'absolute', inset: 0 }}>{image}</span>
    </span>
  );
}

export interface ChibiAvatarProps {
  size?: number;
  pulse?: boolean;
  intensity?: number;
  companionId?: string;
  expression?: string;
}

export function ChibiAvatar({ size = 32, pulse = false, intensity = 0.5, companionId, expression = 'neutral' }: ChibiAvatarProps) {
  const context = usePresentation();
  const companion = normalizeCompanionId(companionId);
  const appearance = context.visualTheme;
  const theme = appearance && (!companion || appearance.persona === companion) ? appearance : visualThemeFor({ companionId: companion });
  return (
    <CompanionAvatar
      size={size}
      pulse={pulse}
      intensity={intensity}
      companionId={companionId}
      expression={expression}
      assetFamily={theme.chibi}
      visualTheme={theme}
    />
  );
}

export interface ChatPortraitProps {
  size?: number;
  sizeClass?: string;
  expression?: string;
  companionId?: string;
  personaName?: string;
}

export function ChatPortrait({ size = 28, sizeClass, expression, companionId, personaName }: ChatPortraitProps) {
  const context = usePresentation();
  const companion = normalizeCompanionId(companionId ?? context.companionId ?? undefined);
  const theme = companionId ? null : (context.visualTheme ?? null);
  // A new element per picture, so the one-time fallback mark starts afresh.
  const current = chatAvatarUrl(normalizeExpression(expression), companion, theme);
  const alt = personaName?.trim() || capitalised(companion) || context.personaName || 'Companion';
  return (
    <img
      key={current}
      src={current}
      alt={alt}
      draggable={false}
      className={sizeClass}
      width={sizeClass ? undefined : size}
      height={sizeClass ? undefined : Math.round(size * 1.491)}
      onError={onImageError({ companionId: companion, theme: effectiveTheme(theme, companion), name: alt })}
      data-testid="chat-portrait"
    />
  );
}
