import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../lib/native/testing';
import { OnboardingFlow } from './OnboardingFlow';

const fetchMock = vi.fn<typeof fetch>();
const posted: unknown[] = [];

function serve(settings: Record<string, unknown>, vault: (body: { path: string }) => Response) {
  fetchMock.mockImplementation(async (input, init) => {
    const url = String(input);
    if (url.endsWith('/settings')) return new Response(JSON.stringify(settings), { status: 200 });
    if (url.endsWith('/api/onboarding/vault')) {
      const body = JSON.parse(String(init?.body));
      posted.push(body);
      return vault(body);
    }
    return new Response('{}', { status: 404 });
  });
}

function show() {
  const onDone = vi.fn();
  render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <OnboardingFlow restart={false} onDone={onDone} />
    </QueryClientProvider>,
  );
  return onDone;
}

beforeEach(() => {
  posted.length = 0;
  vi.stubGlobal('fetch', fetchMock);
});
afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as { __ORVEL__?: unknown }).__ORVEL__;
});

it('an emptied field sends the default folder, and the answer moves on', async () => {
  serve({}, (body) => new Response(JSON.stringify({ vault_path: `/home/u/${body.path.slice(2)}` }), { status: 200 }));
  show();
  const field = await screen.findByRole('textbox', { name: 'Where should your folder live?' });
  expect(field).toHaveValue('~/Documents/Orvel-Vault');
  // Outside the desktop shell the path is typed.
  expect(screen.queryByRole('button', { name: 'Choose folder…' })).not.toBeInTheDocument();
  fireEvent.change(field, { target: { value: '   ' } });
  fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
  await waitFor(() => expect(screen.getByTestId('onboarding-flow')).toHaveAttribute('data-step', 'done'));
  expect(posted).toEqual([{ path: '~/Documents/Orvel-Vault' }]);
});

it('the native picker fills the field; a cancel leaves it; a refusal stays on the step', async () => {
  const answers: unknown[] = ['/home/u/Tresor', null, '  '];
  const invoke = vi.fn(async (command: string) => (command === 'orvel_pick_vault' ? answers.shift() : null));
  installFakeBridge({ invoke });
  serve({ vault_path: '  /srv/old  ' }, () => new Response(JSON.stringify({ detail: 'nope' }), { status: 400 }));
  show();
  const field = await screen.findByRole('textbox', { name: 'Where should your folder live?' });
  await waitFor(() => expect(field).toHaveValue('/srv/old'));
  const choose = screen.getByRole('button', { name: 'Choose folder…' });
  fireEvent.click(choose);
  await waitFor(() => expect(field).toHaveValue('/home/u/Tresor'));
  fireEvent.click(choose);
  fireEvent.click(choose);
  await waitFor(() => expect(invoke).toHaveBeenCalledTimes(3));
  expect(field).toHaveValue('/home/u/Tresor');

  fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
  expect(await screen.findByRole('alert')).toHaveTextContent('The folder could not be created. Check the path.');
  expect(screen.getByTestId('onboarding-flow')).toHaveAttribute('data-step', 'welcome');
  expect(posted).toEqual([{ path: '/home/u/Tresor' }]);
});
