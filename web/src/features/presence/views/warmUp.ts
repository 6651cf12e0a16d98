// Typing to a companion that runs on the built-in local model asks the service to get that model ready,
// at most once a minute.
import { apiPost } from '../../../lib/service/client';

export const WARM_INTERVAL_MS = 60_000;

export function createWarmUp(post: () => Promise<unknown>, now: () => number = Date.now): () => boolean {
  let last = -Infinity;
  return () => {
    const at = now();
    if (at - last < WARM_INTERVAL_MS) return false;
    last = at;
    // A model that cannot be prepared shows itself on the reply; nothing to tell here.
    post().catch(() => {});
    return true;
  };
}

export const warmBuiltinModel = createWarmUp(() => apiPost('/api/builtin-model/server/warm', {}));
