import { personaIdentity, possessiveOf } from './persona';

it.each([
  ['Lumen', 'en', "Lumen's"],
  ['Max', 'en', "Max'"],
  ['FritZ', 'en', "FritZ'"],
  ['', 'en', "Companion's"],
  ['Lumen', 'de', 'Lumens'],
  ['Klaus', 'de', "Klaus'"],
  ['Strauß', 'de', "Strauß'"],
  ['', 'de', 'Companions'],
])('the possessive of "%s" in %s is %s', (name, locale, expected) => {
  expect(possessiveOf(name, locale)).toBe(expected);
});

it('normalises names and falls back to defaults', () => {
  expect(personaIdentity({ display_name: '  Anna \t Maria ', persona_name: ' ', product_name: '' } as never, 'en')).toEqual({
    userName: 'Anna Maria',
    personaName: 'Companion',
    possessive: "Companion's",
    productName: 'Orvel',
  });
  expect(personaIdentity(null, 'de').userName).toBe('User');
});
