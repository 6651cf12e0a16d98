// The approvals tab: what waits for the user's consent before the companion keeps or merges it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfirm } from '../../../lib/confirm/useConfirm';
import { apiGet, apiPost, ServiceRequestError } from '../../../lib/service/client';
import { cn } from '../../../lib/ui/cn';
import { memoryImportRecheck, RecheckError } from '../../../lib/memory-import/recheck';
import {
  acceptFailure,
  candidateCase,
  gateReasonKey,
  quotedPart,
  type AutoCorrection,
  type Candidate,
  type HandoffOffer,
  type MemoryAction,
  revertErrorCode,
} from '../approvals/approvals';
import { AutoCorrectionsSection, HandoffsSection, MemoryActionsSection } from '../approvals/ApprovalSections';
import { ReactionLearningList } from '../approvals/ReactionLearningList';
import { memoryCategoryLabel, relativeTime } from '../shared/display';
import type { RunekTabProps } from './types';
import { autoCorrections, dreamingReviews, handoffOffers, memoryActions, promotionCandidates, shaped } from '../api/answers';

const C = 'shell.runek.confirm';
const BUTTON = 'rounded-md border border-[hsl(var(--border))] px-3 py-1 text-sm disabled:opacity-50';
const PRIMARY = 'rounded-md bg-[hsl(var(--primary))] px-3 py-1 text-sm text-[hsl(var(--primary-foreground))] disabled:opacity-50';

interface Review {
  id: string;
  keep_choice?: string;
  merged_content?: string;
  memory_a?: { content?: string };
  memory_b?: { content?: string };
  relation?: string;
  cosine?: number;
}
interface Notice {
  kind: 'ok' | 'error';
  title: string;
  text?: string;
}

