import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { LIMITED_NOTICE_KEY, modelStatusValue, EMPTY_MODEL_STATUS, type ProviderModelStatus } from '../../../lib/area/modelStatus';

let status: ProviderModelStatus = EMPTY_MODEL_STATUS;
vi.mock('react-i18next', () => ({ useTranslation: () => ({ t: (key: string) => key }) }));
vi.mock('../../../lib/area/modelStatus', async (original) => {
  const real = await original<typeof import('../../../lib/area/modelStatus')>();
  return { ...real, useModelStatus: () => real.modelStatusValue(status, false) };
});
const { ChatModelNotice } = await import('./ChatModelNotice');

const chatArea = (state: string, reason?: string): ProviderModelStatus => ({
  ...EMPTY_MODEL_STATUS,
  areaStatus: { chat: { state, ...(reason ? { reason } : {}), features: {} } },
});

beforeEach(() => {
  window.localStorage.clear();
  status = EMPTY_MODEL_STATUS;
});

describe('the chat model notice', () => {
  it('offers the model settings when the local model is unavailable', () => {
    status = chatArea('locked', 'local_model_unavailable');
    const open = vi.fn();
    render(<ChatModelNotice companionName="Lumen" openModelSettings={open} />);
    expect(screen.getByText('shell.desktopChat.localModelUnavailable')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'presence.modelNotice.changeModel' }));
    expect(open).toHaveBeenCalled();
  });

  it('names a context window that is too small before anything else', () => {
    status = { ...chatArea('limited'), localContext: { chat: { code: 'ollama_prompt_truncated', needed: 9000, read: 4096 } } };
    render(<ChatModelNotice companionName="Lumen" />);
    expect(screen.getByText('presence.modelNotice.contextTruncated')).toBeTruthy();
  });

  it('collapses the limited notice to a chip and remembers it', () => {
    status = chatArea('limited');
    const { unmount } = render(<ChatModelNotice companionName="Lumen" />);
    fireEvent.click(screen.getByRole('button', { name: /collapse/i }));
    expect(window.localStorage.getItem(LIMITED_NOTICE_KEY)).toBe('true');
    unmount();
    render(<ChatModelNotice companionName="Lumen" />);
    expect(screen.getByRole('button', { name: 'presence.modelNotice.limitedChip' })).toBeTruthy();
  });

  it('shows nothing for a ready chat', () => {
    status = chatArea('ready');
    const { container } = render(<ChatModelNotice companionName="Lumen" />);
    expect(container.textContent).toBe('');
    expect(modelStatusValue(status, false).area('chat')?.state).toBe('ready');
  });
});
