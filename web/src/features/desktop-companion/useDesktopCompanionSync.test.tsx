import { renderHook, waitFor } from '@testing-library/react';
import { installFakeBridge } from '../../lib/native/testing';
import type { NativeEvent } from '../../lib/native';

const service = vi.hoisted(() => ({ get: vi.fn(), patch: vi.fn() }));
vi.mock('../../lib/service', async (original) => ({
  ...(await original<typeof import('../../lib/service')>()),
  apiGet: service.get,
  apiPatch: service.patch,
}));
const toasts = vi.hoisted(() => ({ error: vi.fn(), plain: vi.fn() }));
vi.mock('sonner', () => ({ toast: Object.assign(toasts.plain, { error: toasts.error }) }));

const { useDesktopCompanionSync } = await import('./useDesktopCompanionSync');
const { DESKTOP_COMPANION_BUILD_ID } = await import('./module');

type Handler = (event: NativeEvent<unknown>) => void;
let listeners: Map<string, Handler>;
let calls: Array<[string, Record<string, unknown>]>;
let native: { protocolVersion: number; buildId: string; mode: string };

function snapshot() {
  return {
    supported: true,
    mode: native.mode,
    ambientEnabled: native.mode !== 'off',
    visible: native.mode === 'always',
    expanded: false,
    protocolVersion: native.protocolVersion,
    buildId: native.buildId,
  };
}

beforeEach(() => {
  listeners = new Map();
  calls = [];
  native = { protocolVersion: 2, buildId: DESKTOP_COMPANION_BUILD_ID, mode: 'off' };
  service.get.mockReset().mockResolvedValue({ desktop_companion_mode: 'always' });
  service.patch.mockReset();
  toasts.error.mockReset();
  toasts.plain.mockReset();
  installFakeBridge({
    invoke: async (command, args) => {
      calls.push([command, args]);
      if (command === 'desktop_companion_set_policy') native.mode = String(args.mode);
      return snapshot();
    },
    listen: (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  delete window.__ORVEL__;
});

const user = { id: 'u1', edition: 'tovik' };
const names = () => calls.map(([c]) => c);

it('registers the main page and pushes the stored policy', async () => {
  const { result } = renderHook(() => useDesktopCompanionSync({ user, shownArea: 'chat', onOpenPresence: () => {} }));
  await waitFor(() => expect(result.current.visible).toBe(true));
  expect(calls).toEqual([
    ['desktop_companion_snapshot', {}],
    ['desktop_companion_register_main', { mode: 'always', ambientEnabled: true, protocolVersion: 2, buildId: DESKTOP_COMPANION_BUILD_ID }],
    ['desktop_companion_set_policy', { mode: 'always', ambientEnabled: true }],
  ]);
  expect(result.current.support).toBe('supported');
});

it('a native side of protocol 1 is unsupported and nothing is registered', async () => {
  native.protocolVersion = 1;
  const { result } = renderHook(() => useDesktopCompanionSync({ user, shownArea: 'chat', onOpenPresence: () => {} }));
  await waitFor(() => expect(result.current.support).toBe('unsupported'));
  await waitFor(() => expect(service.get).toHaveBeenCalled());
  expect(names()).toEqual(['desktop_companion_snapshot']);
});

it('a register answer of another build switches the policy off', async () => {
  native.buildId = 'web-ffffffffffffffff';
  const { result } = renderHook(() => useDesktopCompanionSync({ user, shownArea: 'chat', onOpenPresence: () => {} }));
  await waitFor(() => expect(calls.at(-1)).toEqual(['desktop_companion_set_policy', { mode: 'off', ambientEnabled: false }]));
  expect(result.current.visible).toBe(false);
  expect(console.warn).toHaveBeenCalledWith('[desktop-companion] Main policy registration failed:', expect.any(Error));
});

it('a failed tray save re-synchronises to the stored mode and says so', async () => {
  const { result } = renderHook(() => useDesktopCompanionSync({ user, shownArea: 'chat', onOpenPresence: () => {} }));
  await waitFor(() => expect(result.current.visible).toBe(true));
  service.patch.mockRejectedValue(new Error('500'));
  listeners.get('desktop-companion://mode-requested')!({ event: 'desktop-companion://mode-requested', payload: { mode: 'when_hidden' } });
  await waitFor(() => expect(toasts.error).toHaveBeenCalledWith('The desktop Chibi mode was not saved; the previous setting remains active.'));
  expect(calls.at(-1)).toEqual(['desktop_companion_set_policy', { mode: 'always', ambientEnabled: true }]);
});

it('a tray request saves the mode and applies it', async () => {
  const { result } = renderHook(() => useDesktopCompanionSync({ user, shownArea: 'chat', onOpenPresence: () => {} }));
  await waitFor(() => expect(result.current.visible).toBe(true));
  service.patch.mockResolvedValue({ desktop_companion_mode: 'off' });
  listeners.get('desktop-companion://mode-requested')!({ event: 'desktop-companion://mode-requested', payload: 'nonsense' });
  await waitFor(() => expect(result.current.mode).toBe('off'));
  expect(service.patch).toHaveBeenCalledWith('/settings', { desktop_companion_mode: 'off' });
  expect(result.current.settingsKey).toBe(1);
  expect(result.current.visible).toBe(false);
});
