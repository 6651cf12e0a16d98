import { describe, expect, it } from 'vitest';
import { modeSavable } from './DeliverySettings';
import { isDegraded, shownState } from './RunekAutomationsPanel';
import type { AutomationOverview } from '../api/automations';

const form = { mode: 'normal', awayUntil: '', quiet: false, timezone: 'Europe/Berlin', start: '22:00', end: '07:00' };

describe('delivery mode form', () => {
  it.each<[string, Partial<typeof form>, boolean, boolean, boolean]>([
    ['a plain mode', {}, true, false, true],
    ['before the mode is loaded', {}, false, false, false],
    ['while saving', {}, true, true, false],
    ['away without a date', { mode: 'away' }, true, false, false],
    ['away with a date', { mode: 'away', awayUntil: '2027-01-01T10:00' }, true, false, true],
    ['quiet hours without a time zone', { quiet: true, timezone: '  ' }, true, false, false],
    ['quiet hours without an end', { quiet: true, end: '' }, true, false, false],
    ['quiet hours complete', { quiet: true }, true, false, true],
  ])('%s', (_name, over, loaded, saving, expected) => {
    expect(modeSavable({ ...form, ...over }, loaded, saving)).toBe(expected);
  });
});

describe('panel state', () => {
  const healthy: AutomationOverview = { operation_state: 'ok', complete: true, degraded: false, operational_degraded: false, operational: { available: true } };
  const data = (overview: AutomationOverview | null, extra: object = {}) => ({
    overview,
    definitions: [],
    runs: null,
    files: null,
    delivery: null,
    failed: [],
    ...extra,
  });

  it.each<[string, ReturnType<typeof data>, boolean, string]>([
    ['healthy', data(healthy), false, 'ok'],
    ['a failed part', data(healthy, { failed: ['runs'] }), true, 'ok'],
    ['an incomplete index of a writer', data(healthy, { files: { items: [], writer_active: true, index_complete: false } }), true, 'ok'],
    ['no operation state while degraded', data({ ...healthy, operation_state: undefined, degraded: true }), true, 'unknown'],
    ['no operation state while healthy', data({ ...healthy, operation_state: undefined }), false, 'ok'],
    [
      'coverage disabled, clean recovery',
      data({ ...healthy, operation_state: 'unknown', coverage: { state: 'disabled' }, automation_v3_recovery: { state: 'clean' } }),
      false,
      'running',
    ],
    [
      'coverage disabled, blocked recovery',
      data({ ...healthy, operation_state: 'unknown', coverage: { state: 'disabled' }, automation_v3_recovery: { state: 'blocked' } }),
      false,
      'attention',
    ],
    [
      'coverage disabled, a driver reason',
      data({ ...healthy, operation_state: 'unknown', coverage: { state: 'disabled' }, automation_v3_driver_reason: 'x' }),
      false,
      'attention',
    ],
    [
      'coverage disabled, pending recovery',
      data({ ...healthy, operation_state: 'unknown', coverage: { state: 'disabled' }, automation_v3_recovery: { state: 'pending' } }),
      false,
      'starting',
    ],
  ])('%s', (_name, panel, degraded, state) => {
    expect(isDegraded(panel as never)).toBe(degraded);
    expect(shownState(panel as never)).toBe(state);
  });
});
