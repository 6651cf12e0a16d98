// The metrics of finished voice sessions, kept in the browser by the voice mode: the newest one and
// its export as a JSON file.

/** Where the voice mode keeps its newest session metrics. */
export const METRICS_KEY = 'presence_voice_dogfood_metrics_v1';

export interface VoiceMetricsRecord {
  schemaVersion: 1;
  voiceSessionId: string;
  endedAt: string;
  [key: string]: unknown;
}

function isRecord(value: unknown): value is VoiceMetricsRecord {
  if (!value || typeof value !== 'object') return false;
  const r = value as Record<string, unknown>;
  return r.schemaVersion === 1 && typeof r.voiceSessionId === 'string' && typeof r.endedAt === 'string';
}

export function latestVoiceMetrics(
  storage: Pick<Storage, 'getItem'> | null = typeof localStorage === 'undefined' ? null : localStorage,
): VoiceMetricsRecord | null {
  try {
    const list = JSON.parse(storage?.getItem(METRICS_KEY) ?? '[]') as unknown;
    return Array.isArray(list) ? (list.find(isRecord) ?? null) : null;
  } catch {
    return null;
  }
}

export function exportVoiceMetrics(record: VoiceMetricsRecord | null = latestVoiceMetrics()): boolean {
  if (!record || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') return false;
  const url = URL.createObjectURL(new Blob([JSON.stringify(record, null, 2)], { type: 'application/json' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = `presence-voice-dogfood-${record.endedAt.slice(0, 10)}.json`;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
  return true;
}
