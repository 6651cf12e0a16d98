import { beforeEach, describe, expect, it } from 'vitest';
import {
  chatAvatarUrl,
  fallbackSpriteUrl,
  imageFallback,
  initialPlaceholder,
  isCompanionAssetUrl,
  moodRow,
  normalizeCompanionId,
  normalizeExpression,
  registerVisualThemes,
  spriteUrl,
  TRANSPARENT_GIF,
  visualSlotDefaults,
  visualThemeFor,
  visualThemesFor,
} from './presentation';

const C = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';
const asset = (theme: string, path: string) => `orvel-companion://${C}/themes/${theme}/${path}`;

function theme(themeId: string, extra: Record<string, unknown> = {}) {
  return {
    id: `${C}-${themeId}`,
    theme_id: themeId,
    label: themeId,
    assets: { 'chat/neutral.webp': asset(themeId, 'chat/neutral.webp'), 'chibi/neutral.webp': asset(themeId, 'chibi/neutral.webp') },
    background_layers: [{ role: 'sky', asset: asset(themeId, 'bg/sky.webp'), depth: 1, blend_mode: 'screen', opacity: 0.5 }],
    stage: { stance: 'sitting' },
    ...extra,
  };
}

function companion(themes: unknown[], extra: Record<string, unknown> = {}) {
  return { id: C, status: 'available', name: 'Mira', themes, slot_defaults: { weekday_day: `${C}-day`, weekend_day: `${C}-day`, night: `${C}-night` }, ...extra };
}

beforeEach(() => registerVisualThemes([]));

describe('vocabularies', () => {
  it.each([
    [' Joyful ', 'joyful'],
    ['skeptical', 'sceptical'],
    ['SKEPTICAL ', 'sceptical'],
    ['bored', 'neutral'],
    [undefined, 'neutral'],
  ])('expression %j -> %s', (value, expected) => expect(normalizeExpression(value)).toBe(expected));

  it('takes moods as written: capitals count as neutral', () => {
    expect(moodRow('playful')).toMatchObject({ expression: 'teasing', ringStyle: 'double', ringInset: -2, pulseSeconds: 3 });
    expect(moodRow('PLAYFUL').mood).toBe('neutral');
  });

  it.each([[' QEL ', undefined], ['', undefined], [' Lumen ', 'lumen'], [7, undefined]])('companion id %j -> %j', (value, expected) =>
    expect(normalizeCompanionId(value)).toBe(expected));
});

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
      id: `${C}-day`, persona: C, outfit: 'day', appearanceVariant: 'day', stageStance: 'sitting',
      chatAvatar: { root: asset('day', 'chat'), presentation: 'portrait', unavailable: false },
      chibi: { root: asset('day', 'chibi'), presentation: 'silhouette' },
      background: [{ id: 'sky', src: asset('day', 'bg/sky.webp'), depth: 1, blendMode: 'screen', opacity: 0.5 }],
    });
    expect(visualThemeFor({ companionId: C, preferredThemeId: ` ${C}-NIGHT ` }).outfit).toBe('night');
    expect(visualThemeFor({ companionId: C, preferredThemeId: 'missing' }).outfit).toBe('day');
    expect(visualSlotDefaults(C)).toEqual({ weekday_day: `${C}-day`, weekend_day: `${C}-day`, night: `${C}-night` });
  });

  it.each([
    ['an upper-case theme id', [theme('day'), { ...theme('night'), theme_id: 'Night', id: `${C}-Night` }]],
    ['a record id that does not match', [theme('day', { id: 'other-day' })]],
    ['an asset with a port', [theme('day', { assets: { 'chat/neutral.webp': `orvel-companion://${C}:1/themes/day/chat/neutral.webp`, 'chibi/neutral.webp': asset('day', 'chibi/neutral.webp') } })]],
    ['a neutral image key naming another file', [theme('day', { assets: { 'chat/neutral.webp': asset('day', 'chat/joyful.webp'), 'chibi/neutral.webp': asset('day', 'chibi/neutral.webp') } })]],
    ['a missing chibi image', [theme('day', { assets: { 'chat/neutral.webp': asset('day', 'chat/neutral.webp') } })]],
    ['a layer without a finite depth', [theme('day', { background_layers: [{ role: 'x', asset: asset('day', 'bg/a.webp'), depth: Infinity, opacity: 1 }] })]],
  ])('rejects the whole companion for %s and falls back to its placeholder', (_name, themes) => {
    registerVisualThemes([companion(themes)]);
    expect(visualThemesFor({ companionId: C })).toEqual([expect.objectContaining({ id: `${C}-unavailable`, outfit: 'unavailable' })]);
  });

  it('ignores unavailable companions and ids that are not version 4 UUIDs; keeps slot defaults only when all name themes', () => {
    registerVisualThemes([
      companion([theme('day')], { status: 'hidden' }),
      { ...companion([theme('day')]), id: 'lumen' },
    ]);
    expect(visualThemesFor({ companionId: C })[0].outfit).toBe('unavailable');
    registerVisualThemes([companion([theme('day')])]);
    expect(visualSlotDefaults(C)).toBeNull();
    expect(visualThemesFor({})[0].id).toBe('companion-unavailable');
  });
});

