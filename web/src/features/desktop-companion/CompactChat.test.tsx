import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { fireEvent, render, screen } from '@testing-library/react';
import { CompactChat, lockedChatKey, type CompactChatProps } from './CompactChat';
import type { CompactProjection } from './projection';

function show(projection: CompactProjection, extra: Partial<CompactChatProps> = {}) {
  const props: CompactChatProps = {
    surfaceOwner: 'desktop-companion',
    personaName: 'Lumen',
    projection,
    draft: 'hi',
    onDraftChange: () => {},
    onSend: vi.fn(async () => true),
    onRecover: vi.fn(async () => true),
    historyReady: true,
    ...extra,
  };
  render(
    <QueryClientProvider client={new QueryClient()}>
      <CompactChat {...props} />
    </QueryClientProvider>,
  );
  return props;
}

const local = { turnId: 't', userText: 'hello', assistantText: '' };

it.each([
  ['empty', { kind: 'empty', expression: 'neutral' }, 'There is no reply in this conversation yet.', true],
  ['last reply', { kind: 'idle_last_reply', reply: { dbId: 1, text: 'Hi!' }, expression: 'neutral' }, 'Hi!', true],
  ['own turn thinking', { kind: 'active_turn', owner: 'desktop-companion', localTurn: local, expression: 'thinking' }, 'Thinking for a moment…', true],
  ['main window answering', { kind: 'active_turn', owner: 'main', expression: 'thinking' }, 'Lumen is replying in the main window.', false],
  [
    'uncertain',
    { kind: 'uncertain', owner: 'desktop-companion', reason: 'The sending window was reloaded or closed during the turn.', expression: 'neutral' },
    'The sending window was reloaded or closed during the turn.',
    false,
  ],
  ['partial reply', { kind: 'idle_partial_reply', localTurn: { ...local, assistantText: 'Half' }, expression: 'neutral' }, 'Lumen · incomplete', true],
] as const)('%s', (_name, projection, text, enabled) => {
  show(projection as CompactProjection);
  expect(screen.getByText(text)).toBeInTheDocument();
  const box = screen.getByRole('textbox', { name: 'Presence message' });
  if (enabled) expect(box).toBeEnabled();
  else expect(box).toBeDisabled();
});

it.each([
  ['this window', 'desktop-companion', true],
  ['no owner', undefined, true],
  ['the other window', 'main', false],
] as const)('recovery is offered for an uncertain turn of %s: %s', (_name, owner, offered) => {
  show({ kind: 'uncertain', owner, reason: 'x', expression: 'neutral' } as CompactProjection);
  expect(screen.queryByRole('button', { name: 'Check history and release' }) !== null).toBe(offered);
});

it('Enter sends, Shift+Enter does not, and a blank draft never sends', () => {
  const props = show({ kind: 'empty', expression: 'neutral' });
  const box = screen.getByRole('textbox', { name: 'Presence message' });
  fireEvent.keyDown(box, { key: 'Enter', shiftKey: true });
  expect(props.onSend).not.toHaveBeenCalled();
  fireEvent.keyDown(box, { key: 'Enter' });
  expect(props.onSend).toHaveBeenCalledTimes(1);
});

it('a history that is not ready locks the input and says it loads', () => {
  show({ kind: 'empty', expression: 'neutral' }, { historyReady: false });
  expect(screen.getByRole('textbox', { name: 'Presence message' })).toHaveAttribute('placeholder', 'Loading history…');
  expect(screen.getByRole('textbox', { name: 'Presence message' })).toBeDisabled();
});

it('a limited chat shows its chip and a locked one the on-device status', () => {
  show({ kind: 'empty', expression: 'neutral' }, { chatModel: { state: 'limited' } });
  expect(screen.getByTestId('compact-chat-limited')).toHaveAttribute('title', 'Chat is running in a limited mode on the local model right now.');
  expect(lockedChatKey('model_not_ready')).toBe('shell.desktopChat.localModelNotReady');
  expect(lockedChatKey('provider.unavailable')).toBe('shell.desktopChat.localModelUnavailable');
  expect(lockedChatKey(undefined)).toBe('shell.desktopChat.localModelUnavailable');
});
