// A fault inside one area (or the palette, or one tab) stays inside it: the area shows its own error
// with a retry, and the shell around it keeps working.
import { QueryClientContext } from '@tanstack/react-query';
import { Component, type ContextType, type ErrorInfo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';

interface Props {
  /** The area's name as the user sees it. */
  label: string;
  /** Where the fault is logged from, e.g. "inbox". */
  scope: string;
  /** The fallback is drawn compactly (inside a tab or a dialog). */
  compact?: boolean;
  /** Puts the fallback into the place the children would have been drawn in (an overlay, say). */
  frame?: (notice: ReactNode) => ReactNode;
  children: ReactNode;
}

interface State {
  failed: boolean;
  attempt: number;
}

function AreaErrorNotice({ label, compact, onRetry }: { label: string; compact?: boolean; onRetry: () => void }) {
  const { t } = useTranslation();
  return (
    <div
      role="alert"
      data-testid="area-error"
      className={compact ? 'flex flex-col items-start gap-2 p-4 text-sm' : 'flex flex-1 flex-col items-center justify-center gap-3 p-8 text-center text-sm'}
    >
      <p className="font-medium">{t('shell.areaError.title', { area: label })}</p>
      <p className="text-[hsl(var(--muted-foreground))]">{t('shell.areaError.body')}</p>
      <button type="button" className="rounded-md border border-[hsl(var(--border))] px-3 py-1" onClick={onRetry}>
        {t('shell.areaError.retry')}
      </button>
    </div>
  );
}

export class AreaErrorBoundary extends Component<Props, State> {
  static override contextType = QueryClientContext;
  declare context: ContextType<typeof QueryClientContext>;
  override state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[area] ${this.props.scope} failed`, error, info.componentStack);
  }

  private retry = () => {
    // The answers the failed area drew from are still cached; drawing them again would fail the same
    // way, so those no screen shows any more are dropped and read anew.
    this.context?.removeQueries({ type: 'inactive' });
    this.setState((state) => ({ failed: false, attempt: state.attempt + 1 }));
  };

  override render(): ReactNode {
    if (this.state.failed) {
      const notice = <AreaErrorNotice label={this.props.label} compact={this.props.compact} onRetry={this.retry} />;
      return this.props.frame ? this.props.frame(notice) : notice;
    }
    // A retry mounts the area afresh, so it loads its answers again.
    return <AreaAttempt key={this.state.attempt}>{this.props.children}</AreaAttempt>;
  }
}

function AreaAttempt({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
