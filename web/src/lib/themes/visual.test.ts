import { beforeEach, describe, expect, it } from 'vitest';
import { catalogueCompanion as companion, catalogueTheme as theme, companionAsset as asset, TEST_COMPANION_ID as C } from './testing';
import { isCompanionAssetUrl, registerVisualThemes, visualSlotDefaults, visualThemeFor, visualThemeImages, visualThemesFor } from './visual';

beforeEach(() => registerVisualThemes([]));

describe('companion asset addresses', () => {
  it.each([
    [asset('day', 'chat/neutral.webp'), true],
    [asset('day', 'x/y/z.webp'), true],
    [asset('day', 'chat/Neutral.webp'), false],
    [`orvel-companion://${C}:8080/themes/day/chat/neutral.webp`, false],
    [`${asset('day', 'chat/neutral.webp')}?v=1`, false],
    [`${asset('day', 'chat/neutral.webp')}#x`, false],
    [asset('day', 'neutral.webp'), false],
    [asset('night', 'chat/neutral.webp'), false],
    [`orvel-companion://other/themes/day/chat/neutral.webp`, false],
    [`https://${C}/themes/day/chat/neutral.webp`, false],
    [asset('day', 'chat//neutral.webp'), false],
  ])('%s -> %s', (url, ok) => expect(isCompanionAssetUrl(url, C, 'day')).toBe(ok));
});

describe('visual theme registry', () => {
  it('registers the themes of an available companion with their families, layers and slot defaults', () => {
    registerVisualThemes([companion([theme('day'), theme('night')])]);
    const [day] = visualThemesFor({ companionId: C.toUpperCase() });
    expect(day).toMatchObject({
      id: `${C}-day`,
      persona: C,
      outfit: 'day',
      appearanceVariant: 'day',
      stageStance: 'sitting',
      chatAvatar: { root: asset('day', 'chat'), presentation: 'portrait', unavailable: false },
      chibi: { root: asset('day', 'chibi'), presentation: 'silhouette' },
      background: [{ id: 'sky', src: asset('day', 'bg/sky.webp'), depth: 1, blendMode: 'screen', opacity: 0.5 }],
    });
    expect(visualThemeFor({ companionId: C, preferredThemeId: ` ${C}-NIGHT ` }).outfit).toBe('night');
    expect(visualThemeFor({ companionId: C, preferredThemeId: 'missing' }).outfit).toBe('day');
    expect(visualSlotDefaults(C)).toEqual({ weekday_day: `${C}-day`, weekend_day: `${C}-day`, night: `${C}-night` });
    expect(visualThemeImages(day)).toEqual([asset('day', 'bg/sky.webp'), asset('day', 'chat/neutral.webp'), asset('day', 'chibi/neutral.webp')]);
  });

  it.each([
    ['an upper-case theme id', [theme('day'), { ...theme('night'), theme_id: 'Night', id: `${C}-Night` }]],
    ['a record id that does not match', [theme('day', { id: 'other-day' })]],
    [
      'an asset with a port',
      [
        theme('day', {
          assets: { 'chat/neutral.webp': `orvel-companion://${C}:1/themes/day/chat/neutral.webp`, 'chibi/neutral.webp': asset('day', 'chibi/neutral.webp') },
        }),
      ],
    ],
    [
      'a neutral image key naming another file',
      [theme('day', { assets: { 'chat/neutral.webp': asset('day', 'chat/joyful.webp'), 'chibi/neutral.webp': asset('day', 'chibi/neutral.webp') } })],
    ],
    ['a missing chibi image', [theme('day', { assets: { 'chat/neutral.webp': asset('day', 'chat/neutral.webp') } })]],
    ['a layer without a finite depth', [theme('day', { background_layers: [{ role: 'x', asset: asset('day', 'bg/a.webp'), depth: Infinity, opacity: 1 }] })]],
  ])('rejects the whole companion for %s and falls back to its placeholder', (_name, themes) => {
    registerVisualThemes([companion(themes)]);
    expect(visualThemesFor({ companionId: C })).toEqual([expect.objectContaining({ id: `${C}-unavailable`, outfit: 'unavailable' })]);
    expect(visualThemeImages(visualThemesFor({ companionId: C })[0])).toEqual([]);
  });

  it('ignores unavailable companions and ids that are not version 4 UUIDs; keeps slot defaults only when all name themes', () => {
    registerVisualThemes([companion([theme('day')], { status: 'hidden' }), { ...companion([theme('day')]), id: 'lumen' }]);
    expect(visualThemesFor({ companionId: C })[0].outfit).toBe('unavailable');
    registerVisualThemes([companion([theme('day')])]);
    expect(visualSlotDefaults(C)).toBeNull();
    expect(visualThemesFor({})[0].id).toBe('companion-unavailable');
  });
});
