import { nativeBridge, type NativeEvent, type UnlistenFn } from './bridge';

const noop: UnlistenFn = () => {};

/**
 * Listens for a native event ("scope://name") sent to this window or to all windows. Resolves with
 * the function that stops listening; in a plain browser nothing is ever heard and that function
 * does nothing. Rejects when the shell refuses listening for this window.
 */
export async function listen<T>(event: string, handler: (event: NativeEvent<T>) => void): Promise<UnlistenFn> {
  const bridge = nativeBridge();
  if (!bridge) return noop;
  return bridge.listen(event, handler as (event: NativeEvent<unknown>) => void);
}

/** Sends an event to every window; nothing happens in a plain browser. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  const bridge = nativeBridge();
  if (!bridge) return;
  await bridge.emit(event, payload);
}

/** Sends an event to one window by label; nothing happens in a plain browser. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  const bridge = nativeBridge();
  if (!bridge) return;
  await bridge.emitTo(target, event, payload);
}
