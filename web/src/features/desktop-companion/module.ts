// The desktop companion as both windows see it: the native commands and events of the floating window,
// the handshake values and the policy. Outside the desktop shell every call answers its not-native default.
import { isDesktopCompanionSurface as surfaceFlag, isDesktopShell } from '../../lib/desktop';
import { invoke, listen, nativeBridge } from '../../lib/native';

export const DESKTOP_COMPANION_PROTOCOL_VERSION = 2;
export const DESKTOP_COMPANION_BUILD_ID: string = typeof __ORVEL_WEB_BUILD_ID__ === 'string' ? __ORVEL_WEB_BUILD_ID__ : 'web-0000000000000000';
export const DESKTOP_COMPANION_CANONICAL_POLICY_EVENT = 'qel:desktop-companion-canonical-policy';

export type DesktopCompanionMode = 'off' | 'when_hidden' | 'always';
export type HorizontalAnchor = 'left' | 'right';
export type VerticalAnchor = 'top' | 'bottom';

export interface DesktopCompanionPlacement {
  horizontalAnchor: HorizontalAnchor;
  verticalAnchor: VerticalAnchor;
}

export const DEFAULT_DESKTOP_COMPANION_PLACEMENT: DesktopCompanionPlacement = Object.freeze({
  horizontalAnchor: 'right',
  verticalAnchor: 'bottom',
}) as DesktopCompanionPlacement;

export interface DesktopCompanionPolicy {
  mode: DesktopCompanionMode;
  ambientEnabled: boolean;
}

export interface DesktopCompanionSnapshot {
  supported: boolean;
  mode: DesktopCompanionMode;
  ambientEnabled: boolean;
  visible: boolean;
  expanded: boolean;
  horizontalAnchor?: HorizontalAnchor;
  verticalAnchor?: VerticalAnchor;
  ready?: boolean;
  protocolVersion?: number;
  buildId?: string;
}

export interface DesktopCompanionVisibility {
  visible: boolean;
  expanded?: boolean;
  mode?: DesktopCompanionMode;
  ambientEnabled?: boolean;
  horizontalAnchor?: HorizontalAnchor;
  verticalAnchor?: VerticalAnchor;
}

export interface ProviderSettingsTarget {
  section: 'models';
  modelsTab: 'connections' | 'roles';
  connectionId?: string;
  role?: string;
  focus?: 'key' | 'role' | 'local' | 'connection';
}

export const DEFAULT_DESKTOP_COMPANION_SNAPSHOT: DesktopCompanionSnapshot = Object.freeze({
  supported: false,
  mode: 'off',
  ambientEnabled: false,
  visible: false,
  expanded: false,
}) as DesktopCompanionSnapshot;

export const INVALID_SNAPSHOT = 'Ungültiger nativer Desktop-Companion-Status.';
export const PROTOCOL_MISMATCH = 'Desktop-Companion-Protokoll ist nicht kompatibel.';
export const POLICY_MISMATCH = 'Native Desktop-Companion-Policy weicht von der gespeicherten Einstellung ab.';
export const SYNC_DISCARDED = 'Desktop-Companion-Synchronisierung wurde verworfen.';

const EDITIONS = new Set(['tovik', 'alpha']);

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

function either(source: Json, camel: string, snake: string): unknown {
  return camel in source ? source[camel] : source[snake];
}

export function normalizeDesktopCompanionMode(value: unknown): DesktopCompanionMode {
  return value === 'when_hidden' || value === 'always' ? value : 'off';
}

function isMode(value: unknown): value is DesktopCompanionMode {
  return value === 'off' || value === 'when_hidden' || value === 'always';
}

function horizontal(value: unknown): HorizontalAnchor | undefined {
  return value === 'left' || value === 'right' ? value : undefined;
}

function vertical(value: unknown): VerticalAnchor | undefined {
  return value === 'top' || value === 'bottom' ? value : undefined;
}

/** The native answer as the page uses it; null when it is no snapshot at all. */
export function parseDesktopCompanionSnapshot(value: unknown): DesktopCompanionSnapshot | null {
  if (!isObject(value)) return null;
  const flag = (camel: string, snake = camel) => either(value, camel, snake) === true;
  const modeValue = 'mode' in value ? value.mode : 'desktopCompanionMode' in value ? value.desktopCompanionMode : value.desktop_companion_mode;
  const snapshot: DesktopCompanionSnapshot = {
    supported: flag('supported'),
    mode: normalizeDesktopCompanionMode(modeValue),
    ambientEnabled: flag('ambientEnabled', 'ambient_enabled'),
    visible: flag('visible'),
    expanded: flag('expanded'),
  };
  const h = horizontal(either(value, 'horizontalAnchor', 'horizontal_anchor'));
  const v = vertical(either(value, 'verticalAnchor', 'vertical_anchor'));
  if (h) snapshot.horizontalAnchor = h;
  if (v) snapshot.verticalAnchor = v;
  if (typeof value.ready === 'boolean') snapshot.ready = value.ready;
  const protocol = either(value, 'protocolVersion', 'protocol_version');
  if (typeof protocol === 'number' && Number.isFinite(protocol)) snapshot.protocolVersion = protocol;
  const build = either(value, 'buildId', 'build_id');
  if (typeof build === 'string' && build.trim()) snapshot.buildId = build;
  return snapshot;
}

