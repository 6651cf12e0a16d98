import * as Tooltip from '@radix-ui/react-tooltip';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { toast } from 'sonner';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { resetModelStatus } from '../../lib/area/modelStatus';
import { ShellContext, type ShellContextValue } from '../../lib/shell/context';
import type { CommandTarget } from '../../lib/shell/targets';
import { SeskarView } from './SeskarView';

vi.mock('sonner', () => ({ toast: vi.fn() }));

const runs: Record<string, unknown> = {
  '8': { title: 'Running one', query: 'q', status: 'active', sources: [] },
  '7': { title: 'Done one', query: 'q', status: 'completed', sources: [] },
};

beforeEach(() => {
  resetModelStatus();
  vi.stubGlobal('fetch', async (input: RequestInfo | URL) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
    const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    if (url.pathname === '/api/providers/presets') return json({ status: { deep_assistance: 'ready' }, area_status: {} });
    if (url.pathname === '/api/seskar/runs')
      return json({
        runs: [
          { id: 8, title: 'Running one', query: 'q', status: 'active' },
          { id: 7, title: 'Done one', query: 'q', status: 'completed' },
        ],
      });
    if (url.pathname === '/api/seskar/cost-estimate') return json({ estimated_usd: 0.1, tavily_configured: true, max_search_calls: 6 });
    const detail = /^\/api\/seskar\/runs\/([^/]+)$/.exec(url.pathname);
    if (detail) return runs[detail[1]!] ? json(runs[detail[1]!]) : json({ detail: 'Not Found' }, 404);
    return json({}, 404);
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.mocked(toast).mockClear();
});

function view(target: CommandTarget | null, onTargetConsumed: (found: boolean) => void) {
  const shell = { language: 'en', personaName: 'Lumen', userName: 'Sam', allowedViews: [] } as unknown as ShellContextValue;
  return (
    <QueryClientProvider client={new QueryClient()}>
      <ShellContext.Provider value={shell}>
        <Tooltip.Provider>
          <SeskarView
            initialQuery={null}
            onInitialQueryConsumed={() => {}}
            onOpenModelSettings={() => {}}
            onNavigationGuardChange={() => {}}
            target={target}
            onTargetConsumed={onTargetConsumed}
          />
        </Tooltip.Provider>
      </ShellContext.Provider>
    </QueryClientProvider>
  );
}

it('deep links: a missing run is not found; another run while one is running is busy but found', async () => {
  const consumed = vi.fn();
  const { rerender } = render(view({ kind: 'research', view: 'seskar', runId: '99' }, consumed));
  await waitFor(() => expect(consumed).toHaveBeenLastCalledWith(false));

  rerender(view({ kind: 'research', view: 'seskar', runId: '8' }, consumed));
  await waitFor(() => expect(consumed).toHaveBeenLastCalledWith(true));
  expect(await screen.findByText('Still running…')).toBeVisible();
  expect(screen.getByRole('button', { name: 'Cancel' })).toBeVisible();

  rerender(view({ kind: 'research', view: 'seskar', runId: '7' }, consumed));
  await waitFor(() => expect(toast).toHaveBeenCalledWith('Another Seskar run is in progress.'));
  expect(consumed).toHaveBeenCalledTimes(3);
  expect(consumed).toHaveBeenLastCalledWith(true);
  expect(screen.getByTestId('area-header')).toHaveTextContent('Running one');
});

it('leaving the wizard with only blanks in the question asks nothing', async () => {
  render(view(null, () => {}));
  await userEvent.click(await screen.findByRole('button', { name: 'New research' }));
  await userEvent.type(screen.getByLabelText('Your question'), '   ');
  await userEvent.click(screen.getByRole('button', { name: 'Back' }));
  expect(screen.queryByRole('alertdialog')).toBeNull();
  expect(await screen.findByRole('button', { name: 'Open research: Done one' })).toBeVisible();
});
