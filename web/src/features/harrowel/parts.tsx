// Pieces of the debate screen: bubbles, the roster editor and the continue form.
import * as Collapsible from '@radix-ui/react-collapsible';
import { ChevronDown, Loader2, Plus, Trash2 } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ProviderConnectionEntry } from '../../lib/settings/settingsData';
import { usePersonaName } from '../../lib/shell/context';
import { cn } from '../../lib/ui/cn';
import { MarkdownText } from '../../lib/markdown/MarkdownText';
import { COLORS, colorOf, speaker, type Advocate, type Bubble, type CatalogueEntry, type SpeakerTone } from './rules';

export const INPUT = 'w-full rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm';
export const BUTTON =
  'inline-flex items-center justify-center gap-2 rounded-md border border-[hsl(var(--border))] px-3 py-1.5 text-sm hover:bg-[hsl(var(--accent))] disabled:opacity-50';
export const PRIMARY =
  'inline-flex items-center justify-center gap-2 rounded-md bg-[hsl(var(--primary))] px-3 py-1.5 text-sm font-medium text-[hsl(var(--primary-foreground))] hover:opacity-90 disabled:opacity-50';

export const TONE_TEXT: Record<SpeakerTone, string> = {
  primary: 'text-[hsl(var(--primary))]',
  neutral: 'text-[hsl(var(--muted-foreground))]',
  blue: 'text-blue-500',
  orange: 'text-orange-500',
  emerald: 'text-emerald-500',
  purple: 'text-purple-500',
  rose: 'text-rose-500',
  amber: 'text-amber-500',
  cyan: 'text-cyan-500',
  fuchsia: 'text-fuchsia-500',
};

export const TONE_SWATCH: Record<string, string> = {
  blue: 'bg-blue-500',
  orange: 'bg-orange-500',
  emerald: 'bg-emerald-500',
  purple: 'bg-purple-500',
  rose: 'bg-rose-500',
  amber: 'bg-amber-500',
  cyan: 'bg-cyan-500',
  fuchsia: 'bg-fuchsia-500',
};

export function BubbleView({ bubble, roster }: { bubble: Bubble; roster: readonly Advocate[] }) {
  const { t } = useTranslation();
  const { personaName, userName } = usePersonaName();
  const who = speaker(bubble.agent, roster, personaName, userName);
  return (
    <article
      data-testid="harrowel-bubble"
      data-agent={bubble.agent}
      data-final={bubble.final || undefined}
      data-streaming={bubble.streaming || undefined}
      className={cn('rounded-lg border border-[hsl(var(--border))] p-3', bubble.final && 'border-[hsl(var(--primary)/0.6)] bg-[hsl(var(--primary)/0.06)]')}
    >
      <header className="mb-1 flex items-center gap-2 text-sm">
        <span className={cn('font-semibold', TONE_TEXT[who.tone])}>{who.name}</span>
        {bubble.final ? (
          <span className="rounded-full bg-[hsl(var(--primary)/0.15)] px-2 text-xs text-[hsl(var(--primary))]">{t('shell.harrowel.verdict')}</span>
        ) : null}
        {bubble.streaming ? <Loader2 className="h-3 w-3 animate-spin" aria-hidden /> : null}
      </header>
      <div className="text-sm">
        {bubble.content ? <MarkdownText text={bubble.content} /> : null}
        {bubble.streaming ? (
          <span className="animate-pulse" aria-hidden>
            ▍
          </span>
        ) : null}
      </div>
    </article>
  );
}