/** A visibility event's payload; null for anything that is not one. */
export function parseDesktopCompanionVisibility(value: unknown): DesktopCompanionVisibility | null {
  if (typeof value === 'boolean') return { visible: value };
  if (!isObject(value) || typeof value.visible !== 'boolean') return null;
  const out: DesktopCompanionVisibility = { visible: value.visible };
  if (typeof value.expanded === 'boolean') out.expanded = value.expanded;
  if (isMode(value.mode)) out.mode = value.mode;
  const ambient = either(value, 'ambientEnabled', 'ambient_enabled');
  if (typeof ambient === 'boolean') out.ambientEnabled = ambient;
  const h = horizontal(either(value, 'horizontalAnchor', 'horizontal_anchor'));
  const v = vertical(either(value, 'verticalAnchor', 'vertical_anchor'));
  if (h) out.horizontalAnchor = h;
  if (v) out.verticalAnchor = v;
  return out;
}

/** The settings target a companion window may hand to the main window. */
const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;

export function parseProviderSettingsTarget(value: unknown): ProviderSettingsTarget | null {
  if (!isObject(value) || value.section !== 'models') return null;
  if (value.modelsTab !== 'connections' && value.modelsTab !== 'roles') return null;
  const target: ProviderSettingsTarget = { section: 'models', modelsTab: value.modelsTab };
  for (const key of ['connectionId', 'role'] as const) {
    const item = value[key];
    if (item === undefined || item === null) continue;
    if (typeof item !== 'string' || !IDENTIFIER.test(item)) return null;
    target[key] = item;
  }
  const focus = value.focus;
  if (focus !== undefined && focus !== null) {
    if (focus !== 'key' && focus !== 'role' && focus !== 'local' && focus !== 'connection') return null;
    target.focus = focus;
  }
  return target;
}

export function supportsDesktopCompanionEdition(edition: unknown): boolean {
  return typeof edition === 'string' && EDITIONS.has(edition);
}

export function resolveDesktopCompanionPolicy(settings: unknown, edition: unknown): DesktopCompanionPolicy {
  const stored = isObject(settings) ? settings.desktop_companion_mode : undefined;
  const mode = supportsDesktopCompanionEdition(edition) ? normalizeDesktopCompanionMode(stored) : 'off';
  return { mode, ambientEnabled: mode !== 'off' };
}

export function isDesktopCompanionSurface(options: { allowDevQuery?: boolean } = {}): boolean {
  return surfaceFlag(options.allowDevQuery === true);
}

export function shouldSuppressInAppCompanion(insideShell: boolean, floatingVisible: boolean): boolean {
  return insideShell && floatingVisible;
}

export function desktopCompanionPlacement(
  snapshot: Partial<DesktopCompanionPlacement> | null | undefined,
  previous: DesktopCompanionPlacement = DEFAULT_DESKTOP_COMPANION_PLACEMENT,
): DesktopCompanionPlacement {
  return {
    horizontalAnchor: horizontal(snapshot?.horizontalAnchor) ?? previous.horizontalAnchor,
    verticalAnchor: vertical(snapshot?.verticalAnchor) ?? previous.verticalAnchor,
  };
}

// ---- native commands ----

function inShell(): boolean {
  return nativeBridge() !== undefined;
}

export async function desktopCompanionSnapshot(): Promise<DesktopCompanionSnapshot> {
  if (!inShell()) return { ...DEFAULT_DESKTOP_COMPANION_SNAPSHOT };
  const parsed = parseDesktopCompanionSnapshot(await invoke('desktop_companion_snapshot', {}));
  if (!parsed) throw new Error(INVALID_SNAPSHOT);
  return parsed;
}

async function snapshotCommand(command: string, args: Record<string, unknown>): Promise<DesktopCompanionSnapshot> {
  if (!inShell()) return { ...DEFAULT_DESKTOP_COMPANION_SNAPSHOT };
  const parsed = parseDesktopCompanionSnapshot(await invoke(command, args));
  // Some commands answer nothing useful; the controller's own snapshot then tells the truth.
  return parsed ?? desktopCompanionSnapshot();
}

export async function probeDesktopCompanionSupport(): Promise<boolean> {
  if (!inShell()) return false;
  try {
    const snapshot = await desktopCompanionSnapshot();
    return snapshot.supported && snapshot.protocolVersion === DESKTOP_COMPANION_PROTOCOL_VERSION;
  } catch {
    return false;
  }
}

