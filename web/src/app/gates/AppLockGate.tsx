// The app lock's gate around every screen of both windows: while the status is unknown or locked
// the page's content is inert, hidden for assistive technology and invisible, and a modal dialog
// offers to unlock (main window) or says to unlock the main window (companion window).
import { Lock } from 'lucide-react';
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { useTranslation } from 'react-i18next';
import { hasNativeBridge } from '../../lib/desktop';
import { Button } from '../../lib/ui/button';
import {
  appLockLock,
  appLockStatus,
  appLockUnlock,
  listenAppLockStatus,
  lockLocale,
  shownError,
  type AppLockStatus,
} from '../../features/app-lock/appLockBridge';

interface AppLockGateProps {
  surface: boolean;
  children: ReactNode;
}

const HidesContent = createContext(false);

/** Whether the app lock currently hides the page's content. */
export function useAppLockHidesContent(): boolean {
  return useContext(HidesContent);
}

export function AppLockGate({ surface, children }: AppLockGateProps) {
  if (!hasNativeBridge()) return <>{children}</>;
  return <NativeAppLockGate surface={surface}>{children}</NativeAppLockGate>;
}

interface Saved {
  ariaHidden: string | null;
  inert: boolean;
  visibility: string;
  priority: string;
}

const SKIPPED_TAGS = new Set(['LINK', 'SCRIPT', 'STYLE']);

/** Hides every other child of the body and puts each one's own attributes back when released. */
function hideSiblings(gateRoot: HTMLElement): () => void {
  const saved = new Map<HTMLElement, Saved>();
  const hide = (element: Element) => {
    if (!(element instanceof HTMLElement) || element === gateRoot || SKIPPED_TAGS.has(element.tagName)) return;
    if (!saved.has(element)) {
      saved.set(element, {
        ariaHidden: element.getAttribute('aria-hidden'),
        inert: element.hasAttribute('inert'),
        visibility: element.style.getPropertyValue('visibility'),
        priority: element.style.getPropertyPriority('visibility'),
      });
    }
    // Only writes what differs, so the observer does not hear its own changes forever.
    if (element.getAttribute('aria-hidden') !== 'true') element.setAttribute('aria-hidden', 'true');
    if (!element.hasAttribute('inert')) element.setAttribute('inert', '');
    if (element.style.getPropertyValue('visibility') !== 'hidden' || element.style.getPropertyPriority('visibility') !== 'important') {
      element.style.setProperty('visibility', 'hidden', 'important');
    }
  };
  for (const child of Array.from(document.body.children)) hide(child);
  const watched = { attributes: true, attributeFilter: ['aria-hidden', 'inert', 'style'] };
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      if (record.type === 'childList') {
        record.addedNodes.forEach((node) => {
          if (!(node instanceof Element)) return;
          hide(node);
          observer.observe(node, watched);
        });
      } else if (record.target instanceof Element && record.target.parentElement === document.body) {
        hide(record.target);
      }
    }
  });
  observer.observe(document.body, { childList: true });
  for (const child of Array.from(document.body.children)) observer.observe(child, watched);
  return () => {
    observer.disconnect();
    for (const [element, before] of saved) {
      if (before.ariaHidden === null) element.removeAttribute('aria-hidden');
      else element.setAttribute('aria-hidden', before.ariaHidden);
      if (before.inert) element.setAttribute('inert', '');
      else element.removeAttribute('inert');
      if (before.visibility) element.style.setProperty('visibility', before.visibility, before.priority);
      else element.style.removeProperty('visibility');
    }
  };
}

