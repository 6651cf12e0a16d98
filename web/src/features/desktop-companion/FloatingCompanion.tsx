// The companion's avatar with its details panel: in the companion window (desktop variant) and as the
// overlay over the main window's work areas (in-app variant).
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { CompanionAvatar } from '../../lib/companion/avatars';
import type { VisualTheme } from '../../lib/companion/presentation';
import { DEFAULT_DESKTOP_COMPANION_PLACEMENT, type DesktopCompanionPlacement } from './module';

export type CompanionActivity = 'idle' | 'user_writing' | 'with_user';
export const DRAG_THRESHOLD_PX = 6;
/** An on-screen keyboard that covers more of the viewport than this hides the companion. */
export const KEYBOARD_COVER_PX = 120;
/** Views where the in-app avatar stays away: the chat itself, the administration area and the settings. */
export const IN_APP_HIDDEN_VIEWS = new Set(['chat', 'presence', 'runek', 'settings']);
const ACTIVITY_KEYS: Record<CompanionActivity, string> = {
  idle: 'shell.companion.activity.idle',
  user_writing: 'shell.companion.activity.userWriting',
  with_user: 'shell.companion.activity.withUser',
};

export interface FloatingCompanionProps {
  view: string;
  areaLabel?: string;
  expression: string;
  companionId?: string;
  personaName?: string;
  visualTheme?: VisualTheme | null;
  variant?: 'in-app' | 'desktop';
  activity?: CompanionActivity;
  onOpenPresence?: () => Promise<unknown> | unknown;
  onPanelChange?: (open: boolean) => Promise<unknown> | unknown;
  onHideDesktop?: () => Promise<unknown> | unknown;
  onStartDrag?: () => Promise<unknown> | unknown;
  statusLine?: string | null;
  placement?: DesktopCompanionPlacement;
  children?: ReactNode;
}

export function companionDisplayName(personaName?: string, companionId?: string): string {
  if (personaName?.trim()) return personaName.trim();
  if (companionId?.trim()) return companionId.trim().charAt(0).toUpperCase() + companionId.trim().slice(1);
  return 'Companion';
}

function editableFocused(): boolean {
  const el = document.activeElement as HTMLElement | null;
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement) return !el.disabled && !el.readOnly;
  if (el instanceof HTMLInputElement) {
    const textLike = ['text', 'search', 'email', 'url', 'tel', 'password', 'number', ''].includes(el.type);
    return textLike && !el.disabled && !el.readOnly;
  }
  return el.isContentEditable;
}

/**
 * How much of the layout viewport the on-screen keyboard covers: the height the visual viewport
 * lost, with a pinch zoom (which shrinks it too) taken out.
 */
function keyboardCover(): number {
  const viewport = window.visualViewport;
  if (!viewport) return 0;
  return Math.max(0, window.innerHeight - viewport.height * (viewport.scale || 1));
}

function useKeyboardCovers(): boolean {
  const [covers, setCovers] = useState(() => keyboardCover() > KEYBOARD_COVER_PX);
  useEffect(() => {
    const viewport = window.visualViewport;
    if (!viewport) return;
    const update = () => setCovers(keyboardCover() > KEYBOARD_COVER_PX);
    update();
    viewport.addEventListener('resize', update);
    viewport.addEventListener('scroll', update);
    window.addEventListener('resize', update);
    return () => {
      viewport.removeEventListener('resize', update);
      viewport.removeEventListener('scroll', update);
      window.removeEventListener('resize', update);
    };
  }, []);
  return covers;
}

