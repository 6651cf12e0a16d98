import { restartLocalService, waitForLocalService } from './localService';
import { installFakeBridge } from '../../lib/native/testing';

const invoke = vi.fn<(name: string, args: Record<string, unknown>) => Promise<unknown>>();

beforeEach(() => {
  vi.useFakeTimers();
  invoke.mockReset();
  installFakeBridge({ invoke });
});

afterEach(() => {
  vi.useRealTimers();
  window.sessionStorage.clear();
  delete window.__ORVEL__;
  delete window.__QEL_SIDECAR__;
  delete window.__QEL_SIDECAR_FAILED__;
});

it('answers "timeout" without asking when a failure is already published', async () => {
  window.__QEL_SIDECAR_FAILED__ = true;
  await expect(waitForLocalService()).resolves.toBe('timeout');
  expect(invoke).not.toHaveBeenCalled();
});

it('answers "ready" for a published handle and "browser" without a bridge', async () => {
  window.__QEL_SIDECAR__ = { port: 5000, token: 't' };
  await expect(waitForLocalService()).resolves.toBe('ready');
  delete window.__QEL_SIDECAR__;
  delete window.__ORVEL__;
  await expect(waitForLocalService()).resolves.toBe('browser');
});

it('polls every 300 ms while the handle has port 0, until 65 s have passed', async () => {
  invoke.mockResolvedValue({ port: 0, token: '' });
  const result = waitForLocalService();
  await vi.advanceTimersByTimeAsync(65_300);
  await expect(result).resolves.toBe('timeout');
  expect(invoke).toHaveBeenCalledTimes(Math.ceil(65_000 / 300));
  expect(invoke).toHaveBeenCalledWith('orvel_sidecar_info', {});
});

it('stores the handle once the native side has one', async () => {
  invoke.mockResolvedValueOnce({ port: 0, token: '' }).mockResolvedValueOnce({ port: 4711, token: 'svc' });
  const result = waitForLocalService();
  await vi.advanceTimersByTimeAsync(300);
  await expect(result).resolves.toBe('ready');
  expect(window.__QEL_SIDECAR__).toEqual({ port: 4711, token: 'svc' });
});

it('stops with "timeout" when a failure is published while polling', async () => {
  invoke.mockResolvedValue({ port: 0, token: '' });
  const result = waitForLocalService();
  await vi.advanceTimersByTimeAsync(600);
  window.__QEL_SIDECAR_FAILED__ = true;
  await vi.advanceTimersByTimeAsync(300);
  await expect(result).resolves.toBe('timeout');
});

it('answers "tovik-wrapper" when the native command throws', async () => {
  invoke.mockRejectedValue(new Error('not allowed'));
  await expect(waitForLocalService()).resolves.toBe('tovik-wrapper');
});

describe('restart', () => {
  it('clears the service globals after a successful restart', async () => {
    invoke.mockResolvedValue(null);
    window.__QEL_SIDECAR__ = { port: 1, token: 't' };
    window.__QEL_SIDECAR_FAILED__ = true;
    await expect(restartLocalService()).resolves.toBe(true);
    expect(invoke).toHaveBeenCalledWith('orvel_restart_sidecar', {});
    expect(window.__QEL_SIDECAR__).toBeUndefined();
    expect(window.__QEL_SIDECAR_FAILED__).toBeUndefined();
  });

  it('keeps the globals when the restart fails or there is no bridge', async () => {
    invoke.mockRejectedValue(new Error('sidecar_exit_unproven'));
    window.__QEL_SIDECAR_FAILED__ = true;
    await expect(restartLocalService()).resolves.toBe(false);
    expect(window.__QEL_SIDECAR_FAILED__).toBe(true);
    delete window.__ORVEL__;
    await expect(restartLocalService()).resolves.toBe(false);
  });
});