/** Verdicts first; everything else folded under the debate history. */
export function GroupedBubbles({ bubbles, roster }: { bubbles: readonly Bubble[]; roster: readonly Advocate[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const finals = bubbles.filter((b) => b.final);
  const others = bubbles.filter((b) => !b.final);
  return (
    <div className="flex flex-col gap-3" data-testid="harrowel-grouped">
      {finals.map((b) => (
        <BubbleView key={b.id} bubble={b} roster={roster} />
      ))}
      {others.length ? (
        <Collapsible.Root open={open} onOpenChange={setOpen}>
          <Collapsible.Trigger className={cn(BUTTON, 'self-start')}>
            <ChevronDown className={cn('h-4 w-4 transition-transform', open && 'rotate-180')} aria-hidden />
            {t('shell.harrowel.history', { formattedCount: String(others.length), count: others.length })}
          </Collapsible.Trigger>
          <Collapsible.Content className="mt-3 flex flex-col gap-3">
            {others.map((b) => (
              <BubbleView key={b.id} bubble={b} roster={roster} />
            ))}
          </Collapsible.Content>
        </Collapsible.Root>
      ) : null}
    </div>
  );
}

export function ContinueForm({
  disabled,
  lockedTitle,
  onContinue,
}: {
  disabled: boolean;
  lockedTitle?: string;
  onContinue: (input: string, rounds: number) => void;
}) {
  const { t } = useTranslation();
  const [input, setInput] = useState('');
  const [rounds, setRounds] = useState(2);
  const ready = input.trim() !== '' && !disabled;
  return (
    <form
      data-testid="harrowel-continue"
      className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3"
      onSubmit={(event) => {
        event.preventDefault();
        if (!ready) return;
        const text = input.trim();
        setInput('');
        onContinue(text, rounds);
      }}
    >
      <label className="text-sm font-medium" htmlFor="harrowel-continue-input">
        {t('shell.harrowel.continue.label')}
      </label>
      <textarea
        id="harrowel-continue-input"
        className={INPUT}
        rows={2}
        value={input}
        onChange={(e) => setInput(e.target.value)}
        placeholder={t('shell.harrowel.continue.placeholder')}
      />
      <div className="flex items-center gap-2">
        <label className="text-sm" htmlFor="harrowel-continue-rounds">
          {t('shell.harrowel.rounds')}
        </label>
        <select id="harrowel-continue-rounds" className={cn(INPUT, 'w-auto')} value={rounds} onChange={(e) => setRounds(Number(e.target.value))}>
          {[1, 2, 3].map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
        </select>
        <button type="submit" className={PRIMARY} disabled={!ready} title={disabled ? lockedTitle : undefined}>
          {t('shell.harrowel.continue.submit')}
        </button>
      </div>
    </form>
  );
}

export interface Catalogue {
  verified: CatalogueEntry[];
  all: CatalogueEntry[];
}

function ModelSelect({
  id,
  value,
  catalogue,
  onChange,
  label,
}: {
  id: string;
  value: string;
  catalogue: Catalogue | undefined;
  onChange: (v: string) => void;
  label: string;
}) {
  const { t } = useTranslation();
  const verified = catalogue?.verified ?? [];
  const verifiedIds = new Set(verified.map((m) => m.id));
  const others = (catalogue?.all ?? []).filter((m) => !verifiedIds.has(m.id));
  const known = verifiedIds.has(value) || others.some((m) => m.id === value);
  return (
    <select id={id} aria-label={label} className={INPUT} value={value} onChange={(e) => onChange(e.target.value)}>
      {!known ? <option value={value}>{value || '—'}</option> : null}
      {verified.length ? (
        <optgroup label={t('shell.harrowel.roster.verified')}>
          {verified.map((m) => (
            <option key={m.id} value={m.id}>
              {m.name}
            </option>
          ))}
        </optgroup>
      ) : null}
      {others.length ? (
        <optgroup label={t('shell.harrowel.roster.otherModels')}>
          {others.map((m) => (
            <option key={m.id} value={m.id}>
              {m.name}
            </option>
          ))}
        </optgroup>
      ) : null}
    </select>
  );
}

export interface RosterEditorProps {
  roster: Advocate[];
  minAdvocates: number;
  maxAdvocates: number;
  connections: ProviderConnectionEntry[];
  catalogues: Record<string, Catalogue>;
  chairProvider: string | null;
  chairModel: string | null;
  saving: boolean;
  onChange: (index: number, patch: Partial<Advocate>) => void;
  onPickProvider: (index: number, provider: string) => void;
  onAdd: () => void;
  onRemove: (index: number) => void;
  onChairProvider: (provider: string | null) => void;
  onChairModel: (model: string) => void;
  onSaveDefault: () => void;
}

function providerOptions(connections: ProviderConnectionEntry[], current: string | null) {
  const options = connections.map((c) => ({ id: c.id, label: typeof c.label === 'string' && c.label ? c.label : c.id }));
  if (current && !options.some((o) => o.id === current)) options.unshift({ id: current, label: current });
  return options;
}

export function RosterEditor(props: RosterEditorProps) {
  const { t } = useTranslation();
  const { personaName } = usePersonaName();
  const { roster, connections, catalogues } = props;
  return (
    <section data-testid="harrowel-roster" className="flex flex-col gap-3">
      {roster.map((advocate, index) => (
        <fieldset key={advocate.key} data-testid="harrowel-advocate" className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3">
          <legend className={cn('px-1 text-sm font-semibold', TONE_TEXT[colorOf(advocate.color)])}>{advocate.name || advocate.key}</legend>
          <div className="grid gap-2 sm:grid-cols-3">
            <input
              aria-label={t('shell.harrowel.roster.name')}
              className={INPUT}
              value={advocate.name}
              onChange={(e) => props.onChange(index, { name: e.target.value })}
            />
            <select
              aria-label={t('shell.harrowel.roster.provider')}
              className={INPUT}
              value={advocate.provider}
              onChange={(e) => props.onPickProvider(index, e.target.value)}
            >
              {providerOptions(connections, advocate.provider).map((o) => (
                <option key={o.id} value={o.id}>
                  {o.label}
                </option>
              ))}
            </select>
            <ModelSelect
              id={`model-${advocate.key}`}
              label={t('shell.harrowel.roster.model')}
              value={advocate.model}
              catalogue={catalogues[advocate.provider]}
              onChange={(model) => props.onChange(index, { model })}
            />
          </div>
          <textarea
            aria-label={t('shell.harrowel.roster.persona')}
            className={INPUT}
            rows={2}
            value={advocate.persona}
            onChange={(e) => props.onChange(index, { persona: e.target.value })}
          />
          <div className="flex items-center gap-1" role="group" aria-label={t('shell.harrowel.roster.color')}>
            {COLORS.map((color) => (
              <button
                key={color}
                type="button"
                aria-label={color}
                aria-pressed={advocate.color === color}
                onClick={() => props.onChange(index, { color })}
                className={cn('h-5 w-5 rounded-full', TONE_SWATCH[color], advocate.color === color && 'ring-2 ring-offset-1 ring-[hsl(var(--foreground))]')}
              />
            ))}
            {roster.length > props.minAdvocates ? (
              <button type="button" className={cn(BUTTON, 'ml-auto')} onClick={() => props.onRemove(index)}>
                <Trash2 className="h-4 w-4" aria-hidden />
                {t('shell.harrowel.roster.remove')}
              </button>
            ) : null}
          </div>
        </fieldset>
      ))}
      <div className="flex flex-wrap items-center gap-2">
        {roster.length < props.maxAdvocates ? (
          <button type="button" className={BUTTON} onClick={props.onAdd}>
            <Plus className="h-4 w-4" aria-hidden />
            {t('shell.harrowel.roster.add')}
          </button>
        ) : null}
      </div>
      <fieldset className="flex flex-col gap-2 rounded-lg border border-[hsl(var(--border))] p-3">
        <legend className="px-1 text-sm font-semibold text-[hsl(var(--primary))]">{t('shell.harrowel.roster.chair', { personaName })}</legend>
        <div className="grid gap-2 sm:grid-cols-2">
          <select
            aria-label={t('shell.harrowel.roster.chairProvider')}
            className={INPUT}
            value={props.chairProvider ?? ''}
            onChange={(e) => props.onChairProvider(e.target.value || null)}
          >
            <option value="">{t('shell.harrowel.roster.appDefault')}</option>
            {providerOptions(connections, props.chairProvider).map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </select>
          {props.chairProvider ? (
            <ModelSelect
              id="model-chair"
              label={t('shell.harrowel.roster.chairModel')}
              value={props.chairModel ?? ''}
              catalogue={catalogues[props.chairProvider]}
              onChange={props.onChairModel}
            />
          ) : null}
        </div>
      </fieldset>
      <button type="button" className={cn(BUTTON, 'self-start')} onClick={props.onSaveDefault} disabled={props.saving}>
        {props.saving ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden /> : null}
        {t('shell.harrowel.roster.saveDefault')}
      </button>
    </section>
  );
}