function NativeAppLockGate({ surface, children }: AppLockGateProps) {
  const { t, i18n } = useTranslation();
  const [status, setStatus] = useState<AppLockStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [gateRoot, setGateRoot] = useState<HTMLElement | null>(null);
  const lockRequestRunning = useRef(false);
  const eventArrived = useRef(false);
  const mounted = useRef(true);
  const hiddenAt = useRef<number | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);

  const hides = status === null || status.locked;

  // The gate's own element beside the page's root, so hiding the page never hides the dialog.
  useLayoutEffect(() => {
    const element = document.createElement('div');
    element.setAttribute('data-app-lock-gate', '');
    document.body.appendChild(element);
    setGateRoot(element);
    return () => {
      element.remove();
    };
  }, []);

  useEffect(() => {
    mounted.current = true;
    let unlisten: (() => void) | undefined;
    let active = true;
    appLockStatus().then(
      (answer) => {
        if (!active || eventArrived.current) return;
        setStatus(answer);
        setError(null);
      },
      (failure: unknown) => {
        if (!active || eventArrived.current) return;
        setStatus(null);
        setError(shownError(failure));
      },
    );
    listenAppLockStatus((next) => {
      if (!active || lockRequestRunning.current) return;
      eventArrived.current = true;
      setStatus(next);
      setError(null);
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      (failure: unknown) => {
        if (!active) return;
        setStatus(null);
        setError(shownError(failure));
      },
    );
    return () => {
      active = false;
      mounted.current = false;
      unlisten?.();
    };
  }, []);

  useLayoutEffect(() => {
    if (!hides || !gateRoot) return;
    return hideSiblings(gateRoot);
  }, [hides, gateRoot]);

  const retry = useCallback(async () => {
    setBusy(true);
    try {
      const answer = await appLockStatus();
      if (!mounted.current) return;
      // A fresh answer also ends a lock request that failed before.
      lockRequestRunning.current = false;
      setStatus(answer);
      setError(null);
    } catch (failure) {
      if (mounted.current) setError(shownError(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, []);

  const unlock = useCallback(async () => {
    setBusy(true);
    try {
      const answer = await appLockUnlock(lockLocale(i18n.language));
      if (!mounted.current) return;
      setStatus(answer);
      setError(null);
    } catch (failure) {
      if (mounted.current) setError(shownError(failure));
    } finally {
      if (mounted.current) setBusy(false);
    }
  }, [i18n]);

  const lockNow = useCallback(async () => {
    if (lockRequestRunning.current) return;
    lockRequestRunning.current = true;
    setStatus(null);
    setError(null);
    try {
      const answer = await appLockLock();
      if (!answer.locked) throw new Error('app_lock_invalid_status');
      if (!mounted.current) return;
      setStatus(answer);
      lockRequestRunning.current = false;
    } catch (failure) {
      // The request stays counted as running: the gate stays closed until a fresh status read.
      if (mounted.current) setError(shownError(failure));
    }
  }, []);

  // Auto-lock: the main window remembers when it was hidden and locks once the delay has passed.
  const watching = !surface && status !== null && status.enabled && !status.locked;
  const minutes = status?.autoLockMinutes ?? 5;
  useEffect(() => {
    if (!watching) {
      hiddenAt.current = null;
      return;
    }
    const returned = () => {
      if (hiddenAt.current === null) return;
      const away = Date.now() - hiddenAt.current;
      hiddenAt.current = null;
      if (minutes === 0 || away >= minutes * 60_000) void lockNow();
    };
    const visibility = () => {
      if (document.visibilityState === 'hidden') {
        hiddenAt.current = Date.now();
        if (minutes === 0) {
          hiddenAt.current = null;
          void lockNow();
        }
      } else {
        returned();
      }
    };
    document.addEventListener('visibilitychange', visibility);
    window.addEventListener('focus', returned);
    window.addEventListener('pageshow', returned);
    return () => {
      document.removeEventListener('visibilitychange', visibility);
      window.removeEventListener('focus', returned);
      window.removeEventListener('pageshow', returned);
    };
  }, [watching, minutes, lockNow]);

  // Any failed read offers another one: nothing else could open the gate without a reload.
  const showRetry = status === null && error !== null;
  const showUnlock = !showRetry && !surface && status !== null && status.enabled && status.supported;

  useEffect(() => {
    if (hides) buttonRef.current?.focus();
  }, [hides, showRetry, showUnlock]);

  let line: string;
  if (error) line = t(`settings.appLock.errors.${error}`);
  else if (status === null) line = t('settings.appLock.checking');
  else if (surface) line = t('settings.appLock.companionHint');
  else if (status.supported) line = t('settings.appLock.lockedHelp');
  else line = t('settings.appLock.errors.app_lock_unavailable');

  const dialog = (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="app-lock-title"
      aria-describedby="app-lock-line"
      className="fixed inset-0 z-[2147483647] flex flex-col items-center justify-center gap-4 bg-[hsl(var(--background))] p-6 text-center text-[hsl(var(--foreground))]"
    >
      <Lock aria-hidden="true" className="h-10 w-10" />
      <h1 id="app-lock-title" className="text-xl font-semibold">
        {t('settings.appLock.lockedTitle')}
      </h1>
      <p id="app-lock-line" className="max-w-md text-sm text-[hsl(var(--muted-foreground))]">
        {line}
      </p>
      {showRetry ? (
        <Button ref={buttonRef} onClick={() => void retry()} disabled={busy}>
          {busy ? t('settings.appLock.retrying') : t('settings.appLock.retry')}
        </Button>
      ) : null}
      {showUnlock ? (
        <Button ref={buttonRef} onClick={() => void unlock()} disabled={busy}>
          {busy ? t('settings.appLock.unlocking') : t('settings.appLock.unlock')}
        </Button>
      ) : null}
    </div>
  );

  return (
    <HidesContent.Provider value={hides}>
      <div
        data-app-lock-content=""
        inert={hides || undefined}
        aria-hidden={hides ? 'true' : undefined}
        style={hides ? { visibility: 'hidden' } : undefined}
        className="contents"
      >
        {children}
      </div>
      {hides && gateRoot ? createPortal(dialog, gateRoot) : null}
    </HidesContent.Provider>
  );
}
