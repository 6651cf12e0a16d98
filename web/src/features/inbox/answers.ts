// The shapes of the inbox's answers; an answer out of shape shows the inbox's own load error.
import { any, bool, type Check, nullable, num, obj, opt, optList, record, shaped, str, where } from '../../lib/service/answerShape';
import type { Proposal, ProposalStatus, TaskList } from './proposals';

export const proposal: Check<Proposal> = obj({
  id: str,
  proposal_type: str,
  // A status this screen does not know is shown as such, with nothing to do.
  status: where((value): value is ProposalStatus => typeof value === 'string'),
  revision: num,
  digest: str,
  payload: record(any),
  updated_at: opt(str),
  source_kind: opt(str),
  source_target: opt(nullable(obj({ session_id: opt(str), message_id: opt(num) }))),
  result_kind: opt(nullable(str)),
  result_ref: opt(nullable(str)),
  error_code: opt(nullable(str)),
  action_paused: opt(nullable(bool)),
});

export const inboxPage = obj({ items: optList(proposal), timezone: opt(str) });
export const inboxSummary = obj({ attention_count: opt(num) });
const taskList: Check<TaskList> = obj({ slug: str, name: str });
export const taskLists = obj({ lists: optList(taskList) });

export { shaped };
