// The moment editor's rules: its starting form, its checks, and the seed a chat message gives a capture.
import { codePoints, cutCodePoints, REQUEST_TOPICS_MAX, SUMMARY_MAX, TITLE_MAX, TOPIC_LABEL_MAX, type PalluEntry, type RecallPolicy } from './api';

export type EditorPerspective = 'user' | 'shared' | 'companion';

export interface EditorSeed {
  title: string;
  meaning: string | null;
  perspective: EditorPerspective;
  recall: RecallPolicy;
}

export interface EditorForm {
  title: string;
  meaning: string;
  perspective: EditorPerspective;
  recall: RecallPolicy;
  topicIds: string[];
  newTopic: string;
}

export interface EditorResult {
  title: string;
  meaning: string | null;
  perspective: EditorPerspective;
  recall: RecallPolicy;
  topicIds: string[];
  newTopicLabel: string | null;
}

export interface EditorError {
  key: string;
  values?: Record<string, number>;
}

/** The companion's own perspective stays only on an evidenced proposal of the companion or the extractor. */
export function companionPermitted(entry: PalluEntry | null | undefined): boolean {
  return Boolean(entry && entry.perspective === 'companion' && (entry.proposed_by === 'companion' || entry.proposed_by === 'extractor'));
}

export function initialForm(entry: PalluEntry | null | undefined, seed?: EditorSeed | null): EditorForm {
  let perspective: EditorPerspective = seed?.perspective ?? 'shared';
  if (entry) {
    const p = entry.perspective;
    perspective = p === 'unresolved' || (p === 'companion' && !companionPermitted(entry)) ? 'shared' : p;
  }
  return {
    title: entry?.title ?? seed?.title ?? '',
    meaning: entry?.shared_summary ?? seed?.meaning ?? '',
    perspective,
    recall: entry?.recall_policy ?? seed?.recall ?? 'never',
    topicIds: entry ? entry.topics.map((topic) => topic.id) : [],
    newTopic: '',
  };
}

/** Adds or removes a topic chip; a fourth one is refused. */
export function toggleTopic(chosen: string[], id: string): { topicIds: string[]; error: EditorError | null } {
  if (chosen.includes(id)) return { topicIds: chosen.filter((t) => t !== id), error: null };
  if (chosen.length >= REQUEST_TOPICS_MAX) return { topicIds: chosen, error: { key: 'shell.pallu.editor.errors.tooManyTopics' } };
  return { topicIds: [...chosen, id], error: null };
}

export function submitEditor(form: EditorForm, permitted: boolean): { result: EditorResult } | { error: EditorError } {
  const title = form.title.trim();
  const meaning = form.meaning.trim();
  const label = form.newTopic.trim().replace(/\s+/g, ' ');
  if (!title) return { error: { key: 'shell.pallu.editor.errors.titleRequired' } };
  if (codePoints(title) > TITLE_MAX) return { error: { key: 'shell.pallu.editor.errors.titleTooLong', values: { formattedTitleMaximum: TITLE_MAX } } };
  if (codePoints(meaning) > SUMMARY_MAX)
    return { error: { key: 'shell.pallu.editor.errors.summaryTooLong', values: { formattedSummaryMaximum: SUMMARY_MAX } } };
  if (form.recall === 'presence' && !meaning) return { error: { key: 'shell.pallu.editor.errors.recallNeedsMeaning' } };
  if (form.perspective === 'companion' && !permitted) return { error: { key: 'shell.pallu.editor.errors.companionNotPermitted' } };
  if (codePoints(label) > TOPIC_LABEL_MAX)
    return { error: { key: 'shell.pallu.editor.errors.topicTooLong', values: { formattedTopicMaximum: TOPIC_LABEL_MAX } } };
  return {
    result: { title, meaning: meaning || null, perspective: form.perspective, recall: form.recall, topicIds: [...form.topicIds], newTopicLabel: label || null },
  };
}

const SINGLE_URL = /^https?:\/\/\S+$/i;
const HAS_URL = /https?:\/\/\S/i;

/** The hand-over of a saved chat message. */
export interface CaptureMessage {
  text: string;
  savedId: number | null;
  attachments?: unknown[];
  attachmentCount?: number;
}

export function hasAttachments(message: CaptureMessage): boolean {
  return (message.attachments?.length ?? 0) > 0 || (message.attachmentCount ?? 0) > 0;
}

export function firstSentence(normalized: string): string {
  const end = /[.!?] /.exec(normalized);
  return end ? normalized.slice(0, end.index + 1) : normalized;
}

export function captureSeed(message: CaptureMessage): EditorSeed & { titleFallback: 'image' | 'moment' | null } {
  const trimmed = message.text.trim();
  const normalized = trimmed.replace(/\s+/g, ' ');
  let title = '';
  let titleFallback: 'image' | 'moment' | null = null;
  if (normalized) {
    const sentence = firstSentence(normalized);
    title = codePoints(sentence) > TITLE_MAX ? `${cutCodePoints(sentence, TITLE_MAX - 1).trimEnd()}…` : sentence;
  } else {
    titleFallback = hasAttachments(message) ? 'image' : 'moment';
  }
  const meaningful = trimmed !== '' && !SINGLE_URL.test(trimmed);
  return {
    title,
    titleFallback,
    meaning: meaningful ? cutCodePoints(trimmed, SUMMARY_MAX) : null,
    perspective: 'shared',
    recall: meaningful ? 'presence' : 'never',
  };
}

export function captureKind(message: CaptureMessage, sourceIds: number[]): 'artifact' | 'moment' {
  return sourceIds.length === 1 && (hasAttachments(message) || HAS_URL.test(message.text)) ? 'artifact' : 'moment';
}
