// The research area: its frame and its runs from the service. While a run is still going, leaving the
// area asks first.
import { useQuery } from '@tanstack/react-query';
import { Telescope } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { useConfirm } from '../../lib/confirm/useConfirm';
import { apiGet } from '../../lib/service';
import type { NavigationGuard } from '../../lib/shell/navigation';
import type { CommandTarget, SettingsTarget } from '../../lib/shell/targets';

export type SeskarViewProps = {
  initialQuery: string | null;
  onInitialQueryConsumed: () => void;
  onOpenModelSettings: () => void;
  onNavigationGuardChange: (guard: NavigationGuard | null) => void;
  onOpenSettings?: (target: SettingsTarget) => void;
  target: CommandTarget | null;
  onTargetConsumed: (found: boolean) => void;
};

const RUNNING = new Set(['running', 'planning', 'searching', 'writing']);

export function SeskarView(props: SeskarViewProps) {
  const { t } = useTranslation();
  const { confirm, confirmDialog } = useConfirm();
  const runs = useQuery({ queryKey: ['area-list', 'seskar', '/api/seskar/runs', null], queryFn: () => apiGet<{ runs?: { status?: unknown }[] }>('/api/seskar/runs') });
  const running = (runs.data?.runs ?? []).some((run) => typeof run.status === 'string' && RUNNING.has(run.status));
  const confirmRef = useRef(confirm);
  confirmRef.current = confirm;
  const { onNavigationGuardChange, initialQuery, onInitialQueryConsumed } = props;

  useEffect(() => {
    if (!running) {
      onNavigationGuardChange(null);
      return;
    }
    onNavigationGuardChange(() => confirmRef.current(t('shell.seskar.leaveWhileRunning'), { destructive: false, confirmLabel: t('shell.seskar.leave') }));
    return () => onNavigationGuardChange(null);
  }, [running, onNavigationGuardChange, t]);

  // A question handed over from the chat is taken once.
  useEffect(() => {
    if (initialQuery !== null) onInitialQueryConsumed();
  }, [initialQuery, onInitialQueryConsumed]);

  const targetId = props.target?.view === 'seskar' ? (props.target.runId ?? null) : null;
  return (
    <>
      <AreaListView
        area="seskar"
        Icon={Telescope}
        title={t('shell.areas.seskar')}
        path="/api/seskar/runs"
        listKey="runs"
        idOf={(item) => itemText(item.id)}
        titleOf={(item) => itemText(item.title)}
        detailOf={(item) => itemText(item.status)}
        targetId={targetId}
        onTargetConsumed={props.target ? props.onTargetConsumed : undefined}
        onOpenSettings={props.onOpenSettings ? () => props.onOpenSettings?.({ section: 'models', modelsTab: 'roles' }) : undefined}
      />
      {confirmDialog}
    </>
  );
}
