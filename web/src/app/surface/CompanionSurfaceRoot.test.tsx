import { render, screen } from '@testing-library/react';
import type { AuthContextValue } from '../../lib/auth/authContext';
import { installFakeBridge } from '../../lib/native/testing';

const auth: { value: Partial<AuthContextValue> } = { value: {} };
vi.mock('../../lib/auth/authContext', () => ({ useAuth: () => auth.value }));
// The page itself has its own tests; here only which users reach it.
vi.mock('./DesktopCompanionSurface', () => ({ default: () => <div data-testid="desktop-companion-surface" /> }));
const { CompanionSurfaceRoot } = await import('./CompanionSurfaceRoot');

const invoke = vi.fn(async (_name: string, _args: Record<string, unknown>): Promise<unknown> => null);

beforeEach(() => {
  invoke.mockClear();
  installFakeBridge({ invoke });
});
afterEach(() => {
  delete window.__ORVEL__;
});

it('hands over to the main window and turns itself off when no user signed in', async () => {
  auth.value = { bootstrapping: false, user: null };
  const { container } = render(<CompanionSurfaceRoot />);
  await vi.waitFor(() => expect(invoke).toHaveBeenCalledTimes(2));
  expect(invoke.mock.calls).toEqual([
    ['desktop_companion_open_main', { openPresence: false }],
    ['desktop_companion_set_policy', { mode: 'off', ambientEnabled: false }],
  ]);
  expect(container).toBeEmptyDOMElement();
});

it('still turns the policy off when opening the main window fails', async () => {
  invoke.mockRejectedValueOnce(new Error('refused'));
  auth.value = { bootstrapping: false, user: null };
  render(<CompanionSurfaceRoot />);
  await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith('desktop_companion_set_policy', { mode: 'off', ambientEnabled: false }));
});

it.each([
  ['alpha', true],
  ['tovik', true],
  ['beta', false],
])('renders the surface for edition %s: %s', async (edition, shown) => {
  auth.value = { bootstrapping: false, user: { id: 'user', edition } as never };
  render(<CompanionSurfaceRoot />);
  if (shown) expect(await screen.findByTestId('desktop-companion-surface')).toBeInTheDocument();
  else expect(screen.queryByTestId('desktop-companion-surface')).not.toBeInTheDocument();
  expect(invoke).not.toHaveBeenCalled();
});
