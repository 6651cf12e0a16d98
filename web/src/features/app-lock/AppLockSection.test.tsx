import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { installFakeBridge } from '../../lib/native/testing';
import { AppLockSection } from './AppLockSection';
import { parseStatus } from './appLockBridge';

const off = { supported: true, enabled: false, locked: false, autoLockMinutes: 5 };
const on = { ...off, enabled: true };
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
let invoke: ReturnType<typeof vi.fn<Invoke>>;

function install(answers: Record<string, unknown[]>) {
  invoke = vi.fn<Invoke>((command) => {
    const queue = answers[command] ?? [];
    const next = queue.length > 1 ? queue.shift() : queue[0];
    return next instanceof Error ? Promise.reject(next) : Promise.resolve(next);
  });
  installFakeBridge({ invoke });
}

afterEach(() => {
  delete window.__ORVEL__;
});

it.each([
  ['outside the shell', null],
  ['without owner authentication', { ...off, supported: false }],
  ['when the status cannot be read', new Error('app_lock_storage_unavailable')],
])('is absent %s', async (_case, status) => {
  if (status !== null) install({ app_lock_status: [status] });
  const { container } = render(<AppLockSection />);
  if (status !== null) await waitFor(() => expect(invoke).toHaveBeenCalledWith('app_lock_status', {}));
  expect(container).toBeEmptyDOMElement();
});

it('switches the lock on, changes the delay and locks at once', async () => {
  install({
    app_lock_status: [off],
    app_lock_configure: [on, { ...on, autoLockMinutes: 15 }],
    app_lock_lock: [{ ...on, autoLockMinutes: 15, locked: true }],
  });
  render(<AppLockSection />);
  const toggle = await screen.findByRole('switch', { name: 'Use app lock' });
  expect(screen.getByText('Changing this setting always asks for device authentication.')).toBeInTheDocument();
  expect(screen.getByRole('combobox', { name: 'Lock after leaving the app' })).toBeDisabled();
  expect(screen.queryByRole('button', { name: 'Lock now' })).not.toBeInTheDocument();

  await userEvent.click(toggle);
  expect(invoke).toHaveBeenCalledWith('app_lock_configure', { enabled: true, autoLockMinutes: 5, locale: 'en' });
  const select = screen.getByRole('combobox', { name: 'Lock after leaving the app' });
  await waitFor(() => expect(select).toBeEnabled());
  expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
    'Immediately',
    'After 1 minute',
    'After 5 minutes (recommended)',
    'After 15 minutes',
  ]);
  await userEvent.selectOptions(select, '15');
  expect(invoke).toHaveBeenCalledWith('app_lock_configure', { enabled: true, autoLockMinutes: 15, locale: 'en' });
  await waitFor(() => expect(select).toHaveValue('15'));
  await userEvent.click(screen.getByRole('button', { name: 'Lock now' }));
  expect(invoke).toHaveBeenCalledWith('app_lock_lock', {});
});

it('shows a failed change and keeps the old state', async () => {
  install({ app_lock_status: [on], app_lock_configure: [new Error('app_lock_cancelled')] });
  render(<AppLockSection />);
  const toggle = await screen.findByRole('switch', { name: 'Use app lock' });
  await userEvent.click(toggle);
  expect(await screen.findByRole('alert')).toHaveTextContent('Authentication was cancelled. The app remains locked.');
  expect(toggle).toBeChecked();
});

it.each([
  [{ supported: true, enabled: false, locked: false, autoLockMinutes: 0 }, true],
  [{ supported: true, enabled: false, locked: false, auto_lock_minutes: 15 }, true],
  [{ supported: true, enabled: false, locked: false, autoLockMinutes: 10 }, false],
  [{ supported: true, enabled: false, autoLockMinutes: 5 }, false],
  [{ supported: 1, enabled: false, locked: false, autoLockMinutes: 5 }, false],
  [[true, false, false, 5], false],
  ['status', false],
  [null, false],
])('reads %j as a status: %s', (value, valid) => {
  expect(parseStatus(value) !== null).toBe(valid);
});
