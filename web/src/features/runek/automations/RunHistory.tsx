// The runs of the built-in definitions, with one run's detail and its cancellation.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../../lib/ui/button';
import { automationsV3, type AutomationDefinition, type AutomationRun, type RunDetail } from '../api/automations';
import { statusText } from '../shared/display';
import { SECTION, V3 } from './common';

export function RunHistory({
  runs,
  definitions,
  reload,
}: {
  runs: { items: AutomationRun[]; history_complete?: boolean } | null;
  definitions: AutomationDefinition[];
  reload: () => void;
}) {
  const { t } = useTranslation();
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [cancelError, setCancelError] = useState(false);

  const load = async (runId: string) => {
    setSelected(runId);
    setLoading(true);
    setError(false);
    try {
      setDetail(await automationsV3.run(runId));
    } catch {
      setDetail(null);
      setError(true);
    } finally {
      setLoading(false);
    }
  };
  const titleOf = (definitionId?: string) => {
    const definition = definitions.find((d) => d.definition_id === definitionId);
    const key = definition?.title_key;
    const text = key ? t(key, { defaultValue: '' }) : '';
    return text && text !== key ? text : t(`${V3}.definition.unknownTitle`);
  };
  const items = runs?.items ?? [];

  return (
    <section className={SECTION} data-testid="run-history">
      <h3 className="mb-2 font-semibold">{t(`${V3}.runHistory.title`)}</h3>
      {runs?.history_complete === false ? <p className="text-sm text-amber-700">{t(`${V3}.runHistory.incomplete`)}</p> : null}
      {items.length === 0 ? <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${V3}.runHistory.empty`)}</p> : null}
      <ul className="divide-y divide-[hsl(var(--border))]">
        {items.map((run) => (
          <li key={run.run_id} className="py-1 text-sm" data-run={run.run_id}>
            <div className="flex items-center gap-2">
              <span className="flex-1">{titleOf(run.definition_id)}</span>
              <span data-testid="run-status">{statusText(t, run.status)}</span>
              <button type="button" className="text-xs text-[hsl(var(--primary))] underline" onClick={() => void load(run.run_id)}>
                {t(`${V3}.definition.details`)}
              </button>
            </div>
            {selected === run.run_id ? (
              <div className="mt-1 text-xs" data-testid="run-detail">
                {loading ? <p>{t(`${V3}.runHistory.loading`)}</p> : null}
                {error ? (
                  <p role="alert" className="text-red-600">
                    {t(`${V3}.runHistory.detailError`)}{' '}
                    <button type="button" className="underline" onClick={() => void load(run.run_id)}>
                      {t(`${V3}.retry`)}
                    </button>
                  </p>
                ) : null}
                {detail && !loading ? (
                  <>
                    <p>{t(`${V3}.runDetail.status`, { status: statusText(t, detail.run.status) })}</p>
                    <p>{t(`${V3}.runDetail.counts`, { attempts: detail.attempts?.length ?? 0, events: detail.events?.length ?? 0 })}</p>
                    <p>
                      {t(`${V3}.runDetail.delivery`, {
                        status: detail.delivery?.delivery_status ? statusText(t, detail.delivery.delivery_status) : t(`${V3}.none`),
                      })}
                    </p>
                    <p>
                      {t(`${V3}.runDetail.reason`, {
                        reason: detail.run.terminal_reason_code ? statusText(t, detail.run.terminal_reason_code) : t(`${V3}.none`),
                      })}
                    </p>
                    {detail.cancellation_allowed ? (
                      <Button
                        size="sm"
                        variant="outline"
                        disabled={cancelling}
                        onClick={async () => {
                          setCancelling(true);
                          setCancelError(false);
                          try {
                            await automationsV3.cancelRun(run.run_id);
                            reload();
                            await load(run.run_id);
                          } catch {
                            setCancelError(true);
                          } finally {
                            setCancelling(false);
                          }
                        }}
                      >
                        {t(cancelling ? `${V3}.runDetail.cancelling` : `${V3}.runDetail.cancel`)}
                      </Button>
                    ) : null}
                    {cancelError ? (
                      <p role="alert" className="text-red-600">
                        {t(`${V3}.runDetail.cancelError`)}
                      </p>
                    ) : null}
                  </>
                ) : null}
              </div>
            ) : null}
          </li>
        ))}
      </ul>
    </section>
  );
}
