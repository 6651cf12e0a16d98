// The older job list, shown when the service has no current automation family.
import { CheckCircle2, CircleSlash, ShieldAlert, XCircle } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { usePersonaName } from '../../../lib/shell/context';
import { useSettingsData } from '../../../lib/settings/settingsData';
import { Button } from '../../../lib/ui/button';
import { automationsLegacy, type LegacyJob, type LegacyStatus } from '../api/automations';
import { jobLabel, statusText } from '../shared/display';
import { INPUT, LEGACY, SECTION } from './common';

export const KNOWN_LEGACY_JOBS = new Set([
  'qel-presence-planner',
  'qel-presence',
  'qel-presence-check',
  'qel-openers-refill',
  'qel-followup',
  'qel-nachgedacht',
  'qel-writes',
  'qel-milestone',
  'qel-morning-briefing',
  'qel-quarridel-daily',
  'kueche-daily',
  'mental-space-weekly',
  'qel-smalltalk-memory-extract',
  'qel-memory-dreaming',
  'qel-memory-decay',
  'qel-reflection-weekly',
  'qel-monthly-digest',
  'qel-weekly-highlight',
  'spanish-monday-recap-tovik',
  'spanish-tuesday-grammar-tovik',
  'spanish-wednesday-vocab-tovik',
  'spanish-thursday-prep-tovik',
]);

const ROLE_LABELS: Record<string, string> = {
  presence: 'presence',
  little_assistance: 'littleAssistance',
  assistance: 'assistance',
  deep_assistance: 'deepAssistance',
};

