import { act, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { installFakeBridge } from '../../../lib/native/testing';
import { CompanionSection } from './CompanionSection';

vi.mock('../../../lib/service', async (original) => ({
  ...(await original<typeof import('../../../lib/service')>()),
  apiGet: vi.fn(async () => ({ companions: [{ id: 'c2', name: 'Nova', status: 'available', version: '1.0.0' }] })),
}));

afterEach(() => {
  delete (window as { __ORVEL__?: unknown }).__ORVEL__;
});

it('counts only the newest turn status: a late answer of an older query does not block switching', async () => {
  const answers: Array<(status: unknown) => void> = [];
  let changed: (() => void) | undefined;
  installFakeBridge({
    invoke: (command) => (command === 'presence_turn_status' ? new Promise((resolve) => answers.push(resolve)) : Promise.resolve(null)),
    listen: (_event, handler) => {
      changed = () => handler({ event: 'presence://turn-status-changed', payload: null });
      return () => {};
    },
  });
  render(<CompanionSection currentId="c1" onSelect={async () => {}} switching={null} />);
  const nova = await screen.findByRole('button', { name: 'Select Nova as Companion' });
  expect(nova).toBeDisabled();
  expect(screen.getByText(/cannot be changed while a Presence turn/)).toBeInTheDocument();

  await vi.waitFor(() => expect(changed).toBeDefined());
  act(() => changed!());
  expect(answers).toHaveLength(2);
  await act(async () => answers[1]({ state: 'idle', generation: 3 }));
  expect(nova).toBeEnabled();
  await act(async () => answers[0]({ state: 'active', generation: 2, owner: 'main', turnId: 't', baseRevision: 1 }));
  expect(nova).toBeEnabled();
  expect(screen.queryByText(/cannot be changed while a Presence turn/)).toBeNull();
});
