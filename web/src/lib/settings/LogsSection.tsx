// The raw system log: the newest system and schedule entries of every session.
import { useQuery } from '@tanstack/react-query';
import { RefreshCw } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { errorMessage } from '../errors/errorCodes';
import { timeText } from '../i18n/timeText';
import { apiGet } from '../service';
import { useShellContext } from '../shell/context';
import { SettingsPanel } from './SettingsPanel';

interface LogMessage {
  id?: string | number;
  timestamp?: string;
  content?: string;
  context_tag?: string;
}

async function fetchLogs(): Promise<LogMessage[]> {
  const [system, schedule] = await Promise.all([
    apiGet<{ messages?: LogMessage[] }>('/api/history', { limit: 80, tag: 'SYSTEM', all_sessions: true }),
    apiGet<{ messages?: LogMessage[] }>('/api/history', { limit: 20, tag: 'SCHEDULE', all_sessions: true }),
  ]);
  const all = [...(system.messages ?? []), ...(schedule.messages ?? [])];
  return all.sort((a, b) => String(b.timestamp ?? '').localeCompare(String(a.timestamp ?? '')));
}

export function LogsSection() {
  const { t } = useTranslation();
  const { language } = useShellContext();
  const logs = useQuery({ queryKey: ['settings', 'logs'], queryFn: fetchLogs });
  return (
    <SettingsPanel title={t('settings.system.logs.title')}>
      <div>
        <button
          type="button"
          className="inline-flex items-center gap-2 rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm"
          onClick={() => void logs.refetch()}
        >
          <RefreshCw className="h-4 w-4" aria-hidden />
          {t('settings.system.logs.refresh')}
        </button>
      </div>
      {logs.isError ? (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {errorMessage(logs.error, t('errors.generic'))}
        </p>
      ) : (
        <ol className="max-h-80 overflow-y-auto rounded-md bg-[hsl(var(--muted))] p-2 font-mono text-xs" aria-label={t('settings.system.logs.title')}>
          {(logs.data ?? []).map((line, index) => (
            <li key={`${line.id ?? index}-${line.timestamp ?? ''}`}>
              {line.timestamp ? (
                <time className="text-[hsl(var(--muted-foreground))]" dateTime={line.timestamp}>
                  {timeText(line.timestamp, language, { seconds: true })}
                </time>
              ) : null}{' '}
              {line.content}
            </li>
          ))}
          {logs.data && logs.data.length === 0 ? <li>{t('settings.system.logs.empty')}</li> : null}
        </ol>
      )}
    </SettingsPanel>
  );
}
