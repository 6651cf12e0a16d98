import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { TooltipProvider } from '@radix-ui/react-tooltip';
import { act, configure, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { toast, Toaster } from 'sonner';
import type { AuthUser } from '../../lib/service';

const auth = {
  user: {
    id: 'user',
    display_name: 'Alex',
    edition: 'alpha',
    onboarded: true,
    allowed_views: ['chat', 'inbox', 'notes', 'settings'],
    product_name: 'Orvel',
    companion_id: 'c1',
  } as AuthUser,
};
vi.mock('../../lib/auth/authContext', () => ({
  useAuth: () => ({ user: auth.user, logout: () => {}, updateUser: () => {} }),
  usePersonaIdentity: () => ({ userName: 'Alex', personaName: 'Lumen', possessive: "Lumen's", productName: 'Orvel' }),
}));
// The Presence view's slot hands its operations to the test.
const presence: { current: import('./PresenceSlot').PresenceSlotProps | null } = { current: null };
vi.mock('./PresenceSlot', () => ({
  PresenceSlot: (props: import('./PresenceSlot').PresenceSlotProps) => {
    presence.current = props;
    return <div data-testid="presence-slot" />;
  },
}));
const { default: ShellRoot } = await import('./ShellRoot');

// Areas load their views on first use; a loaded machine may take a while for that.
configure({ asyncUtilTimeout: 5000 });

type Handler = (url: URL) => { status: number; body: unknown };
let routes: Record<string, Handler>;
const calls: string[] = [];
const sockets: FakeSocket[] = [];

class FakeSocket {
  static readonly OPEN = 1;
  static readonly CONNECTING = 0;
  readyState = 0;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: string }) => void) | null = null;
  onclose: unknown = null;
  onerror: unknown = null;
  constructor(readonly url: string) {
    sockets.push(this);
  }
  close() {}
  send(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

beforeEach(() => {
  toast.dismiss();
  calls.length = 0;
  sockets.length = 0;
  window.localStorage.clear();
  window.sessionStorage.clear();
  for (const key of ['inbox', 'notes']) window.localStorage.setItem(`qel_area_intro_seen:${key}`, '1');
  routes = {
    '/api/companion/state': () => ({ status: 200, body: { mood: ' Amused ', intensity: 0.9, note: 'n', companion_id: 'c1' } }),
    '/api/runek/inbox/summary': () => ({ status: 200, body: { attention_count: 3 } }),
    '/api/notes': () => ({ status: 200, body: { notes: [{ id: 'n1', title: 'First' }] } }),
    '/settings': () => ({ status: 200, body: {} }),
    '/settings/providers': () => ({ status: 200, body: { connections: [] } }),
    '/api/providers/presets': () => ({ status: 200, body: {} }),
  };
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL) => {
      const url = new URL(String(input));
      calls.push(url.pathname);
      const handler = routes[url.pathname];
      const answer = handler ? handler(url) : { status: 404, body: { detail: 'Not Found' } };
      return new Response(JSON.stringify(answer.body), { status: answer.status });
    }),
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function renderShell(path = '/app') {
  return render(
    <QueryClientProvider client={new QueryClient({ defaultOptions: { queries: { retry: false } } })}>
      <TooltipProvider>
        <MemoryRouter initialEntries={[path]}>
          <ShellRoot />
        </MemoryRouter>
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

const rail = () => screen.getByTestId('navigation-rail');
const railButton = (id: string) => rail().querySelector(`button[data-area="${id}"]`) as HTMLButtonElement;

it('names the inbox with its count, reloads it when proposals change and counts 0 after a failure', async () => {
  renderShell();
  await waitFor(() => expect(railButton('inbox')).toHaveAccessibleName('Inbox, 3 waiting'));
  routes['/api/runek/inbox/summary'] = () => ({ status: 500, body: {} });
  act(() => {
    window.dispatchEvent(new Event('qel:companion-inbox-changed'));
  });
  await waitFor(() => expect(railButton('inbox')).toHaveAccessibleName('Inbox, 0 waiting'));
  expect(calls.filter((path) => path === '/api/runek/inbox/summary')).toHaveLength(2);
});

it('reads the mood at once and every two minutes', async () => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  renderShell();
  await waitFor(() => expect(calls.filter((path) => path === '/api/companion/state')).toHaveLength(1));
  await act(async () => vi.advanceTimersByTime(119_999));
  expect(calls.filter((path) => path === '/api/companion/state')).toHaveLength(1);
  await act(async () => vi.advanceTimersByTime(1));
  await waitFor(() => expect(calls.filter((path) => path === '/api/companion/state')).toHaveLength(2));
});

it('a task reminder shows one toast per task and time; its open action goes to the notes with the task', async () => {
  const heard: unknown[] = [];
  window.addEventListener('qel:task-open', (event) => heard.push((event as CustomEvent).detail));
  renderShell();
  await waitFor(() => expect(sockets).toHaveLength(1));
  const reminder = { type: 'task_reminder', task_id: 't1', fire_at: '2026-12-14T09:00', content: 'Call the plumber', list: 'active' };
  act(() => {
    sockets[0].send(reminder);
    sockets[0].send(reminder);
  });
  expect(await screen.findAllByText('Call the plumber')).toHaveLength(1);
  fireEvent.click(screen.getByRole('button', { name: 'Open' }));
  await waitFor(() => expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'notes'));
  await waitFor(() => expect(heard).toEqual([{ id: 't1', list: 'active' }]));
  expect(JSON.parse(window.sessionStorage.getItem('qel-task-open')!)).toEqual({ id: 't1', list: 'active' });
});

it.each([
  ['a section other than models', { section: 'profile', modelsTab: 'roles' }, false],
  ['an unknown key', { section: 'models', modelsTab: 'roles', extra: 1 }, false],
  ['a connection id with a blank', { section: 'models', modelsTab: 'connections', connectionId: 'open ai' }, false],
  ['a focus of its own', { section: 'models', modelsTab: 'connections', focus: 'everything' }, false],
  ['a valid place', { section: 'models', modelsTab: 'connections', connectionId: 'openai', focus: 'key' }, true],
])('the settings dialog opens on a request with %s: %s', async (_name, detail, opens) => {
  renderShell();
  await screen.findByTestId('presence-slot');
  act(() => {
    window.dispatchEvent(new CustomEvent('qel:provider-settings', { detail }));
  });
  if (opens) expect(await screen.findByTestId('settings-dialog')).toBeInTheDocument();
  else {
    await act(async () => new Promise((done) => setTimeout(done, 20)));
    expect(screen.queryByTestId('settings-dialog')).not.toBeInTheDocument();
  }
});

it('a target that no longer exists ends in a toast; a target of an area the user may not see is ignored', async () => {
  renderShell();
  await screen.findByTestId('presence-slot');
  act(() => presence.current!.openTarget({ kind: 'bookmark', view: 'bookmarks', itemId: 'b1' }));
  expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'chat');
  act(() => presence.current!.openTarget({ kind: 'note', view: 'notes', noteId: 'gone' }));
  expect(await screen.findByText('This item no longer exists.')).toBeInTheDocument();
  expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'notes');
});

