// Test helper: catalogue records (GET /api/companions) for one companion whose outfits pass every rule.

export const TEST_COMPANION_ID = '1b4e28ba-2fa1-41d2-883f-0016d3cca427';

export const companionAsset = (themeId: string, path: string, companionId = TEST_COMPANION_ID) => `orvel-companion://${companionId}/themes/${themeId}/${path}`;

/** An outfit with both neutral images, one background layer and a sitting stage; `extra` overrides fields. */
export function catalogueTheme(themeId: string, extra: Record<string, unknown> = {}) {
  return {
    id: `${TEST_COMPANION_ID}-${themeId}`,
    theme_id: themeId,
    label: themeId,
    assets: {
      'chat/neutral.webp': companionAsset(themeId, 'chat/neutral.webp'),
      'chibi/neutral.webp': companionAsset(themeId, 'chibi/neutral.webp'),
    },
    background_layers: [{ role: 'sky', asset: companionAsset(themeId, 'bg/sky.webp'), depth: 1, blend_mode: 'screen', opacity: 0.5 }],
    stage: { stance: 'sitting' },
    ...extra,
  };
}

/** The available companion "Mira" with slot defaults naming its "day" and "night" outfits. */
export function catalogueCompanion(themes: unknown[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  const C = TEST_COMPANION_ID;
  return {
    id: C,
    status: 'available',
    name: 'Mira',
    themes,
    slot_defaults: { weekday_day: `${C}-day`, weekend_day: `${C}-day`, night: `${C}-night` },
    ...extra,
  };
}
