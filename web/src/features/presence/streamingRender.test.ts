import { renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { nextStreamingRender, useStreamingRender } from './streamingRender';

describe('streaming render', () => {
  it.each([
    ['the first text at once', null, 'Hal', 'Hal'],
    ['not after 79 more characters', 'a', 'a'.repeat(80), 'a'],
    ['after 80 more characters', 'a', 'a'.repeat(81), 'a'.repeat(81)],
    ['a shorter text at once', 'abcdef', 'ab', 'ab'],
  ])('%s', (_name, rendered, text, expected) => expect(nextStreamingRender(rendered, text)).toBe(expected));

  it('holds the last rendering between steps', () => {
    const { result, rerender } = renderHook(({ text }) => useStreamingRender(text), { initialProps: { text: 'Hallo' } });
    rerender({ text: `Hallo${'x'.repeat(40)}` });
    expect(result.current).toBe('Hallo');
    rerender({ text: `Hallo${'x'.repeat(80)}` });
    expect(result.current).toBe(`Hallo${'x'.repeat(80)}`);
  });
});