export function FloatingCompanion(props: FloatingCompanionProps) {
  const { t } = useTranslation();
  const variant = props.variant ?? 'in-app';
  const desktop = variant === 'desktop';
  const placement = props.placement ?? DEFAULT_DESKTOP_COMPANION_PLACEMENT;
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState<'open' | 'hide' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const avatar = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const firstRender = useRef(true);
  const press = useRef<{ x: number; y: number; dragged: boolean } | null>(null);
  const suppressClick = useRef(false);
  const keyboardCovers = useKeyboardCovers();

  // The on-screen keyboard takes the room: the companion steps aside and its panel closes.
  useEffect(() => {
    if (keyboardCovers) setOpen(false);
  }, [keyboardCovers]);

  const { onPanelChange } = props;
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    void onPanelChange?.(open);
    if (open) panel.current?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- told when the panel opens or closes, not when the handler changes
  }, [open]);

  // Close on a press outside, on Escape, and (desktop) when the window loses focus.
  useEffect(() => {
    if (!open) return;
    const onDown = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      setOpen(false);
      avatar.current?.focus();
    };
    const onBlur = () => setOpen(false);
    document.addEventListener('pointerdown', onDown);
    document.addEventListener('keydown', onKey);
    if (desktop) window.addEventListener('blur', onBlur);
    return () => {
      document.removeEventListener('pointerdown', onDown);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('blur', onBlur);
    };
  }, [open, desktop]);

  // The activity text follows focus and visibility.
  useEffect(() => {
    const bump = () => setTick((n) => n + 1);
    document.addEventListener('focusin', bump);
    document.addEventListener('focusout', bump);
    document.addEventListener('visibilitychange', bump);
    return () => {
      document.removeEventListener('focusin', bump);
      document.removeEventListener('focusout', bump);
      document.removeEventListener('visibilitychange', bump);
    };
  }, []);

  const onPointerDown = useCallback(
    (event: ReactPointerEvent) => {
      if (!desktop || !props.onStartDrag || event.button !== 0) return;
      // A native drag ends in the window manager: the page never sees the click that ended it, so a
      // new press must not be swallowed by the last drag.
      suppressClick.current = false;
      press.current = { x: event.clientX, y: event.clientY, dragged: false };
    },
    [desktop, props.onStartDrag],
  );

  const onPointerMove = useCallback(
    (event: ReactPointerEvent) => {
      const start = press.current;
      if (!start || start.dragged) return;
      if (Math.hypot(event.clientX - start.x, event.clientY - start.y) < DRAG_THRESHOLD_PX) return;
      start.dragged = true;
      suppressClick.current = true;
      void props.onStartDrag?.();
    },
    [props],
  );

  const onPointerUp = useCallback(() => {
    press.current = null;
  }, []);

  if (!desktop && IN_APP_HIDDEN_VIEWS.has(props.view)) return null;
  if (keyboardCovers) return null;

  const displayName = companionDisplayName(props.personaName, props.companionId);
  const expressionLabel = t(`shell.expressions.${props.expression}`);
  const activity: CompanionActivity = props.activity ?? (document.visibilityState === 'hidden' ? 'idle' : editableFocused() ? 'user_writing' : 'with_user');
  const activityText =
    props.expression === 'sleeping' ? t('shell.companion.activity.sleeping') : t(ACTIVITY_KEYS[activity], { areaLabel: props.areaLabel ?? props.view });

  const inset = desktop ? 'max(18px, env(safe-area-inset-bottom))' : '1rem';
  const style: React.CSSProperties = desktop ? { [placement.horizontalAnchor]: 18, [placement.verticalAnchor]: 18 } : { right: inset, bottom: inset };
  const size = desktop ? 132 : 80;
  const panelBelow = desktop && placement.verticalAnchor === 'top';
  const panelStyle: React.CSSProperties = {
    width: 'min(360px, calc(100vw - 1.5rem))',
    maxHeight: desktop ? 'calc(100vh - 10.5rem)' : 'calc(100vh - 7rem)',
    [panelBelow ? 'top' : 'bottom']: size + 8,
    [desktop ? placement.horizontalAnchor : 'right']: 0,
  };

  const run = async (kind: 'open' | 'hide', action: () => unknown, failureKey: string) => {
    setBusy(kind);
    setError(null);
    try {
      await action();
      if (kind === 'open' && desktop) setOpen(false);
    } catch (failure) {
      if (kind === 'hide') console.warn('[desktop-companion] Hide failed:', failure);
      setError(t(failureKey));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div ref={root} className="fixed z-40" style={style} data-testid="floating-companion" data-variant={variant}>
      {open && (
        <div
          ref={panel}
          role="dialog"
          aria-label={t('shell.companion.details', { displayName })}
          tabIndex={-1}
          className="absolute flex flex-col gap-3 overflow-y-auto rounded-2xl border bg-neutral-900/95 p-4 text-neutral-100 shadow-xl"
          style={panelStyle}
          data-testid="companion-panel"
        >
          <header className="flex items-start justify-between gap-2">
            <div>
              <div className="font-semibold">{displayName}</div>
              <div className="text-xs opacity-70">{expressionLabel}</div>
              <div className="text-xs opacity-70">{activityText}</div>
            </div>
            <button type="button" aria-label={t('shell.companion.closeDetails')} onClick={() => setOpen(false)}>
              ×
            </button>
          </header>
          {props.children}
          <div className="flex flex-wrap gap-2">
            {props.onOpenPresence && (
              <button
                type="button"
                className="rounded border px-2 py-1 text-xs"
                disabled={busy !== null}
                onClick={() => void run('open', () => props.onOpenPresence?.(), 'shell.companion.openError')}
              >
                {busy === 'open' ? t('shell.companion.openingPresence') : t('shell.companion.openPresence')}
              </button>
            )}
            {desktop && props.onHideDesktop && (
              <button
                type="button"
                className="rounded border px-2 py-1 text-xs"
                disabled={busy !== null}
                onClick={() => void run('hide', () => props.onHideDesktop?.(), 'shell.companion.hideError')}
              >
                {busy === 'hide' ? t('shell.companion.hidingDesktop') : t('shell.companion.hideDesktop')}
              </button>
            )}
          </div>
          {(error || props.statusLine) && (
            <p role="status" className="text-xs">
              {error ?? props.statusLine}
            </p>
          )}
        </div>
      )}
      <button
        ref={avatar}
        type="button"
        aria-label={t('shell.companion.openDetails', { displayName, expression: expressionLabel })}
        aria-expanded={open}
        style={{ width: size, height: size }}
        className="rounded-full"
        data-testid="companion-avatar"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onClick={() => {
          if (suppressClick.current) {
            suppressClick.current = false;
            return;
          }
          setOpen((value) => !value);
        }}
      >
        <CompanionAvatar expression={props.expression} size={size} companionId={props.companionId} personaName={displayName} visualTheme={props.visualTheme} />
      </button>
    </div>
  );
}
