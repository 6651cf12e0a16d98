// Provider connections and model roles; the provider notices open this section at a connection or role.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorMessage } from '../../../lib/errors/errorCodes';
import { useModelStatus } from '../../../lib/area/modelStatus';
import type { ModelsTab } from '../../../lib/shell/targets';
import { cn } from '../../../lib/ui/cn';
import { fetchProviderConnections } from '../settingsApi';
import { SettingsPanel } from '../../../lib/settings/SettingsPanel';
import type { SettingsSectionProps } from '../../../lib/settings/sections';

export function ModelsSection({ target }: SettingsSectionProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<ModelsTab>(target?.section === 'models' && target.modelsTab ? target.modelsTab : 'connections');
  useEffect(() => {
    if (target?.section === 'models' && target.modelsTab) setTab(target.modelsTab);
  }, [target]);
  const connections = useQuery({ queryKey: ['settings', 'providers'], queryFn: fetchProviderConnections });
  const models = useModelStatus();
  const focused = useRef<HTMLLIElement | null>(null);
  const focusId = tab === 'connections' ? target?.connectionId : target?.role;
  useEffect(() => {
    focused.current?.focus();
  }, [focusId, connections.data, models.status]);
  return (
    <SettingsPanel title={t('settings.sections.models')}>
      <div role="tablist" className="flex gap-2">
        {(['connections', 'roles'] as const).map((id) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={cn('rounded-md px-3 py-1 text-sm', tab === id ? 'bg-[hsl(var(--accent))] font-medium' : 'text-[hsl(var(--muted-foreground))]')}
            onClick={() => setTab(id)}
          >
            {t(`settings.models.tabs.${id}`)}
          </button>
        ))}
      </div>
      {tab === 'connections' ? (
        connections.isError ? (
          <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
            {errorMessage(connections.error, t('errors.generic'))}
          </p>
        ) : (
          <ul className="flex flex-col gap-2" aria-label={t('settings.models.tabs.connections')}>
            {(connections.data?.connections ?? []).map((connection) => (
              <li
                key={connection.id}
                ref={connection.id === focusId ? focused : undefined}
                tabIndex={connection.id === focusId ? -1 : undefined}
                aria-current={connection.id === focusId || undefined}
                data-focus={connection.id === focusId ? (target?.focus ?? undefined) : undefined}
                className={cn('rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-sm', connection.id === focusId && 'ring-2 ring-[hsl(var(--ring))]')}
              >
                <span className="font-medium">{connection.label ?? connection.id}</span>
                <span className="ml-2 text-[hsl(var(--muted-foreground))]">{connection.driver}</span>
                {connection.status === 'env' ? <span className="ml-2 text-xs">{t('settings.models.fromEnvironment')}</span> : null}
              </li>
            ))}
          </ul>
        )
      ) : (
        <ul className="flex flex-col gap-2" aria-label={t('settings.models.tabs.roles')}>
          {Object.entries(models.status).map(([role, state]) => (
            <li
              key={role}
              ref={role === focusId ? focused : undefined}
              tabIndex={role === focusId ? -1 : undefined}
              aria-current={role === focusId || undefined}
              className={cn(
                'flex justify-between rounded-lg border border-[hsl(var(--border))] px-3 py-2 text-sm',
                role === focusId && 'ring-2 ring-[hsl(var(--ring))]',
              )}
            >
              <span className="font-medium">{role}</span>
              <span className="text-[hsl(var(--muted-foreground))]">
                {models.roleProvider[role] ?? ''} · {state}
              </span>
            </li>
          ))}
        </ul>
      )}
    </SettingsPanel>
  );
}
