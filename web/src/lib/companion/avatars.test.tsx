import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatPortrait, ChibiAvatar, CompanionAvatar, PresentationContext } from './avatars';
import { registerVisualThemes } from '../themes/visual';
import { visualThemeFor } from './presentation';
import { chooseAmbientExpression, GREETING_MS, useAmbientExpression, type AmbientInputs } from './useAmbientExpression';

const C = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';
const asset = (path: string) => `orvel-companion://${C}/themes/day/${path}`;

function registerDay() {
  registerVisualThemes([
    {
      id: C,
      status: 'available',
      name: 'Mira',
      themes: [
        {
          id: `${C}-day`,
          theme_id: 'day',
          label: 'Tag',
          assets: { 'chat/neutral.webp': asset('chat/neutral.webp'), 'chibi/neutral.webp': asset('chibi/neutral.webp') },
        },
      ],
    },
  ]);
}

function svgText(src: string | null): string {
  expect(src?.startsWith('data:image/svg+xml,')).toBe(true);
  const doc = new DOMParser().parseFromString(decodeURIComponent(src!.slice('data:image/svg+xml,'.length)), 'image/svg+xml');
  expect(doc.getElementsByTagName('parsererror')).toHaveLength(0);
  return doc.getElementsByTagName('text')[0].textContent ?? '';
}

beforeEach(() => registerVisualThemes([]));

describe('ChatPortrait', () => {
  it.each([
    ['🦊fuchs', '🦊'],
    ['<b>', '<'],
    ['&amp', '&'],
  ])('for a companion %j without artwork shows a well-formed initial %s', (companionId, shown) => {
    render(<ChatPortrait companionId={companionId} expression="joyful" />);
    expect(svgText(screen.getByTestId('chat-portrait').getAttribute('src'))).toBe(shown);
  });

  it('shows the expression, falls back to the neutral image, then to the initial letter, with its text alternative and size', () => {
    registerDay();
    render(<ChatPortrait companionId={C} expression=" Skeptical " size={40} />);
    const image = screen.getByTestId('chat-portrait') as HTMLImageElement;
    expect(image.getAttribute('src')).toBe(asset('chat/sceptical.webp'));
    expect(image).toHaveAttribute('alt', `${C.charAt(0).toUpperCase()}${C.slice(1)}`);
    expect(image).toHaveAttribute('height', '60');
    expect(image.draggable).toBe(false);
    fireEvent.error(image);
    expect(image.getAttribute('src')).toBe(asset('chat/neutral.webp'));
    // The fallback fails too: the name's initial, never a broken picture.
    fireEvent.error(image);
    expect(svgText(image.getAttribute('src'))).toBe(C.charAt(0).toUpperCase());
    expect(image.style.visibility).not.toBe('hidden');
  });
});

describe('CompanionAvatar', () => {
  it('draws the mood: its expression, ring signature and label', () => {
    render(
      <PresentationContext.Provider value={{ companionId: 'lumen', personaName: 'Lumen' }}>
        <CompanionAvatar mood="irritable" />
      </PresentationContext.Provider>,
    );
    const avatar = screen.getByRole('img', { name: /Lumen/ });
    expect(avatar).toHaveAttribute('data-mood', 'irritable');
    expect(avatar).toHaveAttribute('data-expression', 'annoyed');
    expect(avatar).toHaveAttribute('data-visual-signature', 'double:-3:3.2');
  });

  it('a mood in capitals counts as neutral; a given expression is normalised and drops data-mood', () => {
    render(<CompanionAvatar mood="IRRITABLE" companionId="lumen" />);
    expect(screen.getByRole('img')).toHaveAttribute('data-mood', 'neutral');
    render(<CompanionAvatar mood="irritable" expression=" JOYFUL " companionId="lumen" />);
    const withExpression = screen.getAllByRole('img')[1];
    expect(withExpression).toHaveAttribute('data-expression', 'joyful');
    expect(withExpression).not.toHaveAttribute('data-mood');
  });

  it('the Chibi falls back to the neutral image, then the initial; without a companion it hides', () => {
    registerDay();
    const { container } = render(<ChibiAvatar companionId={C} expression="joyful" />);
    const image = container.querySelector('img')!;
    expect(image.getAttribute('src')).toBe(asset('chibi/joyful.webp'));
    expect(image.className).toBe('qel-avatar-silhouette');
    fireEvent.error(image);
    expect(image.getAttribute('src')).toBe(asset('chibi/neutral.webp'));
    fireEvent.error(image);
    expect(svgText(image.getAttribute('src'))).toBe('1');

    const day = visualThemeFor({ companionId: C });
    const { container: second } = render(<CompanionAvatar assetFamily={day.chibi} />);
    const hidden = second.querySelector('img')!;
    fireEvent.error(hidden);
    fireEvent.error(hidden);
    expect(hidden.style.visibility).toBe('hidden');
  });
});

