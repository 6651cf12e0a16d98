import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { ShellContext, type ShellContextValue } from '../../../lib/shell/context';
import { RoutinesTab } from './RoutinesTab';

const definition = (title: string) => ({
  title,
  enabled: true,
  editions: ['alpha'],
  destination: 'presence_chat',
  source_kind: 'none',
  source_urls: [],
  schedule: { kind: 'cron', expression: '0 7 * * *', timezone: 'Europe/Berlin', catchup: 'local_day' },
});

let pages: unknown[];
const requested: URL[] = [];

beforeEach(() => {
  requested.length = 0;
  vi.stubGlobal('fetch', async (input: RequestInfo | URL) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
    requested.push(url);
    const page = pages[requested.length - 1] ?? { items: [] };
    return new Response(JSON.stringify(page), { status: 200, headers: { 'Content-Type': 'application/json' } });
  });
});
afterEach(() => vi.unstubAllGlobals());

function renderTab() {
  const shell = { language: 'en', allowedViews: ['runek'] } as unknown as ShellContextValue;
  return render(
    <QueryClientProvider client={new QueryClient()}>
      <ShellContext.Provider value={shell}>
        <RoutinesTab reloadSignal={0} onNavigate={() => undefined} />
      </ShellContext.Provider>
    </QueryClientProvider>,
  );
}

it('reads at most five pages, merges their routines and says that more remain', async () => {
  pages = Array.from({ length: 6 }, (_, i) => ({
    items: [{ automation_id: `r${i}`, revision: 1, archived: false, parse_status: 'valid', definition: definition(`Routine ${i}`) }],
    next_cursor: `c${i + 1}`,
    edition: 'beta',
    writer_active: true,
    runtime_policy: { policy_revision: 1, monthly_cost_units: 10 },
    routines: { timezone: 'Europe/Berlin', cost_units_used: 2, items: { [`r${i}`]: { next_run_at: null } } },
  }));
  renderTab();
  expect(await screen.findByText('Routine 4')).toBeInTheDocument();
  expect(screen.queryByText('Routine 5')).toBeNull();
  expect(requested).toHaveLength(5);
  expect(requested.map((u) => u.searchParams.get('cursor'))).toEqual([null, 'c1', 'c2', 'c3', 'c4']);
  expect(requested[0].searchParams.get('include_archived')).toBe('false');
  expect(requested[0].searchParams.get('routines')).toBe('true');
  expect(screen.getByText('Showing the first 5 files. You find all of them in Runek under Operations.')).toBeInTheDocument();
  expect(screen.getByTestId('routines-usage')).toHaveTextContent('2 of 10 units');
});

it('names unreadable files, hides the path of invented ids, and leaves runek-inbox files out', async () => {
  pages = [
    {
      items: [
        { automation_id: 'broken', revision: 1, archived: false, parse_status: 'invalid', parse_reason_code: 'frontmatter_missing' },
        { automation_id: 'invalid-7', revision: 1, archived: false, parse_status: 'invalid', parse_reason_code: 'odd_reason' },
        { automation_id: 'page', revision: 1, archived: false, parse_status: 'valid', definition: { ...definition('Page only'), destination: 'runek_inbox' } },
      ],
      next_cursor: null,
      edition: 'beta',
      writer_active: true,
      runtime_policy: { policy_revision: 1, monthly_cost_units: 0, reason_code: 'executor_disabled' },
      routines: { timezone: 'Europe/Berlin', cost_units_used: null, items: {} },
    },
  ];
  renderTab();
  const files = await screen.findAllByTestId('routine-unreadable');
  expect(files[0]).toHaveTextContent('Automations/User/broken.md');
  expect(files[0]).toHaveTextContent("Reason: The file's header with the routine's details is missing.");
  expect(files[1]).not.toHaveTextContent('Automations/User/');
  expect(files[1]).toHaveTextContent('Reason: The file does not match the expected format.');
  expect(screen.queryByText('Page only')).toBeNull();
  expect(screen.getByText(/Your own automations are switched off/)).toBeInTheDocument();
  expect(screen.getByText("This month's usage cannot be read right now.")).toBeInTheDocument();
});

it('counts a list without routines or without the writer as not enabled', async () => {
  pages = [{ items: [], next_cursor: null, edition: 'beta', writer_active: false, routines: { items: {} } }];
  renderTab();
  await waitFor(() => expect(screen.getByTestId('routines-gate')).toBeInTheDocument());
});
