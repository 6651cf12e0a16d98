// Estimated and recorded provider cost of a run, as the debate and research areas show it.
import { localeOf, type Language } from '../format/format';

/** US dollars in the UI language: four decimals for small amounts other than 0, else two. */
export function formatCostUsd(value: number, language: Language): string {
  const digits = value !== 0 && Math.abs(value) < 10 ? 4 : 2;
  return new Intl.NumberFormat(localeOf(language), { style: 'currency', currency: 'USD', minimumFractionDigits: digits, maximumFractionDigits: digits }).format(
    value,
  );
}

export interface CostParts {
  estimate: string | null;
  actual: string | null;
  difference: { text: string; tone: 'amber' | 'green' | 'plain' } | null;
}

const amount = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** What the cost display shows; null when there is nothing to show. A difference needs an estimate above 0. */
export function costParts(estimated: unknown, actual: unknown, language: Language): CostParts | null {
  const estimate = amount(estimated);
  const recorded = amount(actual);
  const hasEstimate = estimate !== null && estimate > 0;
  if (!hasEstimate && recorded === null) return null;
  let difference: CostParts['difference'] = null;
  if (hasEstimate && recorded !== null) {
    const ratio = (recorded - estimate) / estimate;
    const percent = ratio * 100;
    difference = {
      text: new Intl.NumberFormat(localeOf(language), { style: 'percent', maximumFractionDigits: 0, signDisplay: 'always' }).format(ratio),
      tone: percent > 15 ? 'amber' : percent < -15 ? 'green' : 'plain',
    };
  }
  return {
    estimate: hasEstimate ? formatCostUsd(estimate, language) : null,
    actual: recorded !== null ? formatCostUsd(recorded, language) : null,
    difference,
  };
}
