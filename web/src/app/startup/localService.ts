// Waiting for the local service: its handle comes from the window globals or by asking the native side.
import { hasNativeBridge, nativeInvoke } from '../../lib/desktop';

export type LocalServiceWait = 'browser' | 'ready' | 'timeout' | 'tovik-wrapper';

export const SERVICE_WAIT_LIMIT_MS = 65_000;
const POLL_INTERVAL_MS = 300;
// Set when the native side answered a restart with a failure; the reload that follows reads it once.
const RESTART_FAILED_KEY = 'qel.sidecar.restart-failed';

function takeRestartFailure(): boolean {
  try {
    const failed = window.sessionStorage.getItem(RESTART_FAILED_KEY) !== null;
    window.sessionStorage.removeItem(RESTART_FAILED_KEY);
    return failed;
  } catch {
    return false;
  }
}

function hasPublishedPort(): boolean {
  const handle = window.__QEL_SIDECAR__;
  return !!handle && typeof handle.port === 'number' && handle.port > 0;
}

function readyHandle(answer: unknown): { port: number; token: string } | null {
  if (!answer || typeof answer !== 'object') return null;
  const { port, token } = answer as { port?: unknown; token?: unknown };
  if (typeof port !== 'number' || port <= 0 || typeof token !== 'string' || token.trim() === '') return null;
  return { port, token };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function waitForLocalService(limitMs = SERVICE_WAIT_LIMIT_MS): Promise<LocalServiceWait> {
  if (typeof window === 'undefined') return 'browser';
  if (window.__QEL_SIDECAR_FAILED__) return 'timeout';
  if (hasPublishedPort()) return 'ready';
  if (!hasNativeBridge()) return 'browser';
  // The restart just failed: one look suffices, no service is on its way.
  const restartFailed = takeRestartFailure();
  const start = Date.now();
  while (Date.now() - start < limitMs) {
    if (window.__QEL_SIDECAR_FAILED__) return 'timeout';
    let answer: unknown;
    try {
      answer = await nativeInvoke('orvel_sidecar_info');
    } catch {
      return 'tovik-wrapper';
    }
    const handle = readyHandle(answer);
    if (handle) {
      window.__QEL_SIDECAR__ = handle;
      return 'ready';
    }
    if (restartFailed) return 'timeout';
    await sleep(POLL_INTERVAL_MS);
  }
  return 'timeout';
}

/** Asks the native side for a new service generation; never throws. */
export async function restartLocalService(): Promise<boolean> {
  if (!hasNativeBridge()) return false;
  try {
    await nativeInvoke('orvel_restart_sidecar');
  } catch {
    try {
      window.sessionStorage.setItem(RESTART_FAILED_KEY, '1');
    } catch {
      // Without storage the reloaded page waits for the service as usual.
    }
    return false;
  }
  delete window.__QEL_SIDECAR__;
  delete window.__QEL_SIDECAR_FAILED__;
  return true;
}
