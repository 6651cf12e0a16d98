// The administration area's frame: header, five tabs mounted on first use, the decision badge and the
// openings between tabs and into other areas.
import { Bug, Shield } from 'lucide-react';
import { Suspense, lazy, useCallback, useEffect, useRef, useState, type ComponentType } from 'react';
import { useTranslation } from 'react-i18next';
import { AreaErrorBoundary } from '../../lib/area/AreaErrorBoundary';
import { AreaHeader } from '../../lib/area/AreaHeader';
import { apiGet } from '../../lib/service';
import { useShellContext } from '../../lib/shell/context';
import type { CommandTarget } from '../../lib/shell/targets';
import { cn } from '../../lib/ui/cn';
import { RUNEK_SECTION_EVENT, RUNEK_STORAGE, RUNEK_TABS, readActiveTab, readStored, writeStored, type RunekTab } from './shared/storage';
import type { RunekTabProps } from './tabs/types';

export interface RunekAreaProps {
  onNavigate: (area: string) => unknown;
  onOpenTarget: (target: CommandTarget) => void;
  onOpenSettings?: () => void;
  /** The memory import dialog, which the app brings; it may load on first use. */
  MemoryImportDialog: ComponentType<MemoryImportSlotProps>;
}

export interface MemoryImportSlotProps {
  onClose: () => void;
  onOpenApprovals: (candidateIds: string[]) => void;
}

// Each tab's component, loaded when the tab is first selected. Tabs still to come point at the
// placeholder; filling one means changing its loader here.
export const TAB_VIEWS: Record<RunekTab, ComponentType<RunekTabProps>> = {
  jetzt: lazy(() => import('./tabs/OverviewTab').then((m) => ({ default: m.OverviewTab }))),
  gedaechtnis: lazy(() => import('./tabs/MemoryTab').then((m) => ({ default: m.MemoryTab }))),
  wiki: lazy(() => import('./tabs/KnowledgeTab').then((m) => ({ default: m.KnowledgeTab }))),
  freigaben: lazy(() => import('./tabs/ApprovalsTab').then((m) => ({ default: m.ApprovalsTab }))),
  betrieb: lazy(() => import('./tabs/OperationsTab').then((m) => ({ default: m.OperationsTab }))),
};

const TAB_LABELS: Record<RunekTab, string> = { jetzt: 'now', gedaechtnis: 'memory', wiki: 'wiki', freigaben: 'approvals', betrieb: 'operations' };
const FILLS_HEIGHT: ReadonlySet<RunekTab> = new Set(['gedaechtnis', 'wiki']);

interface NowAnswer {
  approvals?: { total?: number };
}

