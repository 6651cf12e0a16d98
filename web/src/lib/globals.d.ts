// Window globals written by the desktop shell (and, for the service handle, by the page itself).
export {};

declare global {
  /** The application's version, written in by the build. */
  const __ORVEL_APP_VERSION__: string;
  /** "web-" and 16 hexadecimal digits, fixed per front-end build. */
  const __ORVEL_WEB_BUILD_ID__: string;
  interface Window {
    __QEL_SIDECAR__?: { port: number; token: string };
    __QEL_SIDECAR_GENERATION__?: number;
    __QEL_SIDECAR_FAILED__?: unknown;
    __QEL_SURFACE__?: unknown;
  }
}