export function ApprovalsTab({ techDetails, language, personaName, focus, refreshBadge, reloadSignal }: RunekTabProps) {
  const { t } = useTranslation();
  const [candidates, setCandidates] = useState<Candidate[] | null>(null);
  const [candidatesFailed, setCandidatesFailed] = useState(false);
  const [reviews, setReviews] = useState<Review[] | null>(null);
  const [reviewsFailed, setReviewsFailed] = useState(false);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [notice, setNotice] = useState<Notice | null>(null);
  const [filter, setFilter] = useState<string[] | null>(null);
  const [actions, setActions] = useState<MemoryAction[] | null>(null);
  const [actionsError, setActionsError] = useState<'load' | 'decision' | 'scan' | null>(null);
  const [scanning, setScanning] = useState(false);
  const [offers, setOffers] = useState<HandoffOffer[] | null>(null);
  const [offersError, setOffersError] = useState<'load' | 'execute' | null>(null);
  const [executed, setExecuted] = useState<Record<string, string[]>>({});
  const [corrections, setCorrections] = useState<AutoCorrection[] | null>(null);
  const [correctionsFailed, setCorrectionsFailed] = useState(false);
  const correctionsRequest = useRef(0);
  const [styleCount, setStyleCount] = useState<number | null>(null);
  const [styleFailed, setStyleFailed] = useState(false);
  const { confirm, confirmDialog } = useConfirm();
  const live = useRef(true);
  useEffect(() => () => void (live.current = false), []);

  useEffect(() => {
    setFilter(focus.approvalIds && focus.approvalIds.length ? focus.approvalIds : null);
  }, [focus.approvalIds, focus.approvalsSignal]);

  const loadCorrections = useCallback(() => {
    const request = ++correctionsRequest.current;
    apiGet('/memory/promotion/auto-corrections', { days: '30' })
      .then(shaped(autoCorrections, 'GET /memory/promotion/auto-corrections'))
      .then(
        (a) => request === correctionsRequest.current && live.current && (setCorrections(a.corrections ?? []), setCorrectionsFailed(false)),
        () => request === correctionsRequest.current && live.current && setCorrectionsFailed(true),
      );
  }, []);

  const load = useCallback(() => {
    apiGet('/memory/promotion/candidates', { status: 'pending' })
      .then(shaped(promotionCandidates, 'GET /memory/promotion/candidates'))
      .then(
        (a) => (setCandidates(a.candidates ?? []), setCandidatesFailed(false)),
        () => setCandidatesFailed(true),
      );
    apiGet('/memory/dreaming/reviews')
      .then(shaped(dreamingReviews, 'GET /memory/dreaming/reviews'))
      .then(
        (a) => (setReviews(a.reviews ?? []), setReviewsFailed(false)),
        () => setReviewsFailed(true),
      );
    apiGet('/api/memory-actions', { status: 'pending' })
      .then(shaped(memoryActions, 'GET /api/memory-actions'))
      .then(
        (a) => (setActions(a.candidates ?? []), setActionsError(null)),
        () => setActionsError('load'),
      );
    setExecuted({});
    apiGet('/api/runek/handoffs')
      .then(shaped(handoffOffers, 'GET /api/runek/handoffs'))
      .then(
        (a) => (setOffers(a.offers ?? []), setOffersError(null)),
        () => setOffersError('load'),
      );
    loadCorrections();
  }, [loadCorrections]);
  useEffect(load, [load, reloadSignal]);

  const withBusy = async (id: string, run: () => Promise<void>) => {
    setBusy((b) => ({ ...b, [id]: true }));
    try {
      await run();
    } finally {
      setBusy((b) => ({ ...b, [id]: false }));
    }
  };
  const removeCandidate = (id: string) => setCandidates((list) => (list ?? []).filter((c) => c.id !== id));

  const accept = (c: Candidate, resolution?: 'end' | 'replace' | 'keep_both') =>
    withBusy(c.id, async () => {
      let answer: { ok?: boolean; error?: string; resolution?: string; written?: boolean } | null;
      try {
        answer = await apiPost(`/memory/promotion/${encodeURIComponent(c.id)}/accept`, resolution ? { resolution } : {});
      } catch {
        answer = null;
      }
      if (answer?.ok) {
        removeCandidate(c.id);
        refreshBadge();
        const text =
          answer.resolution === 'end' ? t(`${C}.endProposal.ended`) : answer.written ? t(`${C}.toasts.memoryWritten`) : t(`${C}.toasts.memoryAlreadyWritten`);
        setNotice({ kind: 'ok', title: t('shell.runek.toasts.accepted'), text });
        return;
      }
      const failure = acceptFailure(c, answer?.error);
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(failure.key, { defaultValue: t(`${C}.errors.promotionAccept`) }) });
      if (failure.reload) load();
    });

  const reject = (c: Candidate) =>
    withBusy(c.id, async () => {
      try {
        const answer = await apiPost<{ ok?: boolean }>(`/memory/promotion/${encodeURIComponent(c.id)}/reject`);
        if (!answer?.ok) throw new Error('refused');
        removeCandidate(c.id);
        refreshBadge();
        setNotice({ kind: 'ok', title: t('shell.runek.toasts.dismissed') });
      } catch {
        setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${C}.errors.promotionReject`) });
      }
    });

  const decideReview = (r: Review, apply: boolean) =>
    withBusy(r.id, async () => {
      try {
        const answer = await apiPost<{ ok?: boolean }>(`/memory/dreaming/reviews/${encodeURIComponent(r.id)}/${apply ? 'apply' : 'reject'}`);
        if (!answer?.ok) throw new Error('refused');
        setReviews((list) => (list ?? []).filter((x) => x.id !== r.id));
        refreshBadge();
        setNotice({ kind: 'ok', title: t(`${C}.toasts.${apply ? 'pairApplied' : 'pairKept'}`) });
      } catch {
        setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${C}.errors.pairs.decision`) });
      }
    });

  const recheck = (c: Candidate) =>
    withBusy(c.id, async () => {
      try {
        const asked = await memoryImportRecheck(c.id, (external) =>
          confirm(t(external ? 'memoryImport.external' : 'memoryImport.local'), { confirmLabel: t('memoryImport.check') }),
        );
        if (asked) load();
      } catch (error) {
        const code = error instanceof RecheckError ? error.code : 'check_failed';
        setNotice({
          kind: 'error',
          title: t('shell.runek.toasts.error'),
          text: t(code === 'provider_changed' ? 'memoryImport.providerChanged' : `memoryImport.errors.${code}`),
        });
      }
    });

  const decideAction = (a: MemoryAction, confirmIt: boolean) =>
    withBusy(`action:${a.id}`, async () => {
      try {
        const answer = await apiPost<{ ok?: boolean }>(`/api/memory-actions/${encodeURIComponent(a.id)}/${confirmIt ? 'confirm' : 'reject'}`, {
          version: a.version,
          digest: a.digest,
        });
        if (answer && answer.ok === false) throw new Error('refused');
        setActions((list) => (list ?? []).filter((x) => x.id !== a.id));
        refreshBadge();
        setNotice({ kind: 'ok', title: confirmIt ? t(`${C}.toasts.taskCreated`) : t('shell.runek.toasts.dismissed') });
      } catch {
        setActionsError('decision');
        setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${C}.errors.actions.decision`) });
      }
    });

  const scan = async () => {
    setScanning(true);
    try {
      await apiPost('/api/memory-actions/scan', {});
      setNotice({ kind: 'ok', title: t(`${C}.toasts.actionsScanned`) });
      load();
    } catch {
      setActionsError('scan');
    } finally {
      setScanning(false);
    }
  };

  const execute = (offer: HandoffOffer, target: string) =>
    withBusy(`handoff:${offer.event_id}:${target}`, async () => {
      try {
        const answer = await apiPost<{ ok?: boolean }>('/api/runek/handoffs/execute', { event_id: offer.event_id, target });
        if (!answer?.ok) throw new Error('refused');
        setExecuted((done) => ({ ...done, [offer.event_id]: [...(done[offer.event_id] ?? []), target] }));
        setNotice({ kind: 'ok', title: t(`${C}.toasts.handoffExecuted`) });
      } catch {
        setOffersError('execute');
        setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${C}.errors.offers.execute`) });
      }
    });

  const revert = (c: AutoCorrection) =>
    withBusy(`revert:${c.id}`, async () => {
      let answer: { ok?: boolean; error?: string } | null = null;
      let status: number | undefined;
      try {
        answer = await apiPost(`/memory/promotion/${encodeURIComponent(c.id)}/revert`, {});
      } catch (error) {
        status = error instanceof ServiceRequestError ? error.status : undefined;
      }
      if (!live.current) return;
      if (answer?.ok) {
        setCorrections((list) => (list ?? []).filter((x) => x.id !== c.id));
        setNotice({ kind: 'ok', title: t(`${C}.autoApplied.toasts.reverted`) });
        loadCorrections();
        return;
      }
      const code = revertErrorCode(answer, status);
      setNotice({ kind: 'error', title: t('shell.runek.toasts.error'), text: t(`${C}.autoApplied.errors.${code}`) });
      if (code !== 'revert_failed') loadCorrections();
    });

  const shown = (candidates ?? []).filter((c) => !filter || filter.includes(c.id));
  const loading =
    (candidates === null && !candidatesFailed) ||
    (reviews === null && !reviewsFailed) ||
    (actions === null && actionsError === null) ||
    (styleCount === null && !styleFailed);
  const listed = shown.length + (reviews?.length ?? 0) + (actions?.length ?? 0) + (styleCount ?? 0);
  const anyFailed = candidatesFailed || reviewsFailed || actionsError === 'load' || styleFailed;

  return (
    <div className="space-y-4 p-6" data-testid="runek-approvals">
      {confirmDialog}
      <p className="text-sm">{t(`${C}.description`, { personaName })}</p>
      {filter && (
        <p className="text-sm" role="status">
          {t('memoryImport.filtered')}{' '}
          <button type="button" className="underline" onClick={() => setFilter(null)}>
            {t('memoryImport.showAll')}
          </button>
        </p>
      )}
      {candidatesFailed && (
        <p role="alert" className="text-sm text-[hsl(var(--destructive))]">
          {t(`${C}.errors.promotionLoad`)}{' '}
          <button type="button" className="underline" onClick={load}>
            {t('shell.runek.retry')}
          </button>
        </p>
      )}
      {notice && (
        <div
          role={notice.kind === 'error' ? 'alert' : 'status'}
          className={cn('rounded-md border p-3 text-sm', notice.kind === 'error' && 'border-[hsl(var(--destructive))]')}
          data-testid="approvals-notice"
        >
          <p className="font-medium">{notice.title}</p>
          {notice.text && <p>{notice.text}</p>}
        </div>
      )}
      {loading && listed === 0 && <div className="h-16 animate-pulse rounded-md bg-[hsl(var(--accent))]" />}
      {!loading && !anyFailed && listed === 0 && <p className="text-sm text-[hsl(var(--muted-foreground))]">{t(`${C}.empty`)}</p>}

      {shown.length > 0 && (
        <section className="space-y-2" data-testid="approvals-memory">
          <h3 className="font-medium">
            {t(`${C}.memory.title`)} <span className="text-[hsl(var(--muted-foreground))]">{shown.length}</span>
          </h3>
          <p className="text-xs text-[hsl(var(--muted-foreground))]">{t(`${C}.memory.hint`)}</p>
          {shown.map((c) => {
            const kind = candidateCase(c);
            const quote = quotedPart(c);
            const rowBusy = !!busy[c.id];
            return (
              <article key={c.id} className="space-y-1 rounded-lg border border-[hsl(var(--border))] p-3" data-testid="approval-candidate" data-id={c.id}>
                <p>
                  {c.ends === 1
                    ? c.conflict_memory?.content
                      ? t(`${C}.endProposal.target`, { content: c.conflict_memory.content })
                      : t(`${C}.endProposal.unavailable`)
                    : c.content}
                </p>
                {kind === 'conflict' && c.conflict_memory?.content && (
                  <p className="rounded-md bg-[hsl(var(--accent))] p-2 text-sm">
                    {t(`${C}.conflict.existing`)}: {c.conflict_memory.content}
                  </p>
                )}
                <p className="text-sm text-[hsl(var(--muted-foreground))]">
                  {t(`${C}.why`)} {t(`${C}.gateReasons.${gateReasonKey(c.gate_reason)}`)}
                  {quote && ` „${quote}“`}
                </p>
                {c.source_kind === 'import' ? (
                  <>
                    <p className="text-xs">{t(`${C}.importProvenance`, { label: c.source_label ?? '' })}</p>
                    {c.import_check_stale && <p className="text-xs text-amber-700">{t('memoryImport.errors.memory_changed')}</p>}
                  </>
                ) : (
                  c.source_ref && <p className="line-clamp-2 text-xs text-[hsl(var(--muted-foreground))]">{c.source_ref}</p>
                )}
                <p className="text-xs text-[hsl(var(--muted-foreground))]">
                  {[c.category ? memoryCategoryLabel(t, c.category) : '', relativeTime(c.created_at, language), c.event_date ?? ''].filter(Boolean).join(' · ')}
                  {(c.importance === 'high' || c.importance === 'critical') && (
                    <span className={cn('ml-2 rounded-full px-1.5', c.importance === 'critical' ? 'bg-red-500/20' : 'bg-amber-500/20')}>
                      {t(`shell.runek.meta.importance.${c.importance}`)}
                    </span>
                  )}
                </p>
                {techDetails && <p className="font-mono text-xs">{`#${c.id} · ${Math.round(Number(c.confidence ?? 0) * 100)}% · ${c.gate_reason || '—'}`}</p>}
                <div className="flex flex-wrap gap-2">
                  {kind === 'end' && (
                    <>
                      <button type="button" className={PRIMARY} disabled={rowBusy} onClick={() => void accept(c, 'end')}>
                        {t(`${C}.endProposal.end`)}
                      </button>
                      <button type="button" className={BUTTON} disabled={rowBusy} onClick={() => void reject(c)}>
                        {t(`${C}.endProposal.discard`)}
                      </button>
                    </>
                  )}
                  {kind === 'conflict' && (
                    <>
                      <button type="button" className={PRIMARY} disabled={rowBusy} onClick={() => void accept(c, 'replace')}>
                        {t(`${C}.conflict.replace`)}
                      </button>
                      <button type="button" className={BUTTON} disabled={rowBusy} onClick={() => void accept(c, 'keep_both')}>
                        {t(`${C}.conflict.keepBoth`)}
                      </button>
                      <button type="button" className={BUTTON} disabled={rowBusy} onClick={() => void reject(c)}>
                        {t(`${C}.conflict.discard`)}
                      </button>
                    </>
                  )}
                  {(kind === 'plain' || kind === 'recheck') && (
                    <>
                      {kind === 'plain' && (
                        <button type="button" className={PRIMARY} disabled={rowBusy} onClick={() => void accept(c)}>
                          {t(`${C}.accept`)}
                        </button>
                      )}
                      {kind === 'recheck' && (
                        <button type="button" className={PRIMARY} disabled={rowBusy} onClick={() => void recheck(c)}>
                          {t('memoryImport.recheck')}
                        </button>
                      )}
                      <button type="button" className={BUTTON} disabled={rowBusy} onClick={() => void reject(c)}>
                        {t(`${C}.reject`)}
                      </button>
                    </>
                  )}
                </div>
              </article>
            );
          })}
        </section>
      )}

      {((reviews?.length ?? 0) > 0 || reviewsFailed) && (
        <section className="space-y-2" data-testid="approvals-pairs">
          <h3 className="font-medium">{t(`${C}.pairs.title`)}</h3>
          {reviewsFailed && (
            <p role="alert" className="text-sm">
              {t(`${C}.errors.pairs.load`)}
            </p>
          )}
          {(reviews ?? []).map((r) => (
            <article key={r.id} className="space-y-1 rounded-lg border border-[hsl(var(--border))] p-3">
              <p>
                {r.keep_choice === 'merge' && r.merged_content
                  ? t(`${C}.pairs.mergeInto`, { content: r.merged_content })
                  : t(`${C}.pairs.keepOne`, { content: (r.keep_choice === 'b' ? r.memory_b : r.memory_a)?.content ?? '' })}
              </p>
              <p className="text-sm text-[hsl(var(--muted-foreground))]">
                „{r.memory_a?.content ?? ''}“ · „{r.memory_b?.content ?? ''}“
              </p>
              {techDetails && (
                <p className="font-mono text-xs">{`#${r.id} · ${r.relation ?? ''} · ${t(`${C}.pairs.similarity`, { value: Math.round(Number(r.cosine ?? 0) * 100) })}`}</p>
              )}
              <div className="flex gap-2">
                <button type="button" className={PRIMARY} disabled={!!busy[r.id]} onClick={() => void decideReview(r, true)}>
                  {t(`${C}.pairs.apply`)}
                </button>
                <button type="button" className={BUTTON} disabled={!!busy[r.id]} onClick={() => void decideReview(r, false)}>
                  {t(`${C}.pairs.keepBoth`)}
                </button>
              </div>
            </article>
          ))}
        </section>
      )}

      <section className={cn('space-y-2', !(styleFailed || (styleCount ?? 0) > 0) && 'hidden')} data-testid="approvals-style">
        <h3 className="font-medium">{t(`${C}.style.title`)}</h3>
        <p className="text-xs text-[hsl(var(--muted-foreground))]">{t('shell.runek.reactionLearnings.hint')}</p>
        <ReactionLearningList
          form="proposed"
          language={language}
          onReport={(count, failed) => {
            setStyleCount(count);
            setStyleFailed(failed);
          }}
        />
      </section>

      {((actions?.length ?? 0) > 0 || actionsError !== null || techDetails) && (
        <MemoryActionsSection
          actions={actions ?? []}
          error={actionsError}
          techDetails={techDetails}
          language={language}
          busy={busy}
          scanning={scanning}
          onDecide={decideAction}
          onScan={scan}
        />
      )}
      {((offers?.length ?? 0) > 0 || offersError !== null) && (
        <HandoffsSection offers={offers ?? []} error={offersError} executed={executed} busy={busy} onExecute={execute} />
      )}
      {((corrections?.length ?? 0) > 0 || correctionsFailed || techDetails) && (
        <AutoCorrectionsSection corrections={corrections ?? []} failed={correctionsFailed} language={language} busy={busy} onRevert={revert} />
      )}
    </div>
  );
}
