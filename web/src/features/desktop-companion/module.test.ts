import { installFakeBridge } from '../../lib/native/testing';
import {
  applyDesktopCompanionPolicy,
  desktopCompanionProtocolMatches,
  desktopCompanionSnapshot,
  DESKTOP_COMPANION_BUILD_ID,
  listenDesktopCompanionModeRequested,
  parseDesktopCompanionSnapshot,
  parseDesktopCompanionVisibility,
  requireAppliedDesktopCompanionPolicy,
  resolveDesktopCompanionPolicy,
} from './module';
import { desktopCompanionIdentityReady } from './identity';

afterEach(() => {
  delete window.__ORVEL__;
});

it('the build identifier has its fixed form', () => {
  expect(DESKTOP_COMPANION_BUILD_ID).toMatch(/^web-[0-9a-f]{16}$/);
});

it.each([
  [
    'camelCase',
    {
      supported: true,
      mode: 'always',
      ambientEnabled: true,
      visible: true,
      expanded: false,
      horizontalAnchor: 'left',
      verticalAnchor: 'top',
      ready: true,
      protocolVersion: 2,
      buildId: 'web-1',
    },
    {
      supported: true,
      mode: 'always',
      ambientEnabled: true,
      visible: true,
      expanded: false,
      horizontalAnchor: 'left',
      verticalAnchor: 'top',
      ready: true,
      protocolVersion: 2,
      buildId: 'web-1',
    },
  ],
  [
    'snake_case',
    {
      supported: true,
      desktop_companion_mode: 'when_hidden',
      ambient_enabled: true,
      horizontal_anchor: 'right',
      vertical_anchor: 'bottom',
      protocol_version: 2,
      build_id: 'web-2',
    },
    {
      supported: true,
      mode: 'when_hidden',
      ambientEnabled: true,
      visible: false,
      expanded: false,
      horizontalAnchor: 'right',
      verticalAnchor: 'bottom',
      protocolVersion: 2,
      buildId: 'web-2',
    },
  ],
  [
    'bad values fall back',
    { supported: 'yes', mode: 'sometimes', horizontalAnchor: 'middle', protocolVersion: Infinity, buildId: '  ', ready: 'no' },
    { supported: false, mode: 'off', ambientEnabled: false, visible: false, expanded: false },
  ],
])('a %s snapshot', (_name, raw, expected) => {
  expect(parseDesktopCompanionSnapshot(raw)).toEqual(expected);
});

it.each([null, 'off', 3, [true]])('%j is no snapshot', (raw) => {
  expect(parseDesktopCompanionSnapshot(raw)).toBeNull();
});

it.each([
  [true, { visible: true }],
  [
    { visible: false, mode: 'always', ambient_enabled: true, expanded: true },
    { visible: false, mode: 'always', ambientEnabled: true, expanded: true },
  ],
  [{ visible: 'yes' }, null],
  ['visible', null],
])('visibility payload %j', (raw, expected) => {
  expect(parseDesktopCompanionVisibility(raw)).toEqual(expected);
});

it.each([
  [{ desktop_companion_mode: 'always' }, 'tovik', { mode: 'always', ambientEnabled: true }],
  [{ desktop_companion_mode: 'when_hidden' }, 'alpha', { mode: 'when_hidden', ambientEnabled: true }],
  [{ desktop_companion_mode: 'always' }, 'beta', { mode: 'off', ambientEnabled: false }],
  [{ desktop_companion_mode: 'ALWAYS' }, 'tovik', { mode: 'off', ambientEnabled: false }],
  [null, 'tovik', { mode: 'off', ambientEnabled: false }],
])('settings %j for edition %s resolve to %j', (settings, edition, policy) => {
  expect(resolveDesktopCompanionPolicy(settings, edition)).toEqual(policy);
});

