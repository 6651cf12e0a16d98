// The approvals tab's lower sections: task suggestions, handoff ideas and automatic corrections.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { localeOf, type Language } from '../../../lib/format/format';
import { relativeTime, areaLabel } from '../shared/display';
import { ACTION_TYPES, HANDOFF_TARGETS, notRevertibleReason, type AutoCorrection, type HandoffOffer, type MemoryAction } from './approvals';

const C = 'shell.runek.confirm';
const BUTTON = 'rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50';
const PRIMARY = 'rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50';
const ROW = 'space-y-1 rounded-lg border border-[hsl(var(--border))] p-3';
const HINT = 'text-xs text-[hsl(var(--muted-foreground))]';

/** A "YYYY-MM-DD" day as that day at noon, in the medium style. */
function dueDate(day: string, language: Language): string {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(day);
  if (!match) return day;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), 12);
  return new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'medium' }).format(date);
}

interface ActionsProps {
  actions: MemoryAction[];
  error: 'load' | 'decision' | 'scan' | null;
  techDetails: boolean;
  language: Language;
  busy: Record<string, boolean>;
  scanning: boolean;
  onDecide: (action: MemoryAction, confirm: boolean) => void;
  onScan: () => void;
}

export function MemoryActionsSection({ actions, error, techDetails, language, busy, scanning, onDecide, onScan }: ActionsProps) {
  const { t } = useTranslation();
  return (
    <section className="space-y-2" data-testid="approvals-actions">
      <h3 className="font-medium">{t(`${C}.actions.title`)}</h3>
      <p className={HINT}>{t(`${C}.actions.hint`)}</p>
      {error && (
        <p role="alert" className="text-sm">
          {t(`${C}.errors.actions.${error}`)}
        </p>
      )}
      {techDetails && (
        <button type="button" className={BUTTON} disabled={scanning} onClick={onScan}>
          {scanning ? t(`${C}.actions.scanning`) : t(`${C}.actions.scan`)}
        </button>
      )}
      {actions.map((a) => {
        const rowBusy = !!busy[`action:${a.id}`];
        const type = a.candidate_type && ACTION_TYPES.includes(a.candidate_type) ? t(`${C}.actions.types.${a.candidate_type}`) : (a.candidate_type ?? '');
        return (
          <article key={a.id} className={ROW} data-testid="approval-action" data-id={a.id}>
            <p>{a.preview}</p>
            <p className={HINT}>
              {type} · {a.due_date ? dueDate(a.due_date, language) : t(`${C}.actions.noDate`)}
            </p>
            {techDetails && a.source_evidence_id && (
              <p className="font-mono text-xs">
                {t(`${C}.actions.evidence`)} {a.source_evidence_id}
              </p>
            )}
            <div className="flex gap-2">
              <button type="button" className={PRIMARY} disabled={rowBusy} onClick={() => onDecide(a, true)}>
                {t(`${C}.actions.createTask`)}
              </button>
              <button type="button" className={BUTTON} disabled={rowBusy} onClick={() => onDecide(a, false)}>
                {t(`${C}.reject`)}
              </button>
            </div>
          </article>
        );
      })}
    </section>
  );
}

interface HandoffsProps {
  offers: HandoffOffer[];
  error: 'load' | 'execute' | null;
  executed: Record<string, string[]>;
  busy: Record<string, boolean>;
  onExecute: (offer: HandoffOffer, target: string) => void;
}

export function HandoffsSection({ offers, error, executed, busy, onExecute }: HandoffsProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  return (
    <section className="space-y-2" data-testid="approvals-handoffs">
      <button type="button" className="font-medium" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {t(`${C}.handoffs.title`)} <span className="text-[hsl(var(--muted-foreground))]">{offers.length}</span>
      </button>
      {error && (
        <p role="alert" className="text-sm">
          {t(`${C}.errors.offers.${error}`)}
        </p>
      )}
      {open &&
        offers.map((offer) => {
          const done = executed[offer.event_id] ?? [];
          return (
            <article key={offer.event_id} className={ROW} data-testid="approval-handoff" data-id={offer.event_id}>
              <p className="font-medium">{offer.title || (offer.source_area ? areaLabel(t, offer.source_area) : '')}</p>
              {offer.gist && <p className="whitespace-pre-wrap text-sm">{offer.gist}</p>}
              <div className="flex flex-wrap gap-2">
                {(offer.targets ?? []).map((target) =>
                  done.includes(target.key) ? (
                    <span key={target.key} className="rounded-full bg-green-500/20 px-2 text-sm" data-testid="handoff-done">
                      {t(`${C}.handoffs.done`)}
                    </span>
                  ) : (
                    <button
                      key={target.key}
                      type="button"
                      className={BUTTON}
                      aria-busy={!!busy[`handoff:${offer.event_id}:${target.key}`]}
                      disabled={!!busy[`handoff:${offer.event_id}:${target.key}`]}
                      onClick={() => onExecute(offer, target.key)}
                    >
                      {HANDOFF_TARGETS.includes(target.key) ? t(`${C}.handoffs.targets.${target.key}`) : (target.label ?? target.key)}
                    </button>
                  ),
                )}
              </div>
            </article>
          );
        })}
    </section>
  );
}

interface CorrectionsProps {
  corrections: AutoCorrection[];
  failed: boolean;
  language: Language;
  busy: Record<string, boolean>;
  onRevert: (correction: AutoCorrection) => void;
}

export function AutoCorrectionsSection({ corrections, failed, language, busy, onRevert }: CorrectionsProps) {
  const { t } = useTranslation();
  const A = `${C}.autoApplied`;
  const text = (m: AutoCorrection['old_memory']) => (m?.content?.trim() ? m.content : t(`${A}.forgotten`));
  return (
    <section className="space-y-2" data-testid="approvals-auto">
      <h3 className="font-medium">{t(`${A}.title`)}</h3>
      <p className={HINT}>{t(`${A}.description`, { days: 30 })}</p>
      {failed && (
        <p role="alert" className="text-sm">
          {t(`${A}.errors.load`)}
        </p>
      )}
      {corrections.map((c) => {
        const reverting = !!busy[`revert:${c.id}`];
        const time = c.decided_at ? Date.parse(c.decided_at) : NaN;
        return (
          <article key={c.id} className={ROW} data-testid="approval-correction" data-id={c.id}>
            {c.kind === 'end' ? (
              <p>
                {t(`${A}.ended`)} {text(c.old_memory)}
              </p>
            ) : (
              <>
                <p>
                  {t(`${A}.after`)} {text(c.new_memory)}
                </p>
                <p className={HINT}>
                  {t(`${A}.before`)} {text(c.old_memory)}
                </p>
              </>
            )}
            <p
              className={HINT}
              title={Number.isNaN(time) ? undefined : new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'full', timeStyle: 'short' }).format(time)}
            >
              {relativeTime(c.decided_at, language)}
            </p>
            {c.revertible ? (
              <button
                type="button"
                className={BUTTON}
                disabled={reverting}
                title={t(`${A}.${c.kind === 'end' ? 'revertEndHint' : 'revertHint'}`)}
                onClick={() => onRevert(c)}
              >
                {reverting ? t(`${A}.reverting`) : t(`${A}.revert`)}
              </button>
            ) : (
              <p className={HINT}>{t(`${A}.notRevertible.${notRevertibleReason(c)}`)}</p>
            )}
          </article>
        );
      })}
    </section>
  );
}
