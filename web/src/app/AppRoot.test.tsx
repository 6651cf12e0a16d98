import { act, render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { MemoryRouter, useLocation } from 'react-router';

// The gates are slots; here they mark where they sit and can hold the page.
const gateState = { lockHolds: false };
vi.mock('./gates/AppLockGate', () => ({
  AppLockGate: ({ children }: { children: ReactNode }) => <div data-testid="app-lock-gate">{gateState.lockHolds ? null : children}</div>,
}));
vi.mock('./gates/BackupRecoveryGate', () => ({
  BackupRecoveryGate: ({ children }: { children: ReactNode }) => <div data-testid="backup-recovery-gate">{children}</div>,
}));

const { AppRoot } = await import('./AppRoot');
const { AppRoutes } = await import('./AppRoutes');

const user = {
  id: 'user',
  display_name: 'Alex',
  edition: 'alpha',
  onboarded: true,
  allowed_views: ['chat'],
  product_name: 'Orvel',
};
const fetchMock = vi.fn<typeof fetch>();

function Path() {
  return <output data-testid="path">{useLocation().pathname}</output>;
}

function renderAt(path: string, surface = false) {
  return render(
    <AppRoot
      surface={surface}
      router={
        <MemoryRouter initialEntries={[path]}>
          <AppRoutes />
          <Path />
        </MemoryRouter>
      }
    />,
  );
}

function answerMe(status: number) {
  fetchMock.mockImplementation(async (input) => {
    const url = String(input);
    if (url.endsWith('/api/auth/me')) return new Response(JSON.stringify(user), { status });
    return new Response('{}', { status: 200 });
  });
}

class QuietSocket {
  static readonly OPEN = 1;
  static readonly CONNECTING = 0;
  readyState = 0;
  onclose: unknown = null;
  close() {}
}

beforeEach(() => {
  gateState.lockHolds = false;
  fetchMock.mockReset();
  vi.stubGlobal('fetch', fetchMock);
  vi.stubGlobal('WebSocket', QuietSocket);
  window.sessionStorage.clear();
  window.localStorage.clear();
  window.localStorage.setItem('orvel-age-confirmed-v1', JSON.stringify({ confirmed_at: '2026-01-01T00:00:00.000Z' }));
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it('nests the app lock gate outside the recovery gate, and both outside the user check', async () => {
  answerMe(200);
  renderAt('/app');
  // The first test loads the lazily imported shell.
  expect(await screen.findByTestId('shell-root', {}, { timeout: 12_000 })).toBeInTheDocument();
  const lock = screen.getByTestId('app-lock-gate');
  const recovery = screen.getByTestId('backup-recovery-gate');
  expect(lock).toContainElement(recovery);
  expect(recovery).toContainElement(screen.getByTestId('shell-root'));
});

it('asks for no user while the app lock gate holds the page', async () => {
  gateState.lockHolds = true;
  answerMe(200);
  renderAt('/app');
  await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  expect(fetchMock).not.toHaveBeenCalled();
  expect(screen.queryByTestId('startup-screen')).not.toBeInTheDocument();
});

it('shows the start-up screen while checking the user, then the shell at /app', async () => {
  answerMe(200);
  renderAt('/');
  expect(screen.getByTestId('startup-screen')).toHaveTextContent('Getting Orvel ready for you.');
  expect(await screen.findByTestId('shell-root')).toHaveTextContent('Welcome, Alex.');
  expect(screen.getByTestId('path')).toHaveTextContent('/app');
});

it('shows the failure screen without a user', async () => {
  answerMe(503);
  renderAt('/app');
  expect(await screen.findByTestId('service-failure-screen')).toHaveTextContent('Connection to the local service failed');
});

it.each([
  ['/login', 'shell-root'],
  ['/app/travel/trip%201/pages/2', 'shell-root'],
  ['/app/bookmarks', 'shell-root'],
  ['/app/notes', 'not-found-page'],
  ['/somewhere', 'not-found-page'],
])('%s shows %s', async (path, testId) => {
  answerMe(200);
  renderAt(path);
  expect(await screen.findByTestId(testId)).toBeInTheDocument();
});

it('turns the first "auth-invalid" of a signed-in user into the failure screen, once', async () => {
  answerMe(200);
  renderAt('/app');
  await screen.findByTestId('shell-root');
  act(() => {
    window.dispatchEvent(new Event('auth-invalid'));
  });
  expect(screen.getByTestId('service-failure-screen')).toBeInTheDocument();
  act(() => {
    window.dispatchEvent(new Event('auth-invalid'));
  });
  expect(screen.getAllByTestId('service-failure-screen')).toHaveLength(1);
});

it('renders nothing in the companion window when the service fails', async () => {
  window.__QEL_SIDECAR__ = { port: 4711, token: 'svc' };
  answerMe(401);
  const { container } = renderAt('/', true);
  await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  expect(screen.queryByTestId('service-failure-screen')).not.toBeInTheDocument();
  expect(container.querySelector('[data-testid="backup-recovery-gate"]')).toBeEmptyDOMElement();
  delete window.__QEL_SIDECAR__;
});

it.each([
  ['nothing stored', null],
  ['a record without a time', '{"confirmed":true}'],
  ['text that is not JSON', 'yes'],
])('with %s the age question comes first; confirming it stores the time and opens the shell', async (_case, stored) => {
  if (stored === null) window.localStorage.removeItem('orvel-age-confirmed-v1');
  else window.localStorage.setItem('orvel-age-confirmed-v1', stored);
  answerMe(200);
  renderAt('/app');
  const gate = await screen.findByTestId('age-gate');
  expect(screen.queryByTestId('shell-root')).not.toBeInTheDocument();
  act(() => gate.querySelector('button')!.click());
  expect(await screen.findByTestId('shell-root')).toBeInTheDocument();
  const record = JSON.parse(window.localStorage.getItem('orvel-age-confirmed-v1')!);
  expect(Number.isNaN(Date.parse(record.confirmed_at))).toBe(false);
});

it('sends a desktop user who is not onboarded through the onboarding first', async () => {
  fetchMock.mockImplementation(async (input) => {
    const url = String(input);
    if (url.endsWith('/api/auth/me')) return new Response(JSON.stringify({ ...user, onboarded: false }), { status: 200 });
    return new Response('{}', { status: 200 });
  });
  renderAt('/app');
  expect(await screen.findByTestId('onboarding-flow')).toHaveAttribute('data-step', 'welcome');
  expect(screen.queryByTestId('shell-root')).not.toBeInTheDocument();
});