describe('inside the shell', () => {
  const good = {
    supported: true,
    mode: 'always',
    ambientEnabled: true,
    visible: true,
    expanded: false,
    protocolVersion: 2,
    buildId: DESKTOP_COMPANION_BUILD_ID,
  };

  it.each([
    ['matching', good, true],
    ['protocol 1', { ...good, protocolVersion: 1 }, false],
    ['another build', { ...good, buildId: 'web-ffffffffffffffff' }, false],
    ['unsupported', { ...good, supported: false }, false],
  ])('%s', (_name, snapshot, matches) => {
    expect(desktopCompanionProtocolMatches(parseDesktopCompanionSnapshot(snapshot))).toBe(matches);
  });

  it('a ready handshake is asked for when required', () => {
    expect(desktopCompanionProtocolMatches(parseDesktopCompanionSnapshot(good), { requireReady: true })).toBe(false);
    expect(desktopCompanionProtocolMatches(parseDesktopCompanionSnapshot({ ...good, ready: true }), { requireReady: true })).toBe(true);
  });

  it('a policy the native side did not take is an error', () => {
    installFakeBridge({ invoke: async () => null });
    const snapshot = parseDesktopCompanionSnapshot(good)!;
    expect(() => requireAppliedDesktopCompanionPolicy(snapshot, { mode: 'always', ambientEnabled: true })).not.toThrow();
    expect(() => requireAppliedDesktopCompanionPolicy(snapshot, { mode: 'when_hidden', ambientEnabled: true })).toThrow(
      'Native Desktop-Companion-Policy weicht von der gespeicherten Einstellung ab.',
    );
  });

  it('an answer that is no snapshot fails the snapshot and makes other commands read it', async () => {
    const calls: string[] = [];
    installFakeBridge({
      invoke: async (command) => {
        calls.push(command);
        return command === 'desktop_companion_snapshot' && calls.length > 2 ? good : 'ok';
      },
    });
    await expect(desktopCompanionSnapshot()).rejects.toThrow('Ungültiger nativer Desktop-Companion-Status.');
    await expect(applyDesktopCompanionPolicy('always', true)).resolves.toMatchObject({ mode: 'always' });
    expect(calls).toEqual(['desktop_companion_snapshot', 'desktop_companion_set_policy', 'desktop_companion_snapshot']);
  });

  it('a tray payload that is no object asks for off', async () => {
    let handler: ((event: { event: string; payload: unknown }) => void) | undefined;
    installFakeBridge({ invoke: async () => null, listen: (_event, h) => ((handler = h), () => {}) });
    const heard: string[] = [];
    await listenDesktopCompanionModeRequested((mode) => heard.push(mode));
    handler!({ event: 'x', payload: 'always' });
    handler!({ event: 'x', payload: { mode: 'always' } });
    expect(heard).toEqual(['off', 'always']);
  });
});

it('outside the shell every command answers the default snapshot', async () => {
  await expect(applyDesktopCompanionPolicy('always', true)).resolves.toEqual({
    supported: false,
    mode: 'off',
    ambientEnabled: false,
    visible: false,
    expanded: false,
  });
});

describe('desktopCompanionIdentityReady', () => {
  const base = {
    edition: 'tovik',
    userCompanionId: 'lumen',
    userPersonaName: 'Lumen',
    statePersonaName: 'Lumen',
    themePersona: 'lumen',
    stateCompanionId: 'lumen',
  };
  it.each([
    ['all agree', {}, true],
    ['names differ only in case and blanks', { userPersonaName: 'Mira  Sol', statePersonaName: ' mira sol' }, true],
    ['names differ', { statePersonaName: 'Nova' }, false],
    ['a companion without a state name', { statePersonaName: null }, false],
    ['the theme of another companion', { themePersona: 'nova' }, false],
    ['the state of another companion', { stateCompanionId: 'nova' }, false],
    ['the default companion', { userCompanionId: null, userPersonaName: null, statePersonaName: null, themePersona: 'qel', stateCompanionId: null }, true],
    [
      'alpha without names',
      { edition: 'alpha', userCompanionId: null, userPersonaName: null, statePersonaName: null, themePersona: 'qel', stateCompanionId: null },
      false,
    ],
  ])('%s', (_name, change, ready) => {
    expect(desktopCompanionIdentityReady({ ...base, ...change })).toBe(ready);
  });
});
