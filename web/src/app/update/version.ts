/** The application's version, fixed when the front end is built (from the native build's version). */
export const APP_VERSION: string = __ORVEL_APP_VERSION__;

export function parseVersion(text: unknown): [number, number, number] | null {
  if (typeof text !== 'string') return null;
  const match = /^(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
  return match ? [Number(match[1]), Number(match[2]), Number(match[3])] : null;
}

/** True when `latest` is strictly newer than `running`; false when either is not X.Y.Z. */
export function isNewerVersion(latest: unknown, running: unknown): boolean {
  const a = parseVersion(latest);
  const b = parseVersion(running);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i += 1) {
    if (a[i] !== b[i]) return a[i] > b[i];
  }
  return false;
}
