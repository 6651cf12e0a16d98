import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge } from '../../lib/native/testing';

const service = vi.hoisted(() => ({ get: vi.fn(), patch: vi.fn() }));
vi.mock('../../lib/service', async (original) => ({
  ...(await original<typeof import('../../lib/service')>()),
  apiGet: service.get,
  apiPatch: service.patch,
}));
vi.mock('../../lib/auth/authContext', () => ({ useAuth: () => ({ user: { id: 'u1', edition: 'tovik' } }) }));

const { DesktopCompanionSetting } = await import('./DesktopCompanionSetting');
const { DESKTOP_COMPANION_BUILD_ID, DESKTOP_COMPANION_CANONICAL_POLICY_EVENT } = await import('./module');

let stored: string;
let nativeMode: string;
let answerPolicy: (mode: string) => string;
const policies: string[] = [];

beforeEach(() => {
  stored = 'off';
  nativeMode = 'off';
  answerPolicy = (mode) => mode;
  policies.length = 0;
  service.get.mockReset().mockImplementation(async () => ({ desktop_companion_mode: stored }));
  service.patch.mockReset().mockImplementation(async (_path: string, body: { desktop_companion_mode: string }) => {
    stored = body.desktop_companion_mode;
    return { desktop_companion_mode: stored };
  });
  installFakeBridge({
    invoke: async (command, args) => {
      if (command === 'desktop_companion_set_policy') {
        policies.push(String(args.mode));
        nativeMode = answerPolicy(String(args.mode));
      }
      return {
        supported: true,
        mode: nativeMode,
        ambientEnabled: nativeMode !== 'off',
        visible: false,
        expanded: false,
        protocolVersion: 2,
        buildId: DESKTOP_COMPANION_BUILD_ID,
      };
    },
  });
});
afterEach(() => {
  delete window.__ORVEL__;
});

it('saves the mode, re-applies the stored policy and tells the shell root', async () => {
  const heard: unknown[] = [];
  const listener = (event: Event) => heard.push((event as CustomEvent).detail);
  window.addEventListener(DESKTOP_COMPANION_CANONICAL_POLICY_EVENT, listener);
  render(<DesktopCompanionSetting />);
  const select = await screen.findByRole('combobox', { name: 'Desktop Chibi' });
  await userEvent.selectOptions(select, 'always');
  await waitFor(() => expect(heard).toEqual([{ mode: 'always', ambientEnabled: true }]));
  expect(service.patch).toHaveBeenCalledWith('/settings', { desktop_companion_mode: 'always' });
  expect(policies).toEqual(['always']);
  expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  window.removeEventListener(DESKTOP_COMPANION_CANONICAL_POLICY_EVENT, listener);
});

it('a native side that keeps disagreeing ends switched off with an error', async () => {
  answerPolicy = () => 'when_hidden';
  render(<DesktopCompanionSetting />);
  await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Desktop Chibi' }), 'always');
  expect(await screen.findByRole('alert')).toHaveTextContent('The setting was saved, but the desktop Companion could not be updated.');
  expect(policies).toEqual(['always', 'always', 'off']);
});

it('a refused save says so and touches nothing native', async () => {
  service.patch.mockRejectedValue(new Error('500'));
  render(<DesktopCompanionSetting />);
  await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Desktop Chibi' }), 'always');
  expect(await screen.findByRole('alert')).toHaveTextContent('The desktop Companion setting could not be saved.');
  expect(policies).toEqual([]);
});
