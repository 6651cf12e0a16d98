import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CHAT_STATUS_KEYS as K } from './chatController';
import { validatePresenceHistory } from './history';
import { FakeLease } from './testing/fakeLease';
import { useChat, type UseChatOptions } from './useChat';

const SESSION_ID = '4f1c2d3e-5a6b-4c7d-8e9f-0a1b2c3d4e5f';

function historyWith(texts: string[]) {
  return validatePresenceHistory({
    messages: texts.map((content, i) => ({
      id: i + 1,
      sender: 'qel',
      timestamp: '2026-05-01T10:00:00Z',
      content,
      context_tag: null,
      source: null,
      metadata: null,
      reactions: [],
    })),
    session_boundary_id: 0,
    revision: texts.length,
    chat_session_id: SESSION_ID,
    memory_policy: 'standard',
  });
}

function setup(extra: Partial<UseChatOptions> = {}) {
  let texts = ['Hallo!'];
  const loadHistory = vi.fn(async () => historyWith(texts));
  const lease = new FakeLease();
  const options: UseChatOptions = {
    enabled: true,
    nativeLeaseEnabled: false,
    personaName: 'Mira',
    scope: { userId: 'user', edition: 'alpha', companionId: 'mira' },
    overrides: { loadHistory, lease },
    ...extra,
  };
  const hook = renderHook((props: UseChatOptions) => useChat(props), { initialProps: options });
  return { hook, loadHistory, lease, options, setTexts: (next: string[]) => (texts = next) };
}

describe('useChat', () => {
  it('loads the history on mount and again when the window gets the focus', async () => {
    const { hook, loadHistory, setTexts } = setup();
    await waitFor(() => expect(hook.result.current.messages.map((m) => m.text)).toEqual(['Hallo!']));
    expect(hook.result.current).toMatchObject({ historyReady: true, loading: false });
    setTexts(['Hallo!', 'Neu']);
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await waitFor(() => expect(hook.result.current.messages.map((m) => m.text)).toEqual(['Hallo!', 'Neu']));
    expect(loadHistory.mock.calls.length).toBeGreaterThanOrEqual(2);
  });

  it('clears the conversation when the companion changes, then loads the new one', async () => {
    const { hook, options, setTexts } = setup();
    await waitFor(() => expect(hook.result.current.messages).toHaveLength(1));
    setTexts(['Ich bin Lumen']);
    hook.rerender({ ...options, scope: { ...options.scope, companionId: 'lumen' } });
    expect(hook.result.current.messages).toHaveLength(0);
    await waitFor(() => expect(hook.result.current.messages.map((m) => m.text)).toEqual(['Ich bin Lumen']));
  });

  it('with the lease, a status change from the other window is heard and shown', async () => {
    const { hook, lease } = setup({ nativeLeaseEnabled: true });
    await waitFor(() => expect(hook.result.current.loading).toBe(false));
    act(() => lease.companionTakes());
    await waitFor(() => expect(hook.result.current.statusKey).toBe(K.activeInDesktop));
    expect(hook.result.current.foreignTurnActive).toBe(true);
  });

  it('a lease whose events cannot be heard reports the native status error', async () => {
    const lease = new FakeLease();
    lease.onStatusChanged = async () => {
      throw new Error('listen refused');
    };
    const { hook } = setup({ nativeLeaseEnabled: true, overrides: { lease, loadHistory: async () => historyWith(['x']) } });
    await waitFor(() => expect(hook.result.current.statusKey).toBe(K.nativeStatusError));
    expect(hook.result.current.loading).toBe(true);
  });
});
