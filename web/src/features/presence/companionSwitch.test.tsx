import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { toast } from 'sonner';
import { CompanionBusyError, setCompanionSwitchBlock, switchableFrom, useCompanionSwitch, useCompanionSwitchInProgress } from './companionSwitch';

vi.mock('sonner', () => {
  const fn = Object.assign(
    vi.fn(() => 'toast-1'),
    { error: vi.fn(), dismiss: vi.fn(), info: vi.fn() },
  );
  return { toast: fn };
});

const MIRA = { id: '1b4e28ba-2fa1-41d2-883f-0016d3cca427', name: 'Mira' };

function services(order: string[] = [], fail?: string) {
  const step = (name: string) => async () => {
    order.push(name);
    if (fail === name) throw new Error(name);
  };
  return {
    refreshAppearance: vi.fn(step('refreshAppearance')),
    setPersonaDefaults: vi.fn(step('setPersonaDefaults')),
    updateUser: vi.fn((partial: unknown) => order.push(`updateUser ${JSON.stringify(partial)}`)),
  };
}

afterEach(() => {
  setCompanionSwitchBlock(null);
  vi.clearAllMocks();
});

describe('companion switch', () => {
  it('lists available companions other than the current one', () => {
    expect(
      switchableFrom(
        [
          { id: MIRA.id.toUpperCase(), status: 'available', name: 'Mira' },
          { id: 'lumen', status: 'available', name: 'Lumen' },
          { id: 'nova', status: 'disabled', name: 'Nova' },
        ],
        ' LUMEN ',
      ),
    ).toEqual([MIRA]);
  });

  it('is refused with the reason while the Presence view blocks it', async () => {
    setCompanionSwitchBlock('turn');
    const s = services();
    const { result } = renderHook(() => useCompanionSwitch(undefined, s));
    await expect(result.current(MIRA)).rejects.toBeInstanceOf(CompanionBusyError);
    expect(toast.error).toHaveBeenCalledWith('Switching companions is not possible right now: a reply is running.');
    expect(s.refreshAppearance).not.toHaveBeenCalled();
  });

  it('switches in order, shows who is arriving, and ignores a second switch meanwhile', async () => {
    const order: string[] = [];
    const s = services(order);
    let release: () => void = () => {};
    s.refreshAppearance.mockImplementation(
      () =>
        new Promise<void>(
          (resolve) =>
            (release = () => {
              order.push('refreshAppearance');
              resolve();
            }),
        ),
    );
    const after = vi.fn();
    const { result } = renderHook(() => ({ run: useCompanionSwitch(after, s), busy: useCompanionSwitchInProgress() }));
    let first!: Promise<void>;
    act(() => {
      first = result.current.run(MIRA);
    });
    expect(result.current.busy).toEqual(MIRA);
    expect(toast).toHaveBeenCalledWith('Mira will be right with you.', expect.objectContaining({ duration: Infinity }));
    await act(async () => {
      await result.current.run({ id: 'other', name: 'Other' });
    });
    expect(s.refreshAppearance).toHaveBeenCalledTimes(1);
    await act(async () => {
      release();
      await first;
    });
    expect(order).toEqual(['refreshAppearance', 'setPersonaDefaults', `updateUser ${JSON.stringify({ companion_id: MIRA.id, persona_name: 'Mira' })}`]);
    expect(after).toHaveBeenCalledOnce();
    expect(toast.dismiss).toHaveBeenCalledWith('toast-1');
    expect(result.current.busy).toBeNull();
  });

  it('a failed refresh afterwards keeps the switch; a failed switch is reported and passed on', async () => {
    const { result } = renderHook(() => useCompanionSwitch(async () => Promise.reject(new Error('x')), services()));
    await act(async () => result.current(MIRA));
    expect(toast.error).toHaveBeenCalledWith('The new companion is active, but the view could not be refreshed.');

    const failing = renderHook(() => useCompanionSwitch(undefined, services([], 'setPersonaDefaults')));
    await act(async () => {
      await expect(failing.result.current(MIRA)).rejects.toThrow('setPersonaDefaults');
    });
    expect(toast.error).toHaveBeenLastCalledWith('The Companion could not be changed.');
  });
});
