// The settings record and the calls the settings page makes.
import { apiGet, apiPatch } from '../../lib/service';

export type SettingsRecord = Record<string, unknown>;

export function patchSettings(changes: SettingsRecord): Promise<SettingsRecord> {
  return apiPatch<SettingsRecord>('/settings', changes);
}

export interface ProviderConnection {
  id: string;
  driver?: string;
  enabled?: boolean;
  dispatchable?: boolean;
  status?: string;
  label?: string;
}

export function fetchProviderConnections(): Promise<{ connections: ProviderConnection[] }> {
  return apiGet<{ connections: ProviderConnection[] }>('/settings/providers');
}
