// What the settings page and the screens it hosts read of the service.
import { queryOptions, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback } from 'react';
import { apiGet } from '../service';

export interface ModelEntry {
  id: string;
  name: string;
}

export interface ModelCatalogue {
  verified: ModelEntry[];
  all: ModelEntry[];
}

export interface AutomationJob {
  name: string;
  enabled?: boolean;
  [key: string]: unknown;
}

export interface ProviderConnectionEntry {
  id: string;
  driver?: string;
  enabled?: boolean;
  dispatchable?: boolean;
  status?: string;
  [key: string]: unknown;
}

export function providerConnections(): Promise<{ connections: ProviderConnectionEntry[] }> {
  return apiGet('/settings/providers');
}

export function providerModels(id: string): Promise<ModelCatalogue> {
  return apiGet(`/settings/providers/${encodeURIComponent(id)}/models`);
}

const entries = (value: unknown): ModelEntry[] =>
  Array.isArray(value)
    ? value.filter((e): e is ModelEntry => !!e && typeof e.id === 'string').map((e) => ({ id: e.id, name: typeof e.name === 'string' ? e.name : e.id }))
    : [];

/** The settings record. */
export const settingsQuery = queryOptions({
  queryKey: ['settings'],
  queryFn: () => apiGet<Record<string, unknown>>('/settings'),
});

/** The provider connections, read once per screen that needs them. */
export const providerConnectionsQuery = queryOptions({
  queryKey: ['provider-connections'],
  queryFn: providerConnections,
  retry: false,
  refetchOnWindowFocus: false,
});

/** One provider's model catalogue; kept for the session once read, asked for again only after a failure. */
export const providerModelsQuery = (provider: string) =>
  queryOptions({
    queryKey: ['provider-models', provider],
    queryFn: async (): Promise<ModelCatalogue> => {
      const answer = await providerModels(provider);
      return { verified: entries(answer?.verified), all: entries(answer?.all) };
    },
    staleTime: Infinity,
    retry: false,
    refetchOnWindowFocus: false,
  });

/** The settings record, the model catalogue and the older automation job list, with one refresh. */
export function useSettingsData() {
  const client = useQueryClient();
  const settings = useQuery(settingsQuery);
  const catalogue = useQuery({
    queryKey: ['settings', 'models'],
    queryFn: async (): Promise<ModelCatalogue> => {
      const answer = await apiGet<{ verified?: unknown; all?: unknown }>('/settings/models');
      return { verified: entries(answer?.verified), all: entries(answer?.all) };
    },
  });
  const automations = useQuery({
    queryKey: ['automations', 'status'],
    queryFn: () => apiGet<{ jobs?: AutomationJob[]; running?: boolean }>('/automations/status'),
  });
  const refresh = useCallback(
    () =>
      Promise.all([client.invalidateQueries({ queryKey: ['settings'] }), client.invalidateQueries({ queryKey: ['automations', 'status'] })]).then(
        () => undefined,
      ),
    [client],
  );
  return {
    settings: settings.data ?? null,
    models: catalogue.data ?? { verified: [], all: [] },
    jobs: automations.data?.jobs ?? [],
    running: automations.data?.running === true,
    loading: settings.isPending || catalogue.isPending || automations.isPending,
    refresh,
  };
}
