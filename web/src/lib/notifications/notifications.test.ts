import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  clearReceiptRuns,
  listenNotificationTaps,
  mapPermission,
  notifyAutomationReceipt,
  notifyNative,
  notifyTaskReminder,
  readReceiptRuns,
  recordReceiptRun,
} from './notifications';

type Sent = { id?: number; group?: string; title: string; body: string };

function installFacility(permission: unknown = 'granted') {
  const sent: Sent[] = [];
  let tap: ((payload: unknown) => void) | null = null;
  const notification = {
    permissionState: vi.fn(async () => permission),
    requestPermission: vi.fn(async () => permission),
    sendNotification: vi.fn(async (n: Sent) => {
      sent.push(n);
    }),
    onAction: vi.fn(async (callback: (payload: unknown) => void) => {
      tap = callback;
      return () => {
        tap = null;
      };
    }),
  };
  (window as unknown as { __ORVEL__: unknown }).__ORVEL__ = { invoke: async () => null, listen: async () => () => {}, notification };
  return { sent, tap: (payload: unknown) => tap?.(payload) };
}

const scope = { edition: 'tovik', userId: 'u 1', companionId: 'qel' };
const RUN = 'a'.repeat(32);

describe('notifications', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.spyOn(document, 'hasFocus').mockReturnValue(false);
  });
  afterEach(() => {
    delete (window as unknown as { __ORVEL__?: unknown }).__ORVEL__;
    vi.restoreAllMocks();
  });

  it.each([
    [true, 'authorized'],
    ['granted', 'authorized'],
    ['provisional', 'provisional'],
    [false, 'denied'],
    [null, 'not_requested'],
    ['prompt-with-rationale', 'not_requested'],
    ['maybe', 'error'],
  ])('permission %j reads %s', (raw, state) => {
    expect(mapPermission(raw).state).toBe(state);
  });

  it('sends from the background, cut to 180 UTF-16 units, and never over the front window', async () => {
    const facility = installFacility();
    expect(await notifyNative('T', '   ')).toEqual({ delivered: false, reason: 'empty_body' });
    expect(await notifyNative('T', 'x'.repeat(200))).toEqual({ delivered: true });
    expect(facility.sent[0].body).toBe(`${'x'.repeat(177)}…`);
    // 179 emoji are 358 units: cut natively.
    await notifyNative('T', '😀'.repeat(179));
    expect(facility.sent[1].body.length).toBe(178);

    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    expect(await notifyNative('T', 'x')).toEqual({ delivered: false, reason: 'active_window' });
    expect((await notifyNative('T', 'x', { allowWhenFocused: true })).delivered).toBe(true);
  });

  it.each([
    ['denied', 'not_authorized'],
    ['default', 'not_authorized'],
    ['weird', 'error'],
  ])('permission %s answers %s', async (permission, reason) => {
    installFacility(permission);
    expect((await notifyNative('T', 'body')).reason).toBe(reason);
  });

  it('answers unsupported without a facility', async () => {
    expect(await notifyNative('T', 'body')).toEqual({ delivered: false, reason: 'unsupported' });
  });

  it('keeps the last 32 receipts, one per message', () => {
    for (let i = 1; i <= 33; i++) recordReceiptRun(scope, i, RUN);
    recordReceiptRun(scope, 10, 'b'.repeat(32));
    const pairs = readReceiptRuns(scope);
    expect(pairs).toHaveLength(32);
    expect(pairs[0][0]).toBe(2);
    expect(pairs.at(-1)).toEqual([10, 'b'.repeat(32)]);
    expect(pairs.filter(([id]) => id === 10)).toHaveLength(1);
    clearReceiptRuns(scope);
    expect(readReceiptRuns(scope)).toEqual([]);
  });

  it('gives reminders ids that no receipt of a chat message uses', async () => {
    const facility = installFacility();
    for (const messageId of [1, 2, 3]) await notifyAutomationReceipt('T', 'delivered', { messageId, runId: RUN, ...scope });
    for (const n of [1, 2, 3]) await notifyTaskReminder('Reminder', `Task ${n}`, { id: `t${n}`, list: 'inbox' });
    const ids = facility.sent.map((n) => n.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (const id of ids) expect(Number.isSafeInteger(id)).toBe(true);
  });

  it('taps open receipts and reminders; unknown ids do nothing', async () => {
    const facility = installFacility();
    const opened: unknown[] = [];
    const runs: unknown[] = [];
    const onRun = (event: Event) => runs.push((event as CustomEvent).detail);
    window.addEventListener('automation-notification-open', onRun);
    const stop = listenNotificationTaps(scope, (task) => opened.push(task));
    await Promise.resolve();

    await notifyAutomationReceipt('T', 'delivered', { messageId: 7, runId: RUN, ...scope });
    expect(facility.sent.at(-1)).toMatchObject({ id: 7, group: 'presence' });
    await notifyTaskReminder('Reminder', 'Water the garden', { id: 't1', list: 'inbox' });
    const reminder = facility.sent.at(-1)!;

    facility.tap({ actionId: 'tap', notification: { id: 99, group: 'presence' } });
    facility.tap({ actionId: 'dismiss', notification: { id: 7, group: 'presence' } });
    expect(runs).toEqual([]);
    facility.tap({ actionId: 'tap', notification: { id: 7, group: 'presence' } });
    expect(runs).toEqual([{ runId: RUN }]);
    facility.tap({ actionId: 'tap', notification: { id: reminder.id, group: reminder.group } });
    expect(opened).toEqual([{ id: 't1', list: 'inbox' }]);
    stop();
    window.removeEventListener('automation-notification-open', onRun);
  });
});
