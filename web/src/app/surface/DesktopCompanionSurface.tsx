// The companion window's page lives with the rest of the desktop companion.
export { default, DesktopCompanionSurface } from '../../features/desktop-companion/DesktopCompanionSurface';
