import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { NativeEvent } from '../../lib/native';
import { switchUiLanguage } from '../../lib/i18n/i18n';
import { installFakeBridge } from '../../lib/native/testing';
import { AppLockGate } from './AppLockGate';

type Handler = (event: NativeEvent<unknown>) => void;
type Answer = unknown | Error;

const locked = { supported: true, enabled: true, locked: true, autoLockMinutes: 5 };
const open = { ...locked, locked: false };

let answers: Record<string, Answer[]>;
let handlers: Handler[];
type Invoke = (command: string, args: Record<string, unknown>) => Promise<unknown>;
let invoke: ReturnType<typeof vi.fn<Invoke>>;

function answer(command: string) {
  const queue = answers[command] ?? [];
  const next = queue.length > 1 ? queue.shift() : queue[0];
  if (next instanceof Error) return Promise.reject(next);
  return Promise.resolve(next);
}

function emit(payload: unknown) {
  act(() => handlers.forEach((handler) => handler({ event: 'app-lock://status', payload } as NativeEvent<unknown>)));
}

beforeEach(() => {
  answers = { app_lock_status: [locked] };
  handlers = [];
  invoke = vi.fn<Invoke>((command) => answer(command));
  installFakeBridge({
    invoke,
    listen: (_event, handler) => {
      handlers.push(handler);
      return () => {};
    },
  });
});
afterEach(() => {
  delete window.__ORVEL__;
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

function content() {
  return screen.getByText('secret notes').closest('[data-app-lock-content]') as HTMLElement;
}

function renderGate(surface = false) {
  return render(
    <AppLockGate surface={surface}>
      <p>secret notes</p>
    </AppLockGate>,
  );
}

function setVisibility(state: 'hidden' | 'visible') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  act(() => {
    document.dispatchEvent(new Event('visibilitychange'));
  });
}

it('passes the content through outside the desktop shell', () => {
  delete window.__ORVEL__;
  renderGate();
  expect(screen.getByText('secret notes')).toBeVisible();
  expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
});

it('hides the page while locked and opens it through the owner unlock', async () => {
  const other = document.createElement('aside');
  other.setAttribute('aria-hidden', 'false');
  other.style.setProperty('visibility', 'visible');
  document.body.appendChild(other);
  answers.app_lock_unlock = [open];
  renderGate();
  // Hidden from the first paint on, before the status is known.
  expect(content()).toHaveAttribute('inert');
  const dialog = await screen.findByRole('dialog', { name: 'App locked' });
  expect(dialog).toHaveTextContent('Authenticate with your device to continue.');
  expect(content()).toHaveAttribute('aria-hidden', 'true');
  expect(other).toHaveAttribute('inert');
  expect(other).toHaveAttribute('aria-hidden', 'true');
  expect(other.style.getPropertyValue('visibility')).toBe('hidden');
  expect(other.style.getPropertyPriority('visibility')).toBe('important');

  // A body child added while locked is hidden too; its own values come back on unlock.
  const late = document.createElement('div');
  late.setAttribute('aria-hidden', 'false');
  document.body.appendChild(late);
  await waitFor(() => expect(late).toHaveAttribute('inert'));
  expect(late).toHaveAttribute('aria-hidden', 'true');
  // Something unhiding it again is undone.
  other.removeAttribute('inert');
  await waitFor(() => expect(other).toHaveAttribute('inert'));

  const unlock = screen.getByRole('button', { name: 'Unlock' });
  expect(unlock).toHaveFocus();
  await userEvent.click(unlock);
  expect(invoke).toHaveBeenCalledWith('app_lock_unlock', { locale: 'en' });
  await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  expect(content()).not.toHaveAttribute('inert');
  expect(content()).not.toHaveAttribute('aria-hidden');
  expect(other).not.toHaveAttribute('inert');
  expect(other).toHaveAttribute('aria-hidden', 'false');
  expect(other.style.getPropertyValue('visibility')).toBe('visible');
  expect(late).toHaveAttribute('aria-hidden', 'false');
  expect(late).not.toHaveAttribute('inert');
  expect(late.style.getPropertyValue('visibility')).toBe('');
});

it('speaks German and asks for the German prompt when the page is German', async () => {
  answers.app_lock_unlock = [open];
  await act(() => switchUiLanguage('de'));
  try {
    renderGate();
    // The dialog shows its checking line first; wait for the status to arrive.
    await waitFor(() =>
      expect(screen.getByRole('dialog', { name: 'App gesperrt' })).toHaveTextContent('Authentifiziere dich mit deinem Gerät, um fortzufahren.'),
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Entsperren' }));
    expect(invoke).toHaveBeenCalledWith('app_lock_unlock', { locale: 'de' });
  } finally {
    await act(() => switchUiLanguage('en'));
  }
});

it('keeps the unlock button after a cancelled or failed authentication', async () => {
  answers.app_lock_unlock = [new Error('app_lock_cancelled'), new Error('something else')];
  renderGate();
  await userEvent.click(await screen.findByRole('button', { name: 'Unlock' }));
  expect(await screen.findByText('Authentication was cancelled. The app remains locked.')).toBeInTheDocument();
  await userEvent.click(screen.getByRole('button', { name: 'Unlock' }));
  expect(await screen.findByText('Device authentication is not currently available. The app remains locked.')).toBeInTheDocument();
  expect(content()).toHaveAttribute('inert');
});

it('in the companion window only points to the main window and opens with its unlock', async () => {
  renderGate(true);
  // The dialog shows its checking line first; wait for the status to arrive.
  await waitFor(() => expect(screen.getByRole('dialog')).toHaveTextContent('Unlock the main app window to continue here.'));
  expect(screen.queryByRole('button')).not.toBeInTheDocument();
  emit(open);
  await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  expect(screen.getByText('secret notes')).toBeVisible();
});

it('drops status events that are not a status', async () => {
  answers.app_lock_status = [open];
  renderGate();
  await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
  for (const payload of [{ ...locked, autoLockMinutes: 10 }, [locked], { ...locked, locked: 'yes' }, null]) emit(payload);
  expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  // The minutes may come in snake case.
  emit({ supported: true, enabled: true, locked: true, auto_lock_minutes: 15 });
  expect(await screen.findByRole('dialog')).toBeInTheDocument();
});

it.each([
  ['app_lock_storage_invalid', 'The local lock configuration is invalid. The app remains locked.'],
  ['app_lock_storage_unavailable', 'The local lock configuration is unavailable. The app remains locked.'],
  [
    'app_lock_keyring_missing',
    "No keyring service is running, such as GNOME Keyring or KWallet, so the app lock's settings cannot be read. Start one and check again. The app remains locked.",
  ],
  ['app_lock_invalid_caller', 'Device authentication is not currently available. The app remains locked.'],
  [{ odd: true }, 'The local lock status is invalid. The app remains locked.'],
])('a failed status read (%s) shows its error and offers another read', async (failure, text) => {
  answers.app_lock_status = [typeof failure === 'string' ? new Error(failure) : failure, open];
  renderGate();
  expect(await screen.findByText(text)).toBeInTheDocument();
  await userEvent.click(screen.getByRole('button', { name: 'Check again' }));
  await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
});

it('says in German which service is missing when no keyring service runs', async () => {
  answers.app_lock_status = [new Error('app_lock_keyring_missing')];
  await act(() => switchUiLanguage('de'));
  try {
    renderGate();
    expect(
      await screen.findByText(
        'Es läuft kein Schlüsselbunddienst wie GNOME Keyring oder KWallet, daher können die Einstellungen der App-Sperre nicht gelesen werden. Starte einen und prüfe erneut. Die App bleibt gesperrt.',
      ),
    ).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Erneut prüfen' })).toBeInTheDocument();
  } finally {
    await act(() => switchUiLanguage('en'));
  }
});

it('fails closed when listening for the status is refused', async () => {
  answers.app_lock_status = [open];
  installFakeBridge({ invoke, listen: () => Promise.reject(new Error('refused')) });
  renderGate();
  expect(await screen.findByText('Device authentication is not currently available. The app remains locked.')).toBeInTheDocument();
  expect(content()).toHaveAttribute('inert');
});

describe('auto-lock in the main window', () => {
  let now = 1_000_000;
  beforeEach(() => {
    vi.spyOn(Date, 'now').mockImplementation(() => now);
  });
  afterEach(() => setVisibility('visible'));

  it('with 0 minutes locks as soon as the page is hidden', async () => {
    answers.app_lock_status = [{ ...open, autoLockMinutes: 0 }];
    answers.app_lock_lock = [{ ...locked, autoLockMinutes: 0 }];
    renderGate();
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    setVisibility('hidden');
    expect(invoke).toHaveBeenCalledWith('app_lock_lock', {});
    expect(await screen.findByRole('button', { name: 'Unlock' })).toBeInTheDocument();
  });

  it.each([
    [5 * 60_000 - 1000, false],
    [5 * 60_000, true],
  ])('with 5 minutes, back after %i ms locks: %s', async (away, locks) => {
    answers.app_lock_status = [open];
    answers.app_lock_lock = [locked];
    renderGate();
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    setVisibility('hidden');
    expect(invoke).not.toHaveBeenCalledWith('app_lock_lock', {});
    now += away;
    setVisibility('visible');
    if (locks) expect(await screen.findByRole('dialog')).toBeInTheDocument();
    else expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(invoke.mock.calls.some(([command]) => command === 'app_lock_lock')).toBe(locks);
  });

  it('a failed lock request keeps the gate closed, ignores events and offers a fresh read', async () => {
    answers.app_lock_status = [
      { ...open, autoLockMinutes: 0 },
      { ...locked, autoLockMinutes: 0 },
    ];
    answers.app_lock_lock = [{ ...open, autoLockMinutes: 0 }];
    renderGate();
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    setVisibility('hidden');
    expect(await screen.findByText('The local lock status is invalid. The app remains locked.')).toBeInTheDocument();
    emit(open);
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Check again' }));
    expect(await screen.findByRole('button', { name: 'Unlock' })).toBeInTheDocument();
  });

  it('the companion window never locks by itself', async () => {
    answers.app_lock_status = [{ ...open, autoLockMinutes: 0 }];
    renderGate(true);
    await waitFor(() => expect(screen.queryByRole('dialog')).not.toBeInTheDocument());
    setVisibility('hidden');
    expect(invoke).not.toHaveBeenCalledWith('app_lock_lock', {});
  });
});
