// The desktop shell's page bridge, as its document-start script defines it (window.__ORVEL__).
// Only top-frame pages of the application's own origin get it.

export type UnlistenFn = () => void;

export interface NativeEvent<T> {
  event: string;
  payload: T;
}

export interface OrvelBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent<unknown>) => void): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __ORVEL__?: OrvelBridge;
  }
}

/** The scheme the shell serves the embedded front end from. */
export const APP_SCHEME = 'orvel-app';

/** The bridge, or undefined in a plain browser (or outside a window). */
export function nativeBridge(): OrvelBridge | undefined {
  if (typeof window === 'undefined') return undefined;
  const candidate = window.__ORVEL__;
  return candidate && typeof candidate.invoke === 'function' ? candidate : undefined;
}

/** True inside the desktop shell: the bridge exists or the page came from the shell's scheme. */
export function isNative(): boolean {
  if (typeof window === 'undefined') return false;
  return nativeBridge() !== undefined || window.location.protocol === `${APP_SCHEME}:`;
}