describe('images', () => {
  it('builds sprite and fallback addresses; unavailable families give the transparent image', () => {
    registerVisualThemes([companion([theme('day'), theme('night')])]);
    const day = visualThemeFor({ companionId: C });
    expect(spriteUrl(day.chatAvatar, ' Skeptical ')).toBe(asset('day', 'chat/sceptical.webp'));
    expect(fallbackSpriteUrl(day.chibi)).toBe(asset('day', 'chibi/neutral.webp'));
    expect(spriteUrl(visualThemeFor({ companionId: 'lumen' }).chatAvatar, 'joyful')).toBe(TRANSPARENT_GIF);
  });

  it('chatAvatarUrl uses the companion own theme, else its initial', () => {
    registerVisualThemes([companion([theme('day'), theme('night')])]);
    const night = visualThemeFor({ companionId: C, preferredThemeId: `${C}-night` });
    expect(chatAvatarUrl('joyful', C, night)).toBe(asset('night', 'chat/joyful.webp'));
    expect(chatAvatarUrl('joyful', C, visualThemeFor({ companionId: 'lumen' }))).toBe(asset('day', 'chat/joyful.webp'));
    expect(chatAvatarUrl('joyful', 'lumen')).toBe(initialPlaceholder('lumen'));
    expect(chatAvatarUrl('joyful', C, { ...night, id: `${C}-night-legacy` })).toBe(initialPlaceholder(C));
  });

  function placeholderText(url: string): string {
    const svg = decodeURIComponent(url.slice('data:image/svg+xml,'.length));
    const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
    expect(doc.getElementsByTagName('parsererror')).toHaveLength(0);
    expect(doc.documentElement.getAttribute('viewBox')).toBe('0 0 100 145');
    return doc.getElementsByTagName('text')[0].textContent ?? '';
  }

  it.each([
    ['  mira', 'M'],
    ['🦊 Fuchs', '🦊'],
    ['<script>', '<'],
    ['&co', '&'],
    ['ärger', 'Ä'],
    ['   ', '?'],
    [undefined, '?'],
  ])('the initial placeholder of %j is a well-formed image showing %s', (name, shown) => {
    expect(placeholderText(initialPlaceholder(name))).toBe(shown);
  });

  it('falls back once without a family, twice with one, then hides', () => {
    registerVisualThemes([companion([theme('day')])]);
    const day = visualThemeFor({ companionId: C });
    expect(imageFallback({ attempt: 1, companionId: C, theme: day })).toBe(asset('day', 'chat/neutral.webp'));
    expect(imageFallback({ attempt: 1, companionId: 'lumen', theme: day })).toBe(initialPlaceholder('lumen'));
    expect(imageFallback({ attempt: 2, companionId: C, theme: day })).toBeUndefined();
    expect(imageFallback({ attempt: 1, companionId: C, family: day.chibi })).toBe(asset('day', 'chibi/neutral.webp'));
    expect(imageFallback({ attempt: 2, companionId: C, family: day.chibi })).toBe(initialPlaceholder(C));
    expect(imageFallback({ attempt: 2, family: day.chibi })).toBeNull();
  });
});
