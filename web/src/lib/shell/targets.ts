// Openable items and settings places that areas, the palette and the dialogs hand to the shell.

/** An openable item: its kind, the area that opens it and the kind's string fields. */
export interface CommandTarget {
  kind: string;
  view: string;
  [field: string]: string;
}

export type ModelsTab = 'connections' | 'roles';
export type SettingsFocus = 'key' | 'connection' | 'role' | 'local';

/** A place on the settings page; "models" may name a tab, a connection, a role and a focus. */
export interface SettingsTarget {
  section: string;
  modelsTab?: ModelsTab;
  connectionId?: string | null;
  role?: string | null;
  focus?: SettingsFocus | null;
}

const IDENTIFIER = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const PROVIDER_KEYS = new Set(['section', 'modelsTab', 'connectionId', 'role', 'focus']);

function optionalIdentifier(value: unknown): value is string | null | undefined {
  return value === undefined || value === null || (typeof value === 'string' && IDENTIFIER.test(value));
}

/** The model-settings place that the companion window and the provider notices ask for; null when malformed. */
export function parseProviderSettingsTarget(value: unknown): SettingsTarget | null {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !PROVIDER_KEYS.has(key))) return null;
  if (record.section !== 'models') return null;
  if (record.modelsTab !== 'connections' && record.modelsTab !== 'roles') return null;
  if (!optionalIdentifier(record.connectionId) || !optionalIdentifier(record.role)) return null;
  const focus = record.focus;
  if (focus !== undefined && focus !== null && focus !== 'key' && focus !== 'role' && focus !== 'local' && focus !== 'connection') return null;
  return {
    section: 'models',
    modelsTab: record.modelsTab,
    connectionId: (record.connectionId as string | null | undefined) ?? null,
    role: (record.role as string | null | undefined) ?? null,
    focus: (focus as SettingsFocus | null | undefined) ?? null,
  };
}

/** Window events the front-end parts use to talk to each other. */
export const SHELL_EVENTS = {
  providerSettings: 'qel:provider-settings',
  inboxChanged: 'qel:companion-inbox-changed',
  taskOpen: 'qel:task-open',
  notesSearch: 'qel:fenwrix-search',
  automationOpen: 'automation-notification-open',
} as const;

/** Asks the shell to open the model settings dialog at a place. */
export function requestProviderSettings(target: SettingsTarget): void {
  window.dispatchEvent(new CustomEvent(SHELL_EVENTS.providerSettings, { detail: target }));
}

/** A message of a chat session that another area opens the chat at. */
export interface ChatSource {
  sessionId: string;
  messageId?: number;
}
