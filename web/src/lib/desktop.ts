// The page's view of the desktop shell: command bridge, native events and the system URL opener.
// Outside the shell (a plain browser) every call answers its not-native default.

import { APP_SCHEME, invoke, listen, nativeBridge } from './native';

type Unlisten = () => void;

// The scheme under which the shell serves the embedded front end.
export const SHELL_PAGE_PROTOCOL = `${APP_SCHEME}:`;
const OPENER_COMMAND = 'opener:open_url';

function bridge() {
  const candidate = nativeBridge();
  return candidate && typeof candidate.invoke === 'function' ? candidate : undefined;
}

export function hasNativeBridge(): boolean {
  return bridge() !== undefined;
}

export function isDesktopShell(): boolean {
  if (typeof window === 'undefined') return false;
  return hasNativeBridge() || window.location.protocol === SHELL_PAGE_PROTOCOL;
}

/** The floating companion window; `devQueryOption` also accepts ?surface=desktop-companion. */
export function isDesktopCompanionSurface(devQueryOption = false): boolean {
  if (typeof window === 'undefined') return false;
  if (isDesktopShell()) return window.__QEL_SURFACE__ === 'desktop-companion';
  if (!devQueryOption) return false;
  return new URLSearchParams(window.location.search).get('surface') === 'desktop-companion';
}

export async function nativeInvoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!bridge()) throw new Error('native_unavailable');
  return invoke<T>(name, args);
}

/** Subscribes to a native event; the returned function unsubscribes (also before the subscription settled). */
export function nativeListen(event: string, handler: (payload: unknown) => void): Unlisten {
  if (!bridge()) return () => {};
  let active = true;
  let unlisten: Unlisten | undefined;
  listen<unknown>(event, (message) => {
    if (active) handler(message?.payload);
  })
    .then((fn) => {
      if (active) unlisten = fn;
      else fn();
    })
    .catch(() => {});
  return () => {
    active = false;
    unlisten?.();
  };
}

/** Hands a URL to the system's browser or mail program; false outside the shell or on failure. */
export async function openWithSystem(url: string): Promise<boolean> {
  if (!hasNativeBridge()) return false;
  try {
    await nativeInvoke(OPENER_COMMAND, { url });
    return true;
  } catch {
    return false;
  }
}