it('a found target is marked in its area without a toast', async () => {
  renderShell();
  await screen.findByTestId('presence-slot');
  act(() => presence.current!.openTarget({ kind: 'note', view: 'notes', noteId: 'n1' }));
  await waitFor(() => expect(screen.getByText('First').closest('li')).toHaveAttribute('aria-current', 'true'));
  expect(screen.queryByText('This item no longer exists.')).not.toBeInTheDocument();
});

it('an address of an area the user may not see is replaced by the default view', async () => {
  renderShell('/app/bookmarks');
  await screen.findByTestId('presence-slot');
  expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'chat');
});

it('a second chat target while the first is pending replaces it with a new request number', async () => {
  renderShell();
  await screen.findByTestId('presence-slot');
  act(() => presence.current!.openTarget({ kind: 'chat', view: 'chat', sessionId: 's1', messageId: '7' }));
  const first = presence.current!.sourceTarget;
  act(() => presence.current!.openTarget({ kind: 'chat', view: 'chat', sessionId: 's2' }));
  const second = presence.current!.sourceTarget;
  expect(first).toMatchObject({ sessionId: 's1', messageId: 7 });
  expect(second).toMatchObject({ sessionId: 's2' });
  expect(second).not.toHaveProperty('messageId');
  expect(second!.request).toBeGreaterThan(first!.request);
});

it('Ctrl+B opens bookmarks only when they are allowed and focus is outside text fields', async () => {
  auth.user = { ...auth.user, allowed_views: ['chat', 'bookmarks'] };
  try {
    renderShell();
    await screen.findByTestId('presence-slot');
    const field = document.createElement('input');
    document.body.append(field);
    field.focus();
    fireEvent.keyDown(field, { key: 'b', ctrlKey: true });
    expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'chat');
    field.blur();
    field.remove();
    const event = new KeyboardEvent('keydown', { key: 'b', metaKey: true, cancelable: true });
    act(() => {
      window.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(true);
    await waitFor(() => expect(screen.getByTestId('shell-root')).toHaveAttribute('data-view', 'bookmarks'));
  } finally {
    auth.user = { ...auth.user, allowed_views: ['chat', 'inbox', 'notes', 'settings'] };
  }
});
