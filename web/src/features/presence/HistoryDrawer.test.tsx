import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HistoryDrawer, SEARCH_DELAY_MS } from './HistoryDrawer';

const A = '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const B = '5f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const C = '6f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';
const session = (id: string, title: string, created: string, extra = {}) => ({ id, title, created_at: created, pinned: false, is_current: false, ...extra });

let routes: Array<(url: URL, init: RequestInit) => Response | undefined>;
let fetchMock: ReturnType<typeof vi.fn>;

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  routes = [];
  fetchMock = vi.fn(async (input: string, init: RequestInit) => {
    const url = new URL(input);
    for (const route of routes) {
      const answer = route(url, init);
      if (answer) return answer;
    }
    return json({ detail: 'Not Found' }, 404);
  });
  vi.stubGlobal('fetch', fetchMock);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

async function settle() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

function renderDrawer(props: Partial<Parameters<typeof HistoryDrawer>[0]> = {}) {
  const handlers = { onClose: vi.fn(), onShowLive: vi.fn(), onOpenArchive: vi.fn() };
  render(<HistoryDrawer open scopeKey="u|alpha|c" {...handlers} {...props} />);
  return handlers;
}

const requested = (path: string) => fetchMock.mock.calls.filter(([u]) => new URL(u).pathname === path);

describe('HistoryDrawer', () => {
  it('lists sessions pinned first, then newest first', async () => {
    routes.push((url) =>
      url.pathname === '/api/history/sessions'
        ? json({
            sessions: [
              session(A, 'Alt', '2026-01-01T10:00:00Z'),
              session(B, 'Neu', '2026-03-01T10:00:00Z', { is_current: true }),
              session(C, 'Angeheftet', '2025-01-01T10:00:00Z', { pinned: true }),
            ],
            limit: 100,
            offset: 0,
            total: 3,
            has_more: false,
          })
        : undefined,
    );
    renderDrawer();
    await settle();
    const titles = screen.getAllByRole('listitem').map((li) => li.getAttribute('data-session-id'));
    expect(titles).toEqual([C, B, A]);
    expect(requested('/api/history/sessions')[0][0]).toContain('limit=100&offset=0');
  });

  it('searches 180 ms after the last keystroke, never for one character, and shows the index state', async () => {
    routes.push((url) => (url.pathname === '/api/history/sessions' ? json({ sessions: [], limit: 100, offset: 0, total: 0, has_more: false }) : undefined));
    routes.push((url) =>
      url.pathname === '/api/history/search'
        ? json({
            items: [
              {
                match_kind: 'content',
                matches: [
                  {
                    message_id: 4,
                    timestamp: '2026-01-01T10:00:00Z',
                    parts: [
                      { text: 'über ', mark: false },
                      { text: 'Lissabon', mark: true },
                    ],
                  },
                ],
                session: session(A, 'Urlaub', '2026-01-01T10:00:00Z'),
              },
            ],
            index_state: 'building',
            has_more: false,
          })
        : undefined,
    );
    renderDrawer();
    await settle();
    const box = screen.getByRole('searchbox');
    fireEvent.change(box, { target: { value: 'L' } });
    await settle();
    expect(screen.getByText('Enter at least 2 characters')).toBeInTheDocument();
    fireEvent.change(box, { target: { value: 'Lis' } });
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 10));
    fireEvent.change(box, { target: { value: 'Lissabon' } });
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS - 10));
    expect(requested('/api/history/search')).toHaveLength(0);
    await act(async () => vi.advanceTimersByTimeAsync(20));
    expect(requested('/api/history/search')).toHaveLength(1);
    expect(new URL(requested('/api/history/search')[0][0]).searchParams.get('query')).toBe('Lissabon');
    expect(screen.getByText('Content search is being prepared. Title search is available.')).toBeInTheDocument();
    expect(screen.getByText('Lissabon').tagName).toBe('MARK');
  });

  it('renames in place: Escape cancels, an empty title is refused, Enter saves', async () => {
    routes.push((url, init) => {
      if (url.pathname === '/api/history/sessions')
        return json({ sessions: [session(A, 'Alt', '2026-01-01T10:00:00Z')], limit: 100, offset: 0, total: 1, has_more: false });
      if (url.pathname === `/api/history/sessions/${A}` && init.method === 'PATCH') {
        return json({ session: session(A, JSON.parse(String(init.body)).title, '2026-01-01T10:00:00Z') });
      }
      return undefined;
    });
    renderDrawer();
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Rename' }), { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: 'Rename' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Rename' }));
    const input = screen.getByRole('textbox', { name: 'Rename' });
    fireEvent.change(input, { target: { value: '   ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(screen.getByRole('alert')).toHaveTextContent('The chat title must not be empty.');
    fireEvent.change(input, { target: { value: ' Neuer  Titel ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    const patch = fetchMock.mock.calls.find(([, init]) => init?.method === 'PATCH');
    expect(JSON.parse(String(patch![1].body))).toEqual({ title: 'Neuer Titel' });
  });

  it('a list that fails offers a retry; a match that is gone says so', async () => {
    let fail = true;
    routes.push((url) => {
      if (url.pathname === '/api/history/sessions') {
        return fail ? json({}, 500) : json({ sessions: [session(A, 'Alt', '2026-01-01T10:00:00Z')], limit: 100, offset: 0, total: 1, has_more: false });
      }
      if (url.pathname === '/api/history/search') {
        return json({
          items: [
            {
              match_kind: 'content',
              matches: [{ message_id: 9, timestamp: '2026-01-01T10:00:00Z', parts: [{ text: 'Treffer', mark: true }] }],
              session: session(A, 'Alt', '2026-01-01T10:00:00Z'),
            },
          ],
          index_state: 'ready',
        });
      }
      if (url.pathname === `/api/history/sessions/${A}`) {
        return json({ session: session(A, 'Alt', '2026-01-01T10:00:00Z'), messages: [], revision: 1, has_more: false, next_before_id: null });
      }
      return undefined;
    });
    const handlers = renderDrawer();
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('Chats could not be loaded.');
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Load again' }));
    await settle();
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'Treffer' } });
    await act(async () => vi.advanceTimersByTimeAsync(SEARCH_DELAY_MS + 10));
    fireEvent.click(screen.getByText('Treffer'));
    await settle();
    expect(screen.getByRole('alert')).toHaveTextContent('This message is no longer available.');
    expect(handlers.onOpenArchive).not.toHaveBeenCalled();
  });
});
