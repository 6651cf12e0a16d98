import { afterEach, describe, expect, it, vi } from 'vitest';
import type { NativeEvent, OrvelBridge } from './bridge';
import { emit, emitTo, invoke, invokeOr, isNative, listen, NotNativeError } from './index';

// A stand-in for the shell's page bridge that routes events like the native side does.
function installBridge(commands: Record<string, (args: unknown) => unknown>) {
  const handlers = new Map<string, Set<(event: NativeEvent<unknown>) => void>>();
  const calls: Array<{ command: string; args: unknown }> = [];
  const bridge: OrvelBridge = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      const handler = commands[command];
      if (!handler) throw `command ${command} not found`;
      return handler(args);
    },
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    emit: async (event, payload) => {
      handlers.get(event)?.forEach((handler) => handler({ event, payload }));
    },
    emitTo: async () => undefined,
  };
  Object.defineProperty(window, '__ORVEL__', { value: bridge, configurable: true });
  return { calls, deliver: (event: string, payload: unknown) => bridge.emit(event, payload) };
}

afterEach(() => {
  delete (window as { __ORVEL__?: unknown }).__ORVEL__;
});

describe('in a plain browser', () => {
  it('is not native', () => {
    expect(isNative()).toBe(false);
  });

  it('invoke rejects with NotNativeError naming the command', async () => {
    await expect(invoke('orvel_sidecar_info')).rejects.toBeInstanceOf(NotNativeError);
    await expect(invoke('orvel_sidecar_info')).rejects.toThrow('orvel_sidecar_info');
  });

  it('invokeOr answers its not-native default, as a value or from a function', async () => {
    expect(await invokeOr('presence_turn_status', {}, { state: 'idle' })).toEqual({ state: 'idle' });
    const lazy = vi.fn(() => 'unsupported');
    expect(await invokeOr('desktop_companion_snapshot', {}, lazy)).toBe('unsupported');
    expect(lazy).toHaveBeenCalledOnce();
  });

  it('listen hears nothing and its unlisten does nothing; emits are skipped', async () => {
    const handler = vi.fn();
    const unlisten = await listen('orvel://sidecar-ready', handler);
    expect(() => unlisten()).not.toThrow();
    await expect(emit('orvel://x', 1)).resolves.toBeUndefined();
    await expect(emitTo('main', 'orvel://x', 1)).resolves.toBeUndefined();
    expect(handler).not.toHaveBeenCalled();
  });
});

describe('inside the desktop shell', () => {
  it('invoke passes name and arguments and resolves with the answer', async () => {
    const { calls } = installBridge({ app_lock_status: () => ({ locked: false }) });
    expect(isNative()).toBe(true);
    expect(await invoke('app_lock_status', { extra: 1 })).toEqual({ locked: false });
    expect(calls).toEqual([{ command: 'app_lock_status', args: { extra: 1 } }]);
  });

  it('invoke and invokeOr reject with the native error value unchanged', async () => {
    installBridge({
      orvel_ulko_start: () => {
        throw { code: 'consent_required', message: 'x', retryable: false };
      },
    });
    await expect(invoke('orvel_ulko_start')).rejects.toEqual({ code: 'consent_required', message: 'x', retryable: false });
    await expect(invokeOr('missing', {}, 'default')).rejects.toBe('command missing not found');
  });

  it('passes raw bytes through', async () => {
    const { calls } = installBridge({ upload: (args) => (args as Uint8Array).length });
    expect(await invoke('upload', new Uint8Array([1, 2, 3]))).toBe(3);
    expect(calls[0].args).toBeInstanceOf(Uint8Array);
  });

  it('listen delivers payloads until unlistened', async () => {
    const { deliver } = installBridge({});
    const seen: unknown[] = [];
    const unlisten = await listen<string>('orvel://ui-locale-changed', (event) => seen.push(event.payload));
    await deliver('orvel://ui-locale-changed', 'de');
    await deliver('orvel://other', 'ignored');
    unlisten();
    await deliver('orvel://ui-locale-changed', 'en');
    expect(seen).toEqual(['de']);
  });
});
