// When and how the companion may reach out on its own, its background models and health alerts.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../../lib/ui/button';
import { cn } from '../../../lib/ui/cn';
import { automationsV3, type DeliveryMode, type DeliveryModeWrite } from '../api/automations';
import { browserTimeZone } from '../api/userFile';
import { statusText } from '../shared/display';
import { INPUT, SECTION, V3 } from './common';

const MODES = ['normal', 'quiet', 'away', 'delivery_paused'] as const;
const MUTED_REASONS = new Set(['proactive_disabled', 'quiet_hours', 'away', 'delivery_paused']);

interface ModeForm {
  mode: string;
  awayUntil: string;
  quiet: boolean;
  timezone: string;
  start: string;
  end: string;
}

const pad = (n: number) => String(n).padStart(2, '0');
function localDateTime(iso: string | null | undefined): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

function formOf(delivery: DeliveryMode | null): ModeForm {
  const stored = delivery?.stored;
  const quiet = stored?.quiet_hours;
  return {
    mode: stored?.mode ?? 'delivery_paused',
    awayUntil: localDateTime(stored?.away_until),
    quiet: !!quiet,
    timezone: quiet?.timezone ?? browserTimeZone(),
    start: quiet?.start ?? '22:00',
    end: quiet?.end ?? '07:00',
  };
}

/** Whether the mode form may be saved. */
export function modeSavable(form: ModeForm, loaded: boolean, saving: boolean): boolean {
  if (!loaded || saving) return false;
  if (form.mode === 'away' && !form.awayUntil) return false;
  if (form.quiet && (!form.timezone.trim() || !form.start || !form.end)) return false;
  return true;
}

