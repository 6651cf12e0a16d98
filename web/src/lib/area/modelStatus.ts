// Which model roles are ready and where the assistant runs in a limited mode; one load at a time,
// shared by every screen of the page.
import { useEffect, useState } from 'react';
import { apiGet } from '../service';

export interface FeatureStatus {
  state: string;
}

export interface AreaStatus {
  state: string;
  reason?: string;
  features: Record<string, FeatureStatus>;
}

export interface ProviderModelStatus {
  status: Record<string, string>;
  roleProvider: Record<string, string>;
  apple: Record<string, unknown> | null;
  areaStatus: Record<string, AreaStatus>;
  localContext: Record<string, unknown>;
}

export const EMPTY_MODEL_STATUS: ProviderModelStatus = { status: {}, roleProvider: {}, apple: null, areaStatus: {}, localContext: {} };

export const LIMITED_NOTICE_KEY = 'qel.presence.limited-notice-collapsed';

const isRecord = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);

function stringMap(value: unknown): Record<string, string> {
  if (!isRecord(value)) return {};
  return Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

export function readModelStatus(answer: unknown): ProviderModelStatus {
  if (!isRecord(answer)) return EMPTY_MODEL_STATUS;
  const areaStatus: Record<string, AreaStatus> = {};
  const areas = answer.area_status ?? answer.areaStatus;
  if (isRecord(areas)) {
    for (const [name, entry] of Object.entries(areas)) {
      if (!isRecord(entry) || typeof entry.state !== 'string') continue;
      const features: Record<string, FeatureStatus> = {};
      if (isRecord(entry.features)) {
        for (const [key, feature] of Object.entries(entry.features)) {
          if (isRecord(feature) && typeof feature.state === 'string') features[key] = { state: feature.state };
        }
      }
      areaStatus[name] = { state: entry.state, ...(typeof entry.reason === 'string' ? { reason: entry.reason } : {}), features };
    }
  }
  const apple = answer.apple;
  const localContext = answer.local_context ?? answer.localContext;
  return {
    status: stringMap(answer.status),
    roleProvider: stringMap(answer.role_provider ?? answer.roleProvider),
    apple: isRecord(apple) ? apple : null,
    areaStatus,
    localContext: isRecord(localContext) ? localContext : {},
  };
}

let current: ProviderModelStatus = EMPTY_MODEL_STATUS;
let loading = false;
let inFlight: Promise<void> | null = null;
const subscribers = new Set<() => void>();

function publish(): void {
  for (const subscriber of [...subscribers]) subscriber();
}

export function refreshModelStatus(): Promise<void> {
  if (inFlight) return inFlight;
  loading = true;
  publish();
  inFlight = apiGet('/api/providers/presets')
    .then((answer) => {
      current = readModelStatus(answer);
    })
    .catch(() => {
      current = EMPTY_MODEL_STATUS;
    })
    .finally(() => {
      loading = false;
      inFlight = null;
      if (current.areaStatus.chat?.state !== 'limited') {
        try {
          window.localStorage.removeItem(LIMITED_NOTICE_KEY);
        } catch {
          // Nothing kept.
        }
      }
      publish();
    });
  return inFlight;
}

export interface ModelStatusValue extends ProviderModelStatus {
  loading: boolean;
  isReady: (role: string) => boolean;
  area: (name: string) => AreaStatus | undefined;
  feature: (key: string) => FeatureStatus | undefined;
  refresh: () => Promise<void>;
}

export function modelStatusValue(status: ProviderModelStatus, isLoading: boolean): ModelStatusValue {
  return {
    ...status,
    loading: isLoading,
    isReady: (role) => status.status[role] === 'ready',
    area: (name) => status.areaStatus[name],
    feature: (key) => {
      const area = key.split('.')[0];
      return status.areaStatus[area]?.features[key];
    },
    refresh: refreshModelStatus,
  };
}

export function useModelStatus(): ModelStatusValue {
  const [, setTick] = useState(0);
  useEffect(() => {
    const subscriber = () => setTick((n) => n + 1);
    const first = subscribers.size === 0;
    subscribers.add(subscriber);
    if (first && !inFlight) void refreshModelStatus();
    return () => {
      subscribers.delete(subscriber);
    };
  }, []);
  return modelStatusValue(current, loading);
}

/** For tests: forget the loaded status. */
export function resetModelStatus(): void {
  current = EMPTY_MODEL_STATUS;
  loading = false;
  inFlight = null;
}
