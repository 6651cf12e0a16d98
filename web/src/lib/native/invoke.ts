import { nativeBridge } from './bridge';

/** Raised by `invoke` when there is no desktop shell to answer. */
export class NotNativeError extends Error {
  constructor(readonly command: string) {
    super(`${command}: not running inside the desktop shell`);
    this.name = 'NotNativeError';
  }
}

/** Arguments: an object of camelCase keys, or raw bytes. */
export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

/**
 * Calls a native command. Resolves with its JSON answer; rejects with the command's error value
 * unchanged (a string, or an object such as {code, message, retryable}). In a plain browser it
 * rejects with NotNativeError.
 */
export async function invoke<T>(command: string, args: InvokeArgs = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw new NotNativeError(command);
  return (await bridge.invoke(command, args)) as T;
}

/**
 * Like `invoke`, but answers `notNative` (a value, or a function giving one) in a plain browser.
 * Inside the shell, native errors still reject.
 */
export async function invokeOr<T>(command: string, args: InvokeArgs, notNative: T | (() => T | Promise<T>)): Promise<T> {
  if (!nativeBridge()) {
    return typeof notNative === 'function' ? await (notNative as () => T | Promise<T>)() : notNative;
  }
  return invoke<T>(command, args);
}
