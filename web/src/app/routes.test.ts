import { isAppPath, pathForView, resolveView, travelPaths, viewForPath } from './routes';
import { allowedAreas, areaIntro, AREAS, defaultArea } from '../lib/shell/areas';

describe('area paths', () => {
  it.each([
    ['/app', null, true],
    ['/app/', null, false],
    ['/app/bookmarks', 'bookmarks', true],
    ['/app/travel', 'travel', true],
    ['/app/travel/t1', 'travel', true],
    ['/app/travel/t1/new', 'travel', true],
    ['/app/travel/t1/pages/p2', 'travel', true],
    ['/app/travel/t1/pages', null, false],
    ['/app/notes', null, false],
    ['/APP/BOOKMARKS', null, false],
    ['/apps', null, false],
    ['/login', null, false],
  ])('%s → view %s, app path %s', (path, view, app) => {
    expect(viewForPath(path)).toBe(view);
    expect(isAppPath(path)).toBe(app);
  });

  it.each([
    ['bookmarks', '/app/bookmarks'],
    ['travel', '/app/travel'],
    ['notes', '/app'],
    ['chat', '/app'],
  ])('the path of %s is %s', (id, path) => {
    expect(pathForView(id)).toBe(path);
  });

  it.each([
    ['an allowed area path', '/app/bookmarks', ['chat', 'bookmarks'], 'bookmarks'],
    ['an area path that is not allowed', '/app/travel', ['inbox', 'settings'], 'inbox'],
    ['the plain app path', '/app', ['notes'], 'notes'],
  ])('%s resolves to %s', (_name, path, allowed, expected) => {
    expect(resolveView(path, allowed, allowed[0])).toBe(expected);
  });

  it('encodes the travel path parts', () => {
    expect(travelPaths.trip('a b/c')).toBe('/app/travel/a%20b%2Fc');
    expect(travelPaths.newPage('t')).toBe('/app/travel/t/new');
    expect(travelPaths.page('t 1', 'p?2')).toBe('/app/travel/t%201/pages/p%3F2');
    expect(travelPaths.overview()).toBe('/app/travel');
  });
});

describe('area table', () => {
  it('lists the 22 areas in navigation order with their groups', () => {
    expect(AREAS.map((a) => `${a.group}:${a.id}${a.secondary ? '+' : ''}`).join(' ')).toBe(
      'chat:chat chat:inbox chat:pallu work:notes work:vault work:ulko work:vandry work:calendar work:mail+ work:quarridel+ work:calvesh+ work:seskar+ work:harrowel+ ' +
        'life:journal life:kueche life:learning life:merrowan life:travel+ life:mental+ system:bookmarks system:runek system:settings',
    );
  });

  it.each([
    ['missing', undefined, ['chat']],
    ['not a list', 'inbox', ['chat']],
    ['in the service order, unknown and repeated ids dropped', ['inbox', 'settings', 'nope', 'inbox'], ['inbox', 'settings']],
    ['empty', [], []],
  ])('allowed views %s', (_name, value, expected) => {
    expect(allowedAreas(value)).toEqual(expected);
  });

  it('the first allowed area is the default, else the Presence view', () => {
    expect(defaultArea(['inbox', 'settings'])).toBe('inbox');
    expect(defaultArea([])).toBe('chat');
  });

  it.each([
    ['chat', { kind: 'excluded' }],
    ['settings', { kind: 'excluded' }],
    ['presence', { kind: 'excluded' }],
    ['calendar', { kind: 'existing', areaKey: 'quennarath' }],
    ['journal', { kind: 'existing', areaKey: 'journal' }],
    ['merrowan', { kind: 'existing', areaKey: 'merrowan' }],
    ['notes', { kind: 'generated', areaKey: 'notes' }],
    ['mail', { kind: 'generated', areaKey: 'mail' }],
  ])('the introduction of %s', (id, expected) => {
    expect(areaIntro(id)).toEqual(expected);
  });
});
