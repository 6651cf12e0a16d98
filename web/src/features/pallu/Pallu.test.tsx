import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Pallu } from './Pallu';

const HOME = '5b7c2f3e-1a4d-4e8b-9c6f-0d1e2f3a4b5c';
const status = {
  mode: 'manual',
  live: { initialized: true, through_message_id: 0, extractor_version: 'v1' },
  backfill: { state: 'idle', paused: false, through_message_id: 0 },
};

let topics: unknown[];
let failStatus: number;
let timelineQueries: URLSearchParams[];

beforeEach(() => {
  topics = [{ id: HOME, label: 'Home' }];
  failStatus = 0;
  timelineQueries = [];
  vi.stubGlobal('fetch', async (input: string) => {
    const url = new URL(input);
    const json = (body: unknown, code = 200) => new Response(JSON.stringify(body), { status: code });
    switch (url.pathname) {
      case '/api/pallu/scan/status':
        if (failStatus > 0) {
          failStatus -= 1;
          return json({ detail: 'down' }, 503);
        }
        return json(status);
      case '/api/pallu/timeline':
        timelineQueries.push(url.searchParams);
        return json({ entries: [], next_cursor: null });
      case '/api/pallu/candidates':
        return json({ entries: [], next_cursor: null });
      case '/api/pallu/topics':
        return json({ topics });
      default:
        return json({}, 404);
    }
  });
});

afterEach(() => vi.unstubAllGlobals());

const renderTimeline = () => render(<Pallu onOpenSource={() => {}} onOpenPresence={() => {}} />);

describe('timeline screen', () => {
  it('falls back to all topics when the chosen topic is gone after a reload', async () => {
    const user = userEvent.setup();
    renderTimeline();
    await user.click(await screen.findByRole('button', { name: 'Home' }));
    await waitFor(() => expect(timelineQueries.at(-1)?.get('topic_id')).toBe(HOME));
    topics = [];
    await user.click(screen.getByRole('button', { name: /reload/i }));
    await waitFor(() => expect(timelineQueries.at(-1)?.get('topic_id')).toBeNull());
    expect(screen.queryByRole('button', { name: 'All' })).toBeNull();
    expect(await screen.findByText('No shared moment yet')).toBeInTheDocument();
  });

  it('shows the load failure with a retry that loads again', async () => {
    failStatus = 1;
    const user = userEvent.setup();
    renderTimeline();
    expect(await screen.findByText('Pallu could not be loaded. Please try again.')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Try again' }));
    expect(await screen.findByText('No shared moment yet')).toBeInTheDocument();
  });
});
