// The main window's Presence chat: history, sending turns over the chat socket and, when the desktop
// companion runs, sharing every turn with it through the native turn lease. Nothing is ever resent by
// itself: a turn whose outcome is unclear blocks sending until the history proves what happened.
import { apiBaseUrl, apiFetch } from '../service';
import type { EventMessage } from '../service';
import { isPositiveSafeInteger } from './turn';
import { ChatSessions } from './chatSessions';
import { clockTime, isObject, nowIso } from './chatCore';

export { HEARTBEAT_MS } from './turn';
export {
  CHAT_STATUS_KEYS,
  INBOX_CHANGED_EVENT,
  STREAMING_ID,
  type AutomationNotices,
  type AutomationReceipt,
  type ChatDependencies,
  type ChatScope,
  type ChatSnapshot,
  type DraftRestore,
} from './chatCore';

export class ChatController extends ChatSessions {
  // ---- reactions ----

  react(messageId: string, dbId: number, emoji: string): void {
    const message = this.historyMessages.find((m) => m.id === messageId);
    if (!message || !isPositiveSafeInteger(dbId)) return;
    const current = this.reactionOverrides.get(dbId) ?? message.reactions;
    const active = !current.includes(emoji);
    this.reactionOverrides.set(dbId, active ? [...current, emoji] : current.filter((e) => e !== emoji));
    const queue = this.reactionQueues.get(dbId) ?? { chain: Promise.resolve(), count: 0, confirmed: null, failed: false };
    queue.count += 1;
    this.reactionQueues.set(dbId, queue);
    this.changed();
    queue.chain = queue.chain.then(async () => {
      try {
        const response = await apiFetch(`${apiBaseUrl()}/reactions/${dbId}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ emoji, active }),
        });
        if (!response.ok) throw new Error(`reaction failed: ${response.status}`);
        const body = (await response.json()) as unknown;
        const reactions = isObject(body) && Array.isArray(body.reactions) ? body.reactions : null;
        if (!reactions) throw new Error('reaction answer without reactions');
        queue.confirmed = reactions
          .map((r) => (isObject(r) && typeof r.emoji === 'string' ? r.emoji : typeof r === 'string' ? r : null))
          .filter((e): e is string => e !== null);
      } catch {
        queue.failed = true;
      } finally {
        queue.count -= 1;
        if (queue.count === 0) {
          if (queue.confirmed) this.reactionOverrides.set(dbId, queue.confirmed);
          if (queue.failed) {
            queue.failed = false;
            this.deps.toastError?.(this.deps.translate('shell.message.reactions.saveFailed'), {
              description: this.deps.translate('shell.message.reactions.saveFailedHint'),
              action: { label: this.deps.translate('shell.message.reactions.reload'), onClick: () => void this.reloadHistory() },
            });
          }
        }
        this.changed();
      }
    });
  }

  consumeDraftRestore(turnId: string): void {
    if (this.draftRestore?.turnId !== turnId) return;
    this.draftRestore = null;
    this.changed();
  }

  // ---- event socket ----

  handleServiceEvent(event: EventMessage): void {
    if (event.type === 'proactive_message') {
      const tag = typeof event.context_tag === 'string' ? event.context_tag.toUpperCase() : '';
      if (tag === 'SESSION_BOUNDARY' || tag === 'SPANISH') return;
      const text = [event.content, event.message, event.text].find((v): v is string => typeof v === 'string') ?? '';
      if (text) {
        this.proactiveMessages = [
          ...this.proactiveMessages,
          {
            id: `proactive-${this.proactiveMessages.length}-${Date.now()}`,
            author: 'qel',
            time: clockTime(),
            timestamp: nowIso(),
            origin: 'proactive',
            text,
            mood: 'neutral',
            reactions: [],
            contextTag: tag || null,
          },
        ];
        this.changed();
      }
      void this.reloadHistory();
      return;
    }
    if (event.type === 'automation_delivery') void this.handleAutomationDelivery(event);
  }

  private async handleAutomationDelivery(event: EventMessage): Promise<void> {
    const receipt = isObject(event.receipt) ? { ...event, ...event.receipt } : event;
    const type = receipt.receipt_type ?? receipt.type_of_receipt ?? receipt.kind;
    if (type !== 'chat_message') return;
    const scope = this.deps.scope();
    const companion =
      typeof scope.companionId === 'string' && scope.companionId.trim() ? scope.companionId.trim().toLowerCase() : scope.edition === 'tovik' ? 'qel' : '';
    const eventCompanion = typeof receipt.companion_id === 'string' ? receipt.companion_id.trim().toLowerCase() : '';
    if (receipt.user_id !== scope.userId || receipt.edition !== scope.edition || eventCompanion !== companion) return;
    if (this.attempt && !this.attempt.ended) return;
    const runId = String(receipt.run_id ?? '');
    const key = `${runId}|${String(receipt.dedupe_key ?? '')}|${String(receipt.receipt_id ?? '')}`;
    if (this.seenDeliveries.has(key)) return;
    this.seenDeliveries.add(key);
    await this.reloadHistory();
    const receiptId = Number(receipt.receipt_id);
    const message = this.historyMessages.find((m) => m.author === 'qel' && m.dbId === receiptId);
    const quiet = () => !this.disposed && !(this.attempt && !this.attempt.ended) && !this.foreignTurnActive();
    const notices = this.deps.automationNotices;
    if (!message || message.dbId === undefined || !notices || !quiet()) return;
    const routineTitle = message.routine?.title;
    let native: { allowed: boolean; permission: unknown } | null;
    try {
      native = await notices.nativePermission();
    } catch {
      native = { allowed: false, permission: null };
    }
    // Without the native facility only a routine's message goes to the browser's notifications.
    const may = native ? native.allowed : Boolean(routineTitle) && notices.browserGranted();
    if (!may || !(await notices.canNotifyRun(runId).catch(() => false)) || !quiet()) return;
    const persona = this.deps.personaName();
    const title = routineTitle || persona;
    const body = routineTitle ? message.text : this.deps.translate('presence.proactiveNotice', { productName: persona });
    try {
      if (native) {
        await notices.notifyNative(
          title,
          body,
          { messageId: message.dbId, runId, edition: scope.edition ?? '', userId: scope.userId ?? '', companionId: companion },
          native.permission,
        );
      } else {
        const tag = typeof receipt.dedupe_key === 'string' && receipt.dedupe_key ? receipt.dedupe_key : `automation-${runId}`;
        await notices.notifyBrowser(title, body, runId, tag);
      }
    } catch {
      // A notification that cannot be shown changes nothing in the chat.
    }
  }
}