export function registerDesktopCompanionMain(policy: DesktopCompanionPolicy): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_register_main', {
    mode: normalizeDesktopCompanionMode(policy.mode),
    ambientEnabled: policy.ambientEnabled,
    protocolVersion: DESKTOP_COMPANION_PROTOCOL_VERSION,
    buildId: DESKTOP_COMPANION_BUILD_ID,
  });
}

export function registerDesktopCompanionReady(): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_register_ready', {
    protocolVersion: DESKTOP_COMPANION_PROTOCOL_VERSION,
    buildId: DESKTOP_COMPANION_BUILD_ID,
  });
}

export function applyDesktopCompanionPolicy(mode: DesktopCompanionMode, ambientEnabled: boolean): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_set_policy', { mode: normalizeDesktopCompanionMode(mode), ambientEnabled });
}

export function setDesktopCompanionExpanded(expanded: boolean): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_set_expanded', { expanded });
}

export function openDesktopCompanionMain(openPresence: boolean, target?: ProviderSettingsTarget): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_open_main', target ? { openPresence, settingsTarget: target } : { openPresence });
}

export function startDesktopCompanionDrag(): Promise<DesktopCompanionSnapshot> {
  return snapshotCommand('desktop_companion_start_drag', {});
}

export function desktopCompanionProtocolMatches(snapshot: DesktopCompanionSnapshot | null | undefined, options: { requireReady?: boolean } = {}): boolean {
  if (!snapshot || !snapshot.supported) return false;
  if (snapshot.protocolVersion !== DESKTOP_COMPANION_PROTOCOL_VERSION) return false;
  if (snapshot.buildId !== DESKTOP_COMPANION_BUILD_ID) return false;
  return !options.requireReady || snapshot.ready === true;
}

export function requireCompatibleDesktopCompanionSnapshot(snapshot: DesktopCompanionSnapshot): DesktopCompanionSnapshot {
  if (inShell() && !desktopCompanionProtocolMatches(snapshot)) throw new Error(PROTOCOL_MISMATCH);
  return snapshot;
}

export function requireAppliedDesktopCompanionPolicy(snapshot: DesktopCompanionSnapshot, policy: DesktopCompanionPolicy): DesktopCompanionSnapshot {
  requireCompatibleDesktopCompanionSnapshot(snapshot);
  if (inShell() && (snapshot.mode !== policy.mode || snapshot.ambientEnabled !== policy.ambientEnabled)) {
    throw new Error(POLICY_MISMATCH);
  }
  return snapshot;
}

export async function reapplyCanonicalDesktopCompanionPolicy(
  readSettings: () => Promise<unknown>,
  edition: unknown,
): Promise<{ policy: DesktopCompanionPolicy; snapshot: DesktopCompanionSnapshot }> {
  const policy = resolveDesktopCompanionPolicy(await readSettings(), edition);
  const snapshot = await applyDesktopCompanionPolicy(policy.mode, policy.ambientEnabled);
  return { policy, snapshot: requireAppliedDesktopCompanionPolicy(snapshot, policy) };
}

// ---- events ----

export function emitDesktopCompanionCanonicalPolicy(policy: DesktopCompanionPolicy): void {
  window.dispatchEvent(new CustomEvent(DESKTOP_COMPANION_CANONICAL_POLICY_EVENT, { detail: { ...policy } }));
}

export function listenDesktopCompanionCanonicalPolicy(handler: (policy: DesktopCompanionPolicy) => void): () => void {
  const listener = (event: Event) => {
    const detail = (event as CustomEvent).detail;
    if (isObject(detail) && isMode(detail.mode) && typeof detail.ambientEnabled === 'boolean') {
      handler({ mode: detail.mode, ambientEnabled: detail.ambientEnabled });
    }
  };
  window.addEventListener(DESKTOP_COMPANION_CANONICAL_POLICY_EVENT, listener);
  return () => window.removeEventListener(DESKTOP_COMPANION_CANONICAL_POLICY_EVENT, listener);
}

const noop = () => {};

async function listenNative(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  if (!isDesktopShell() || !inShell()) return noop;
  return listen<unknown>(event, (message) => handler(message?.payload));
}

export function listenDesktopCompanionVisibility(handler: (visibility: DesktopCompanionVisibility) => void): Promise<() => void> {
  return listenNative('desktop-companion://visibility-changed', (payload) => {
    const parsed = parseDesktopCompanionVisibility(payload);
    if (parsed) handler(parsed);
  });
}

export function listenDesktopCompanionOpenPresence(handler: () => void): Promise<() => void> {
  return listenNative('desktop-companion://open-presence', () => handler());
}

export function listenDesktopCompanionModeRequested(handler: (mode: DesktopCompanionMode) => void): Promise<() => void> {
  return listenNative('desktop-companion://mode-requested', (payload) => handler(isObject(payload) ? normalizeDesktopCompanionMode(payload.mode) : 'off'));
}
