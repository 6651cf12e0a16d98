// Native bridge wrappers: call commands and hear events of the desktop shell; in a plain browser
// they answer their not-native defaults instead of failing.
export { APP_SCHEME, isNative, nativeBridge } from './bridge';
export type { NativeEvent, UnlistenFn } from './bridge';
export { invoke, invokeOr, NotNativeError } from './invoke';
export { emit, emitTo, listen } from './event';
export * from './presenceTurn';
