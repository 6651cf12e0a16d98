// The inbox's attention count, reloaded whenever proposals change.
import { useEffect, useState } from 'react';
import { apiGet } from '../../lib/service';
import { SHELL_EVENTS } from '../../lib/shell/targets';

export function useInboxBadge(enabled: boolean): number {
  const [count, setCount] = useState(0);
  useEffect(() => {
    if (!enabled) return;
    let active = true;
    let generation = 0;
    const load = () => {
      const mine = ++generation;
      apiGet<{ attention_count?: unknown }>('/api/runek/inbox/summary')
        .then((answer) => {
          const n = answer?.attention_count;
          if (active && mine === generation) setCount(typeof n === 'number' && Number.isFinite(n) && n > 0 ? Math.floor(n) : 0);
        })
        .catch(() => {
          if (active && mine === generation) setCount(0);
        });
    };
    load();
    window.addEventListener(SHELL_EVENTS.inboxChanged, load);
    return () => {
      active = false;
      window.removeEventListener(SHELL_EVENTS.inboxChanged, load);
    };
  }, [enabled]);
  return enabled ? count : 0;
}
