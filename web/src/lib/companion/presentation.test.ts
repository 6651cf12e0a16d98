import { beforeEach, describe, expect, it } from 'vitest';
import { catalogueCompanion as companion, catalogueTheme as theme, companionAsset as asset, TEST_COMPANION_ID as C } from '../themes/testing';
import { registerVisualThemes } from '../themes/visual';
import {
  chatAvatarUrl,
  fallbackSpriteUrl,
  imageFallback,
  initialPlaceholder,
  moodRow,
  normalizeCompanionId,
  normalizeExpression,
  spriteUrl,
  TRANSPARENT_GIF,
  visualThemeFor,
} from './presentation';

// The shell's appearance fills the outfit registry from the catalogue; the tests fill it the same way.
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

  it.each([
    [' QEL ', undefined],
    ['', undefined],
    [' Lumen ', 'lumen'],
    [7, undefined],
  ])('companion id %j -> %j', (value, expected) => expect(normalizeCompanionId(value)).toBe(expected));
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

  it('falls back to the sprite, then to the initial letter, with or without a family, then hides', () => {
    registerVisualThemes([companion([theme('day')])]);
    const day = visualThemeFor({ companionId: C });
    expect(imageFallback({ attempt: 1, companionId: C, theme: day })).toBe(asset('day', 'chat/neutral.webp'));
    expect(imageFallback({ attempt: 1, companionId: 'lumen', theme: day })).toBe(initialPlaceholder('lumen'));
    expect(imageFallback({ attempt: 2, companionId: C, theme: day })).toBe(initialPlaceholder(C));
    expect(imageFallback({ attempt: 2, companionId: C, theme: day, name: 'Mira' })).toBe(initialPlaceholder('Mira'));
    expect(imageFallback({ attempt: 3, companionId: C, theme: day })).toBeNull();
    expect(imageFallback({ attempt: 1, companionId: C, family: day.chibi })).toBe(asset('day', 'chibi/neutral.webp'));
    expect(imageFallback({ attempt: 2, companionId: C, family: day.chibi })).toBe(initialPlaceholder(C));
    expect(imageFallback({ attempt: 2, family: day.chibi })).toBeNull();
  });
});