describe('ambient expression', () => {
  const at = (hh: number, mm: number) => new Date(2026, 4, 1, hh, mm).getTime();
  const clock = (now: number, idleMinutes: number, greetingUsed = false) => ({
    now,
    lastInteraction: now - idleMinutes * 60_000,
    greetingUsed,
    greetingStartedAt: null,
  });

  it.each<[string, AmbientInputs, ReturnType<typeof clock>, string]>([
    ['23:30 after 16 idle minutes', {}, clock(at(23, 30), 16), 'sleeping'],
    ['22:59 after hours of idling', {}, clock(at(22, 59), 300), 'neutral'],
    ['06:59 tired at 0.7', { mood: 'tired', moodIntensity: 0.7 }, clock(at(6, 59), 0), 'sleeping'],
    ['07:00 after hours of idling', {}, clock(at(7, 0), 300), 'neutral'],
    ['night with sleeping switched off', { sleepingEnabled: false, lastExpression: 'Joyful' }, clock(at(1, 0), 60), 'joyful'],
    ['a turn at night', { turnActive: true }, clock(at(1, 0), 60), 'thinking'],
    ['ambient off', { ambientEnabled: false, lastExpression: 'skeptical' }, clock(at(1, 0), 60), 'sceptical'],
    ['an eligible return', { returnGreetingEligible: true }, clock(at(12, 0), 0), 'greeting'],
    ['an eligible return, greeting used', { returnGreetingEligible: true }, clock(at(12, 0), 0, true), 'neutral'],
    ['an eligible return while disabled', { returnGreetingEligible: true, enabled: false }, clock(at(12, 0), 0), 'neutral'],
  ])('%s', (_name, inputs, c, expected) => expect(chooseAmbientExpression(inputs, c)).toBe(expected));

  describe('the hook', () => {
    beforeEach(() => {
      vi.useFakeTimers();
      vi.setSystemTime(new Date(2026, 4, 1, 12, 0));
    });
    afterEach(() => vi.useRealTimers());

    it('greets for 30 seconds once, then shows the last expression', () => {
      const { result } = renderHook(() => useAmbientExpression({ returnGreetingEligible: true, lastExpression: 'soft' }));
      expect(result.current.expression).toBe('greeting');
      act(() => vi.advanceTimersByTime(GREETING_MS - 1_000));
      expect(result.current.expression).toBe('greeting');
      act(() => vi.advanceTimersByTime(2_000));
      expect(result.current.expression).toBe('soft');
    });

    it('falls asleep late at night after 15 idle minutes and wakes on a key press', () => {
      vi.setSystemTime(new Date(2026, 4, 1, 23, 30));
      const { result } = renderHook(() => useAmbientExpression({ lastExpression: 'proud' }));
      expect(result.current.expression).toBe('proud');
      act(() => vi.advanceTimersByTime(15 * 60_000 + 2_000));
      expect(result.current.expression).toBe('sleeping');
      act(() => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
      });
      expect(result.current.expression).toBe('proud');
    });
  });
});