export function RunekArea({ onNavigate, onOpenTarget, onOpenSettings, MemoryImportDialog }: RunekAreaProps) {
  const { t } = useTranslation();
  const { personaName, language } = useShellContext();
  const [active, setActive] = useState<RunekTab>(readActiveTab);
  const [mounted, setMounted] = useState<ReadonlySet<RunekTab>>(() => new Set([readActiveTab()]));
  const [techDetails, setTechDetails] = useState(() => readStored(RUNEK_STORAGE.techDetails) === '1');
  const [reloads, setReloads] = useState<Record<RunekTab, number>>({ jetzt: 0, gedaechtnis: 0, wiki: 0, freigaben: 0, betrieb: 0 });
  const [badge, setBadge] = useState<number | null>(null);
  const [focus, setFocus] = useState<RunekTabProps['focus']>({
    knowledgeId: null,
    knowledgeSignal: 0,
    memoryId: null,
    memorySignal: 0,
    approvalIds: null,
    approvalsSignal: 0,
  });
  const badgeRequest = useRef(0);

  const selectTab = useCallback((tab: RunekTab) => {
    setActive(tab);
    setMounted((current) => (current.has(tab) ? current : new Set([...current, tab])));
    writeStored(RUNEK_STORAGE.activeTab, tab);
  }, []);

  const refreshBadge = useCallback(() => {
    const request = ++badgeRequest.current;
    apiGet<NowAnswer>('/api/runek/now')
      .then((now) => {
        if (request === badgeRequest.current && typeof now?.approvals?.total === 'number') setBadge(now.approvals.total);
      })
      .catch(() => {
        // The badge simply stays as it is.
      });
  }, []);

  const reportApprovals = useCallback((total: number) => {
    badgeRequest.current += 1;
    setBadge(total);
  }, []);

  // Another tab than the overview opens first: fetch the number of decisions once.
  useEffect(() => {
    if (active !== 'jetzt' && badge === null) refreshBadge();
  }, [active, badge, refreshBadge]);

  useEffect(() => {
    const onSection = () => selectTab('freigaben');
    window.addEventListener(RUNEK_SECTION_EVENT, onSection);
    return () => window.removeEventListener(RUNEK_SECTION_EVENT, onSection);
  }, [selectTab]);

  const [importing, setImporting] = useState(false);

  const reload = () => {
    setReloads((current) => ({ ...current, [active]: current[active] + 1 }));
    if (active === 'freigaben') refreshBadge();
  };

  const toggleTech = () => {
    setTechDetails((current) => {
      writeStored(RUNEK_STORAGE.techDetails, current ? '0' : '1');
      return !current;
    });
  };

  const openKnowledge = useCallback(
    (entryId?: string) => {
      setFocus((current) => ({ ...current, knowledgeId: entryId ?? null, knowledgeSignal: current.knowledgeSignal + 1 }));
      selectTab('wiki');
    },
    [selectTab],
  );

  const openMemory = useCallback(
    (entryId?: string) => {
      setFocus((current) => ({ ...current, memoryId: entryId ?? null, memorySignal: current.memorySignal + 1 }));
      selectTab('gedaechtnis');
    },
    [selectTab],
  );

  const openApprovals = useCallback(
    (candidateIds?: string[]) => {
      setFocus((current) => ({ ...current, approvalIds: candidateIds ?? null, approvalsSignal: current.approvalsSignal + 1 }));
      selectTab('freigaben');
      setReloads((current) => ({ ...current, freigaben: current.freigaben + 1 }));
      refreshBadge();
      requestAnimationFrame(() => document.getElementById('runek-panel-freigaben')?.focus());
    },
    [selectTab, refreshBadge],
  );

  const navigate = useCallback(
    (area: string, target?: CommandTarget) => {
      if (target && onOpenTarget) onOpenTarget(target);
      else void onNavigate(area);
    },
    [onNavigate, onOpenTarget],
  );

  const shared = {
    techDetails,
    language,
    personaName,
    selectTab,
    openKnowledge,
    openMemory,
    openApprovals,
    reportApprovals,
    refreshBadge,
    navigate,
    onOpenSettings,
    focus,
  };

  return (
    <div className="flex h-full min-h-0 flex-col" data-testid="area-runek" data-tab={active}>
      <AreaHeader
        Icon={Shield}
        title={t('shell.runek.title')}
        subtitle={t('shell.runek.subtitle', { personaName })}
        onReload={reload}
        actions={
          <>
            <button type="button" className="mb-0 rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm" onClick={() => setImporting(true)}>
              {t('memoryImport.title')}
            </button>
            <button
              type="button"
              aria-pressed={techDetails}
              title={t(techDetails ? 'shell.runek.tech.hide' : 'shell.runek.tech.show')}
              aria-label={t(techDetails ? 'shell.runek.tech.hide' : 'shell.runek.tech.show')}
              onClick={toggleTech}
              className={cn(
                'inline-flex h-9 w-9 items-center justify-center rounded-md hover:bg-[hsl(var(--accent))]',
                techDetails ? 'text-[hsl(var(--primary))]' : 'text-[hsl(var(--muted-foreground))]',
              )}
            >
              <Bug className="h-4 w-4" aria-hidden />
            </button>
          </>
        }
      />
      {importing ? (
        <Suspense fallback={null}>
          <MemoryImportDialog
            onClose={() => setImporting(false)}
            onOpenApprovals={(candidateIds) => {
              setImporting(false);
              openApprovals(candidateIds);
            }}
          />
        </Suspense>
      ) : null}
      <div role="tablist" aria-label={t('shell.runek.title')} className="flex gap-1 overflow-x-auto border-b border-[hsl(var(--border))] px-4">
        {RUNEK_TABS.map((tab) => (
          <button
            key={tab}
            type="button"
            role="tab"
            id={`runek-tab-${tab}`}
            aria-selected={active === tab}
            aria-controls={`runek-panel-${tab}`}
            onClick={() => selectTab(tab)}
            className={cn(
              '-mb-px inline-flex items-center gap-2 border-b-2 px-3 py-2 text-sm',
              active === tab
                ? 'border-[hsl(var(--primary))] font-medium text-[hsl(var(--foreground))]'
                : 'border-transparent text-[hsl(var(--muted-foreground))]',
            )}
          >
            {t(`shell.runek.tabs.${TAB_LABELS[tab]}`)}
            {tab === 'freigaben' && badge !== null && badge > 0 ? (
              <span className="rounded-full bg-[hsl(var(--primary))] px-1.5 text-xs text-[hsl(var(--primary-foreground))]" data-testid="runek-approvals-badge">
                {badge}
              </span>
            ) : null}
          </button>
        ))}
      </div>
      <div className="relative min-h-0 flex-1">
        {RUNEK_TABS.filter((tab) => mounted.has(tab)).map((tab) => {
          const View = TAB_VIEWS[tab];
          return (
            <div
              key={tab}
              id={`runek-panel-${tab}`}
              role="tabpanel"
              tabIndex={-1}
              aria-labelledby={`runek-tab-${tab}`}
              hidden={active !== tab}
              className={cn('absolute inset-0', FILLS_HEIGHT.has(tab) ? 'flex flex-col' : 'overflow-y-auto')}
            >
              {/* One tab's fault leaves the other tabs usable. */}
              <AreaErrorBoundary label={t(`shell.runek.tabs.${TAB_LABELS[tab]}`)} scope={`runek ${tab}`} compact>
                <Suspense
                  fallback={
                    <p className="p-6 text-sm text-[hsl(var(--muted-foreground))]" role="status">
                      {t('shell.runek.loading')}
                    </p>
                  }
                >
                  <View {...shared} active={active === tab} reloadSignal={reloads[tab]} />
                </Suspense>
              </AreaErrorBoundary>
            </div>
          );
        })}
      </div>
    </div>
  );
}
