import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, render, screen } from '@testing-library/react';
import { toast } from 'sonner';
import { isNewerVersion } from './version';

vi.mock('sonner', () => ({ toast: vi.fn() }));
vi.mock('../../lib/service', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../lib/service')>()),
  fetchUpdateCheck: vi.fn(),
}));
vi.mock('../../lib/auth/authContext', () => ({ useAuth: () => ({ user: { id: 'user' } }) }));

const { fetchUpdateCheck } = await import('../../lib/service');
const { UpdateCheck } = await import('./UpdateCheck');
const { WindowErrorBoundary } = await import('../WindowErrorBoundary');

it.each([
  ['1.0.10', '1.0.9', true],
  ['2.0.0', '1.9.9', true],
  [' 1.0.2 ', '1.0.1', true],
  ['1.0.1', '1.0.1', false],
  ['1.0.0', '1.0.1', false],
  ['1.1', '1.0.1', false],
  ['v1.2.0', '1.0.1', false],
])('latest %s against running %s is newer: %s', (latest, running, expected) => {
  expect(isNewerVersion(latest, running)).toBe(expected);
});

async function renderCheck(version: string) {
  vi.mocked(fetchUpdateCheck).mockResolvedValue({ latest: { version, url: 'https://example.com/download' } });
  const client = new QueryClient();
  render(
    <QueryClientProvider client={client}>
      <UpdateCheck />
    </QueryClientProvider>,
  );
  await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
  expect(fetchUpdateCheck).toHaveBeenCalled();
}

beforeEach(() => {
  vi.mocked(toast).mockClear();
  vi.mocked(fetchUpdateCheck).mockReset();
  window.localStorage.clear();
});

it('shows one notice for a newer version and records its dismissal', async () => {
  await renderCheck('1.2.0');
  await vi.waitFor(() => expect(toast).toHaveBeenCalledTimes(1));
  const [title, options] = vi.mocked(toast).mock.calls[0];
  expect(title).toBe('Orvel 1.2.0 is out.');
  expect(options).toMatchObject({ id: 'orvel-update', duration: 20_000 });
  (options?.cancel as unknown as { onClick: () => void }).onClick();
  expect(window.localStorage.getItem('orvel_update_dismissed')).toBe('1.2.0');
});

it('keeps a dismissed version hidden but shows a later one', async () => {
  window.localStorage.setItem('orvel_update_dismissed', '1.2.0');
  await renderCheck('1.2.0');
  expect(toast).not.toHaveBeenCalled();
  await renderCheck('1.2.1');
  await vi.waitFor(() => expect(toast).toHaveBeenCalledTimes(1));
});

it.each([
  ['no version', { latest: { url: 'https://example.com/download' } }],
  ['a version that is a number', { latest: { version: 2, url: 'https://example.com/download' } }],
  ['no address', { latest: { version: '9.0.0' } }],
  ['a latest that is text', { latest: '9.0.0' }],
  ['an answer that is an array', [{ latest: { version: '9.0.0' } }]],
  ['an empty answer', null],
])('shows nothing and keeps the window for an answer with %s', async (_name, answer) => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.mocked(fetchUpdateCheck).mockResolvedValue(answer as never);
  render(
    <WindowErrorBoundary>
      <QueryClientProvider client={new QueryClient()}>
        <UpdateCheck />
        <p>window content</p>
      </QueryClientProvider>
    </WindowErrorBoundary>,
  );
  await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
  expect(fetchUpdateCheck).toHaveBeenCalled();
  expect(toast).not.toHaveBeenCalled();
  expect(screen.getByText('window content')).toBeTruthy();
  expect(screen.queryByTestId('service-failure-screen')).toBeNull();
});

it('shows the failure screen instead of a blank window when a component fails', () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  function Broken(): never {
    throw new Error('broken component');
  }
  render(
    <WindowErrorBoundary>
      <Broken />
    </WindowErrorBoundary>,
  );
  expect(screen.getByTestId('service-failure-screen')).toBeTruthy();
});