export function DeliverySettings({ delivery, onChange }: { delivery: DeliveryMode | null; onChange: (delivery: DeliveryMode) => void }) {
  const { t } = useTranslation();
  const [form, setForm] = useState<ModeForm>(() => formOf(delivery));
  const [saving, setSaving] = useState(false);
  const [modeError, setModeError] = useState(false);
  const lastFailed = useRef<DeliveryModeWrite | null>(null);
  const effective = delivery?.effective;
  const [consent, setConsent] = useState(effective?.background_consent ?? false);
  const [limit, setLimit] = useState(effective?.monthly_cost_units ?? 0);
  const [alerts, setAlerts] = useState(effective?.proactive_health_alerts_enabled ?? false);
  const [high, setHigh] = useState(effective?.high_severity_alert_override ?? false);
  const [policyError, setPolicyError] = useState(false);
  const [policyBusy, setPolicyBusy] = useState(false);

  // Each form follows only the stored values it edits, so saving one keeps the unsaved edits of the others.
  const storedMode = JSON.stringify(delivery?.stored ?? null);
  useEffect(() => {
    setForm(formOf(delivery));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- follows the stored values only (above)
  }, [storedMode]);
  const storedConsent = effective?.background_consent ?? false;
  const storedLimit = effective?.monthly_cost_units ?? 0;
  useEffect(() => {
    setConsent(storedConsent);
    setLimit(storedLimit);
  }, [storedConsent, storedLimit]);
  const storedAlerts = effective?.proactive_health_alerts_enabled ?? false;
  const storedHigh = effective?.high_severity_alert_override ?? false;
  useEffect(() => {
    setAlerts(storedAlerts);
    setHigh(storedHigh);
  }, [storedAlerts, storedHigh]);

  const send = async (body: DeliveryModeWrite) => {
    setSaving(true);
    setModeError(false);
    try {
      const answer = await automationsV3.saveDeliveryMode(body);
      lastFailed.current = null;
      onChange(answer);
    } catch {
      lastFailed.current = body;
      setModeError(true);
    } finally {
      setSaving(false);
    }
  };

  const saveMode = () =>
    void send({
      expected_revision: delivery?.stored?.revision ?? 0,
      mode: form.mode,
      away_until: form.mode === 'away' && form.awayUntil ? new Date(form.awayUntil).toISOString() : null,
      quiet_hours: form.quiet ? { timezone: form.timezone.trim(), start: form.start, end: form.end } : null,
    });

  const policyWrite = async (write: () => Promise<DeliveryMode>) => {
    setPolicyBusy(true);
    setPolicyError(false);
    try {
      onChange(await write());
    } catch {
      setPolicyError(true);
    } finally {
      setPolicyBusy(false);
    }
  };
  const revision = effective?.policy_revision ?? 0;
  const reason = effective?.reason_code;

  return (
    <section className={SECTION} data-testid="automations-delivery">
      <h3 className="mb-2 font-semibold">{t(`${V3}.policy.title`)}</h3>
      <div className="flex flex-wrap items-end gap-3 text-sm">
        <label className="flex flex-col">
          {t(`${V3}.policy.mode`)}
          <select className={INPUT} value={form.mode} onChange={(e) => setForm({ ...form, mode: e.target.value })}>
            {MODES.map((mode) => (
              <option key={mode} value={mode}>
                {statusText(t, mode)}
              </option>
            ))}
          </select>
        </label>
        {form.mode === 'away' ? (
          <label className="flex flex-col">
            {t(`${V3}.policy.awayUntil`)}
            <input type="datetime-local" className={INPUT} value={form.awayUntil} onChange={(e) => setForm({ ...form, awayUntil: e.target.value })} />
          </label>
        ) : null}
      </div>
      <p className="mt-1 text-xs text-[hsl(var(--muted-foreground))]">{t(`${V3}.policy.deliveryModeHint`)}</p>
      <label className="mt-2 flex items-center gap-2 text-sm">
        <input type="checkbox" role="switch" checked={form.quiet} onChange={(e) => setForm({ ...form, quiet: e.target.checked })} />
        {t(`${V3}.policy.quietHours`)}
      </label>
      {form.quiet ? (
        <div className="mt-1 flex flex-wrap gap-2 text-sm">
          <label className="flex flex-col">
            {t(`${V3}.policy.timezone`)}
            <input className={INPUT} value={form.timezone} onChange={(e) => setForm({ ...form, timezone: e.target.value })} />
          </label>
          <label className="flex flex-col">
            {t(`${V3}.policy.start`)}
            <input type="time" className={INPUT} value={form.start} onChange={(e) => setForm({ ...form, start: e.target.value })} />
          </label>
          <label className="flex flex-col">
            {t(`${V3}.policy.end`)}
            <input type="time" className={INPUT} value={form.end} onChange={(e) => setForm({ ...form, end: e.target.value })} />
          </label>
        </div>
      ) : null}
      <div className="mt-2 flex flex-wrap items-center gap-2">
        <Button size="sm" disabled={!modeSavable(form, !!delivery, saving)} onClick={saveMode}>
          {t(`${V3}.policy.saveMode`)}
        </Button>
        {modeError ? (
          <>
            <span role="alert" className="text-sm text-red-600">
              {t(`${V3}.policy.saveError`)}
            </span>
            <Button size="sm" variant="outline" disabled={saving} onClick={() => lastFailed.current && void send(lastFailed.current)}>
              {t(`${V3}.policy.retryUnchanged`)}
            </Button>
          </>
        ) : null}
      </div>
      {reason ? (
        <p className={cn('mt-1 text-sm', MUTED_REASONS.has(reason) ? 'text-[hsl(var(--muted-foreground))]' : 'text-amber-700')}>
          {MUTED_REASONS.has(reason) ? statusText(t, reason) : t(`${V3}.policy.blocked`, { reason: statusText(t, reason) })}
        </p>
      ) : null}
      <div className="mt-3 border-t border-[hsl(var(--border))] pt-3 text-sm">
        <label className="flex items-center gap-2">
          <input type="checkbox" role="switch" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
          {t(`${V3}.policy.backgroundLlm`)}
        </label>
        <label className="mt-1 flex items-center gap-2">
          {t(`${V3}.policy.monthlyLimit`)}
          <input
            type="number"
            min={0}
            max={1_000_000}
            className={cn(INPUT, 'w-28')}
            value={limit}
            onChange={(e) => setLimit(Math.max(0, Math.min(1_000_000, Number(e.target.value) || 0)))}
          />
        </label>
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${V3}.policy.limitHint`)}</p>
        <Button
          size="sm"
          className="mt-1"
          variant="outline"
          disabled={!delivery || policyBusy}
          onClick={() => void policyWrite(() => automationsV3.saveProviderPolicy({ expected_policy_revision: revision, consent, monthly_cost_units: limit }))}
        >
          {t(`${V3}.policy.saveProvider`)}
        </Button>
      </div>
      <details className="mt-3 text-sm">
        <summary className="cursor-pointer">{t(`${V3}.policy.advanced`)}</summary>
        <p className="mt-1">
          {t(`${V3}.policy.effective`, { mode: statusText(t, effective?.mode), revision: delivery?.stored?.revision ?? 0 })}
          {effective && effective.proactive_enabled === false ? ` · ${t(`${V3}.policy.proactiveOff`)}` : ''}
        </p>
        <label className="mt-1 flex items-center gap-2">
          <input type="checkbox" role="switch" checked={alerts} onChange={(e) => setAlerts(e.target.checked)} />
          {t(`${V3}.policy.healthAlerts`)}
        </label>
        <label className="mt-1 flex items-center gap-2">
          <input type="checkbox" role="switch" checked={high} onChange={(e) => setHigh(e.target.checked)} />
          {t(`${V3}.policy.highSeverity`)}
        </label>
        <Button
          size="sm"
          className="mt-1"
          variant="outline"
          disabled={!delivery || policyBusy}
          onClick={() =>
            void policyWrite(() => automationsV3.saveHealthAlertPolicy({ expected_policy_revision: revision, enabled: alerts, high_severity_override: high }))
          }
        >
          {t(`${V3}.policy.saveHealthAlerts`)}
        </Button>
      </details>
      {policyError ? (
        <p role="alert" className="mt-1 text-sm text-red-600">
          {t(`${V3}.policy.saveError`)}
        </p>
      ) : null}
    </section>
  );
}
