// The inbox area: the proposals list from the service and the routines tab.
import { Inbox } from 'lucide-react';
import { Suspense, lazy, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { AreaListView, itemText } from '../../lib/area/AreaListView';
import { cn } from '../../lib/ui/cn';

const RoutinesTab = lazy(() => import('../runek/routines/RoutinesTab').then((m) => ({ default: m.RoutinesTab })));

export type InboxViewProps = {
  onOpenSource: (source: { sessionId: string; messageId?: number }) => void;
  onNavigate: (id: string) => Promise<boolean>;
};

type Tab = 'proposals' | 'routines';

export function InboxView({ onNavigate }: InboxViewProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<Tab>('proposals');
  const [reload, setReload] = useState(0);
  const [loading, setLoading] = useState(false);
  const tabs = (
    <div role="tablist" className="flex gap-1">
      {(['proposals', 'routines'] as const).map((id) => (
        <button
          key={id}
          type="button"
          role="tab"
          aria-selected={tab === id}
          onClick={() => setTab(id)}
          className={cn('rounded-md px-3 py-1 text-sm', tab === id ? 'bg-[hsl(var(--accent))] font-medium' : 'text-[hsl(var(--muted-foreground))]')}
        >
          {t(`shell.inbox.tabs.${id}`)}
        </button>
      ))}
    </div>
  );
  if (tab === 'proposals') {
    return (
      <AreaListView
        area="inbox"
        Icon={Inbox}
        title={t('shell.areas.inbox')}
        path="/api/runek/inbox"
        query={{ bucket: 'incoming', limit: '50' }}
        listKey="items"
        idOf={(item) => itemText(item.id)}
        titleOf={(item) => itemText(item.proposal_type)}
        detailOf={(item) => itemText(item.status)}
        actions={tabs}
      />
    );
  }
  return (
    <section className="flex min-h-0 flex-1 flex-col" data-testid="area-inbox" aria-label={t('shell.areas.inbox')}>
      <AreaHeader Icon={Inbox} title={t('shell.areas.inbox')} onReload={() => setReload((r) => r + 1)} loading={loading} actions={tabs} />
      <div className="min-h-0 flex-1 overflow-y-auto">
        <Suspense fallback={null}>
          <RoutinesTab reloadSignal={reload} onNavigate={onNavigate} onLoadingChange={setLoading} focusOnOpen />
        </Suspense>
      </div>
    </section>
  );
}