/** A model id as a short name: its last path segment, "-" as blanks, words capitalised. */
export function modelName(id: string): string {
  const last = id.split('/').pop() ?? id;
  return last
    .split('-')
    .filter(Boolean)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

function lastRunText(value: string | null | undefined, language: string): string {
  if (!value) return '';
  const time = Date.parse(value);
  if (Number.isNaN(time)) return value;
  const minutes = Math.round((Date.now() - time) / 60_000);
  const format = new Intl.RelativeTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', { numeric: 'auto' });
  if (minutes < 60) return format.format(-minutes, 'minute');
  if (minutes < 60 * 24) return format.format(-Math.round(minutes / 60), 'hour');
  return new Intl.DateTimeFormat(language === 'de' ? 'de-DE' : 'en-GB', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(time);
}

const possessive = (name: string, language: string) => (language === 'de' ? (/[sßxz]$/i.test(name) ? `${name}'` : `${name}s`) : `${name}'s`);

export function LegacyJobs() {
  const { t, i18n } = useTranslation();
  const { personaName, userName } = usePersonaName();
  const settings = useSettingsData();
  const [status, setStatus] = useState<LegacyStatus | null>(null);
  const [vacation, setVacation] = useState<boolean | null>(null);
  const [vacationBusy, setVacationBusy] = useState(false);
  const [running, setRunning] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [choice, setChoice] = useState('');
  const language = i18n.language;

  const refresh = useCallback(() => {
    automationsLegacy.status().then(setStatus, () => setStatus({ jobs: [] }));
  }, []);
  useEffect(() => {
    refresh();
    automationsLegacy.vacation().then(
      (v) => setVacation(v.active === true),
      () => setVacation(false),
    );
  }, [refresh]);

  const jobs = status?.jobs ?? [];
  const active = jobs.filter((j) => j.enabled).length;
  const names = { persona: personaName, user: userName, personaPossessive: possessive(personaName, language), userPossessive: possessive(userName, language) };
  const catalogue = [...settings.models.verified, ...settings.models.all.filter((m) => !settings.models.verified.some((v) => v.id === m.id))];

  const run = async (job: LegacyJob) => {
    setRunning(job.name);
    setNotice(t(`${LEGACY}.toasts.running`));
    try {
      const answer = await automationsLegacy.run(job.name);
      if (answer.status === 'success') {
        setNotice(t(`${LEGACY}.toasts.completed`, { count: answer.output_chars ?? 0 }) + (answer.delivered ? ` · ${t(`${LEGACY}.toasts.delivered`)}` : ''));
      } else {
        setNotice(t(`${LEGACY}.toasts.failed`, { reason: t('shell.runek.operations.errors.run') }));
      }
    } catch {
      setNotice(t(`${LEGACY}.toasts.failed`, { reason: t('shell.runek.operations.errors.run') }));
    } finally {
      setRunning(null);
      refresh();
    }
  };

  return (
    <div className="space-y-4" data-testid="legacy-jobs">
      <section className={SECTION}>
        <h3 className="font-semibold">{t(`${LEGACY}.vacation.title`)}</h3>
        <label className="mt-1 flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            role="switch"
            disabled={vacation === null || vacationBusy}
            checked={vacation === true}
            onChange={async (e) => {
              const next = e.target.checked;
              setVacationBusy(true);
              try {
                await automationsLegacy.setVacation(next);
                setVacation(next);
              } catch {
                // The switch stays where the service has it.
              } finally {
                setVacationBusy(false);
              }
            }}
          />
          {t(vacation ? `${LEGACY}.vacation.active` : `${LEGACY}.vacation.inactive`)}
        </label>
      </section>
      <section className={SECTION}>
        <h3 className="font-semibold">{t(`${LEGACY}.title`)}</h3>
        <p className="text-sm text-[hsl(var(--muted-foreground))]">
          {t(`${LEGACY}.summary.active`, { count: active })}
          {jobs.length > active ? ` · ${t(`${LEGACY}.summary.inactive`, { count: jobs.length - active })}` : ''}
          {' · '}
          {t(status?.running ? `${LEGACY}.summary.schedulerActive` : `${LEGACY}.summary.schedulerStopped`)}
        </p>
        {notice ? (
          <p role="status" className="mt-1 text-sm">
            {notice}
          </p>
        ) : null}
        {status && jobs.length === 0 ? <p className="text-sm">{t(`${LEGACY}.empty`)}</p> : null}
        <ul className="mt-2 divide-y divide-[hsl(var(--border))]">
          {jobs.map((job) => {
            const health = (status?.health ?? []).find((h) => h.job_name === job.name && h.component === 'job' && !h.historical);
            const role = ROLE_LABELS[job.role ?? job.mode ?? ''] ?? 'assistance';
            const model = job.resolved_model ?? job.model_override;
            const StatusIcon =
              job.last_status === 'success'
                ? CheckCircle2
                : job.last_status === 'error'
                  ? XCircle
                  : job.last_status === 'leak_blocked'
                    ? ShieldAlert
                    : CircleSlash;
            return (
              <li key={job.name} className="py-2 text-sm" data-job={job.name}>
                <div className="flex flex-wrap items-center gap-2">
                  {job.allowed_controls?.toggle ? (
                    <input
                      type="checkbox"
                      role="switch"
                      aria-label={job.name}
                      checked={job.enabled === true}
                      onChange={async (e) => {
                        try {
                          await automationsLegacy.toggle(job.name, e.target.checked);
                        } finally {
                          refresh();
                        }
                      }}
                    />
                  ) : (
                    <span className="text-xs">{t(job.enabled ? `${LEGACY}.active` : `${LEGACY}.inactive`)}</span>
                  )}
                  <span className="font-medium">{jobLabel(t, job.name)}</span>
                  <span className="rounded bg-[hsl(var(--muted))] px-1.5 text-xs">{t(`${LEGACY}.roles.${role}`)}</span>
                  {job.last_status ? (
                    <span className="inline-flex items-center gap-1 text-xs text-[hsl(var(--muted-foreground))]">
                      <StatusIcon className="h-3 w-3" aria-label={statusText(t, job.last_status)} />
                      {lastRunText(job.last_run, language)}
                    </span>
                  ) : null}
                </div>
                {KNOWN_LEGACY_JOBS.has(job.name) ? (
                  <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${LEGACY}.jobs.${job.name}`, names)}</p>
                ) : null}
                <p className="text-xs">
                  {running === job.name
                    ? statusText(t, 'running')
                    : health && (health.status === 'error' || (health.consecutive_failures ?? 0) > 0)
                      ? t(`${LEGACY}.health.failures`, { count: health.consecutive_failures ?? 0 }) +
                        (job.last_status === 'skipped' ? ` · ${statusText(t, 'skipped')}` : '')
                      : t(`${LEGACY}.health.stable`)}
                </p>
                {model ? (
                  <p className="text-xs">
                    {modelName(model)} · {t(job.resolved_model_source === 'job' ? `${LEGACY}.source.override` : `${LEGACY}.source.default`)}
                  </p>
                ) : null}
                <div className="mt-1 flex flex-wrap items-center gap-2">
                  {job.allowed_controls?.model ? (
                    editing === job.name ? (
                      <>
                        <select className={INPUT} value={choice} onChange={(e) => setChoice(e.target.value)} aria-label={t(`${LEGACY}.defaultModel`)}>
                          <option value="">{t(`${LEGACY}.defaultModel`)}</option>
                          {catalogue.map((entry) => (
                            <option key={entry.id} value={entry.id}>
                              {entry.id}
                            </option>
                          ))}
                        </select>
                        <Button
                          size="sm"
                          onClick={async () => {
                            await automationsLegacy.setModel(job.name, choice || null).catch(() => undefined);
                            setEditing(null);
                            refresh();
                          }}
                        >
                          {t(`${LEGACY}.saveModel`)}
                        </Button>
                        <Button
                          size="sm"
                          variant="ghost"
                          onClick={async () => {
                            await automationsLegacy.setModel(job.name, null).catch(() => undefined);
                            setEditing(null);
                            refresh();
                          }}
                        >
                          {t(`${LEGACY}.clearModel`)}
                        </Button>
                      </>
                    ) : (
                      <Button
                        size="sm"
                        variant="ghost"
                        onClick={() => {
                          setEditing(job.name);
                          setChoice(job.model_override ?? '');
                        }}
                      >
                        {t(`${LEGACY}.editModel`)}
                      </Button>
                    )
                  ) : null}
                  {job.allowed_controls?.run ? (
                    <Button size="sm" variant="outline" disabled={!job.enabled || running !== null} onClick={() => void run(job)}>
                      {t(`${LEGACY}.run`)}
                    </Button>
                  ) : null}
                </div>
              </li>
            );
          })}
        </ul>
        <p className="mt-2 text-xs text-[hsl(var(--muted-foreground))]">{t(`${LEGACY}.modelHint`)}</p>
      </section>
    </div>
  );
}
