import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { resetModelStatus } from '../../lib/area/modelStatus';
import { ShellContext, type ShellContextValue } from '../../lib/shell/context';
import type { CommandTarget } from '../../lib/shell/targets';
import { HarrowelView } from './HarrowelView';

let presets: unknown;
const debates: Record<string, unknown> = {
  d1: {
    id: 'd1',
    topic: 'T',
    title: 'Cities or villages',
    status: 'completed',
    total_rounds: 1,
    roster: [],
    theses: {},
    messages: [],
    syntheses: [{ after_round: 1, summary: 'Villages.' }],
  },
};

beforeEach(() => {
  resetModelStatus();
  presets = { status: { deep_assistance: 'ready' }, area_status: {} };
  vi.stubGlobal('fetch', async (input: RequestInfo | URL) => {
    const url = new URL(typeof input === 'string' ? input : input instanceof URL ? input.href : input.url);
    const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
    if (url.pathname === '/api/providers/presets') return json(presets);
    if (url.pathname === '/api/harrowel/config')
      return json({
        roster: [
          { key: 'a', name: 'A', provider: 'openrouter', model: 'm', persona: '', color: 'blue' },
          { key: 'b', name: 'B', provider: 'openrouter', model: 'm', persona: '', color: 'rose' },
        ],
        min_advocates: 2,
        max_advocates: 4,
      });
    if (url.pathname === '/api/harrowel/debates') return json({ debates: [] });
    const detail = /^\/api\/harrowel\/debates\/([^/]+)$/.exec(url.pathname);
    if (detail) return debates[detail[1]!] ? json(debates[detail[1]!]) : json({ detail: 'Not Found' }, 404);
    return json({}, 404);
  });
});
afterEach(() => vi.unstubAllGlobals());

function renderView(target: CommandTarget | null, onTargetConsumed = vi.fn()) {
  const shell = { language: 'en', personaName: 'Lumen', userName: 'Sam', allowedViews: [] } as unknown as ShellContextValue;
  render(
    <QueryClientProvider client={new QueryClient()}>
      <ShellContext.Provider value={shell}>
        <HarrowelView
          initialTopic={null}
          onInitialTopicConsumed={() => {}}
          onOpenModelSettings={() => {}}
          target={target}
          onTargetConsumed={onTargetConsumed}
        />
      </ShellContext.Provider>
    </QueryClientProvider>,
  );
  return onTargetConsumed;
}

it.each([
  ['d1', true],
  ['gone', false],
])('a deep link to debate %s reports found %s', async (debateId, found) => {
  const consumed = renderView({ kind: 'debate', view: 'harrowel', debateId });
  await waitFor(() => expect(consumed).toHaveBeenCalledWith(found));
  expect(consumed).toHaveBeenCalledTimes(1);
  expect(screen.getByRole('tab', { name: 'Archive' })).toHaveAttribute('aria-selected', 'true');
  if (found) expect(await screen.findByTestId('harrowel-detail')).toHaveTextContent('Villages.');
});

it('a locked area shows its notice and refuses to generate', async () => {
  presets = { status: {}, area_status: { harrowel: { state: 'locked', reason: 'needs_key' } } };
  renderView(null);
  expect(await screen.findByText('An API key is missing')).toBeVisible();
  await userEvent.type(screen.getByLabelText('Topic'), 'Cats or dogs?');
  await waitFor(() => expect(screen.getByRole('button', { name: 'Generate theses' })).toBeDisabled());
  expect(screen.getByRole('button', { name: 'Generate theses' })).toHaveAttribute('title', 'Not available with your model setup');
});
