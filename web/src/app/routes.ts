import { matchPath } from 'react-router';

/** Paths of the areas that have their own address; every other area lives at "/app". */
export const AREA_ROUTES: Record<string, string> = {
  '/app/bookmarks': 'bookmarks',
  '/app/travel': 'travel',
  '/app/travel/:tripId': 'travel',
  '/app/travel/:tripId/new': 'travel',
  '/app/travel/:tripId/pages/:pageId': 'travel',
};

export function isApplicationPath(pathname: string): boolean {
  if (matchPath({ path: '/app', end: true }, pathname)) return true;
  return Object.keys(AREA_ROUTES).some((path) => matchPath({ path, end: true }, pathname) !== null);
}
