// Two panes: the assistance column on the left (wide windows only) beside the area's content.
import { useEffect, useState, type ReactNode } from 'react';
import { readSession } from '../service';

const WIDE_QUERY = '(min-width: 768px)';

function useWide(): boolean {
  const [wide, setWide] = useState(() => typeof window.matchMedia !== 'function' || window.matchMedia(WIDE_QUERY).matches);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(WIDE_QUERY);
    const onChange = () => setWide(query.matches);
    query.addEventListener('change', onChange);
    return () => query.removeEventListener('change', onChange);
  }, []);
  return wide;
}

export interface AreaSplitLayoutProps {
  left: ReactNode;
  right: ReactNode;
  leftWidth?: string;
  /** Re-creates the left pane when the user's companion changes. */
  companionKey?: string | null;
}

export function AreaSplitLayout({ left, right, leftWidth = 'clamp(272px, 20vw, 304px)', companionKey }: AreaSplitLayoutProps) {
  const wide = useWide();
  const key = companionKey ?? readSession().user?.companion_id ?? '';
  if (!wide) return <div className="flex min-h-0 flex-1 flex-col">{right}</div>;
  return (
    <div className="flex min-h-0 flex-1">
      <aside
        key={key}
        className="min-h-0 shrink-0 overflow-y-auto border-r border-[hsl(var(--border))]"
        style={{ width: leftWidth }}
        data-testid="area-split-left"
      >
        {left}
      </aside>
      <div className="flex min-h-0 min-w-0 flex-1 flex-col">{right}</div>
    </div>
  );
}
