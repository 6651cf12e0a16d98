import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ArchiveView, HIGHLIGHT_MS } from './ArchiveView';
import type { WholeSession } from '../../lib/chat/history';

const whole = (isCurrent: boolean, ids: number[]): WholeSession => ({
  session: { id: 'a', title: 'Alt', createdAt: '2026-01-01T10:00:00Z', pinned: false, isCurrent },
  messages: ids.map((id) => ({
    id,
    sender: 'user',
    timestamp: '2026-01-01T10:00:00Z',
    content: `m${id}`,
    contextTag: null,
    source: null,
    metadata: null,
    reactions: [],
  })),
  revision: 3,
});

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('ArchiveView', () => {
  it.each([
    [false, 'Archive · Read only', 'Archive view · read only'],
    [true, 'Older excerpt · Read only', 'Older chat excerpt · read only'],
  ])('a session that is current: %s', (isCurrent, header, footer) => {
    const onBack = vi.fn();
    render(<ArchiveView archive={{ whole: whole(isCurrent, []) }} onBack={onBack} />);
    expect(screen.getByText(header)).toBeInTheDocument();
    expect(screen.getByText(footer)).toBeInTheDocument();
    expect(screen.getByText('This chat has no visible messages.')).toBeInTheDocument();
    expect(screen.queryByRole('textbox')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Back to the current chat' }));
    expect(onBack).toHaveBeenCalledOnce();
  });

  it('focuses the matched message and highlights it for 2.2 seconds', () => {
    render(<ArchiveView archive={{ whole: whole(false, [1, 2, 3]), highlightId: 2 }} onBack={() => {}} />);
    const item = screen.getByText('m2').closest('li')!;
    expect(item).toHaveAttribute('data-highlighted', 'true');
    expect(document.activeElement).toBe(item);
    act(() => vi.advanceTimersByTime(HIGHLIGHT_MS - 100));
    expect(item).toHaveAttribute('data-highlighted', 'true');
    act(() => vi.advanceTimersByTime(200));
    expect(item).not.toHaveAttribute('data-highlighted');
  });
});
