/** Placeholder of the floating companion's surface. */
export default function DesktopCompanionSurface() {
  return <div data-testid="desktop-companion-surface" />;
}
