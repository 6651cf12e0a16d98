// Checking an imported memory candidate again, with the import's current scope and model.
import { apiGet, apiPost } from '../service/client';
import { importErrorCode, type ImportErrorCode } from './errors';

export interface RecheckContext {
  scope_token: string;
  provider: { available: boolean; external: boolean; revision: string | number };
}

export class RecheckError extends Error {
  constructor(readonly code: ImportErrorCode) {
    super(code);
    this.name = 'RecheckError';
  }
}

/**
 * Reads the import context, asks the user (external or local model), and runs the candidate's check.
 * Answers false when the user says no; throws a RecheckError with the import screen's code otherwise.
 */
export async function memoryImportRecheck(candidateId: string, ask: (external: boolean) => Promise<boolean>): Promise<boolean> {
  let context: RecheckContext;
  try {
    context = await apiGet<RecheckContext>('/api/memory-import/context');
  } catch (error) {
    throw new RecheckError(importErrorCode(error));
  }
  if (!context?.provider?.available) throw new RecheckError('provider_unavailable');
  if (!(await ask(!!context.provider.external))) return false;
  let answer: { status?: string };
  try {
    answer = await apiPost(`/api/memory-import/candidates/${encodeURIComponent(candidateId)}/check`, {
      scope_token: context.scope_token,
      provider_revision: context.provider.revision,
    });
  } catch (error) {
    throw new RecheckError(importErrorCode(error));
  }
  if (answer?.status === 'unavailable') throw new RecheckError('check_failed');
  return true;
}
