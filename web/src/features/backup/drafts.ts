// Editor drafts live only in local storage; a backup or restore taken over them would lose them.

const DRAFT_PREFIXES = ['qel.journal.draft.', 'qel.yeltrane.document.draft.'];
const CONTENT_NODES = new Set(['image', 'drawing', 'horizontalRule']);

type Node = Record<string, unknown>;

function isNode(value: unknown): value is Node {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function pending(): Error {
  return new Error('draft_pending');
}

// True when the node or anything below it holds text, an image, a drawing or a rule.
function holdsContent(node: unknown): boolean {
  if (!isNode(node)) throw pending();
  if (node.type === 'text' && typeof node.text === 'string' && node.text.trim() !== '') return true;
  if (typeof node.type === 'string' && CONTENT_NODES.has(node.type)) return true;
  if (node.content === undefined) return false;
  if (!Array.isArray(node.content)) throw pending();
  return node.content.some(holdsContent);
}

function isEmptyParagraph(node: unknown): boolean {
  if (!isNode(node) || node.type !== 'paragraph') return false;
  return node.content === undefined || (Array.isArray(node.content) && node.content.length === 0);
}

function draftIsEmpty(raw: string): boolean {
  const draft: unknown = JSON.parse(raw);
  if (!isNode(draft)) throw pending();
  const { doc, title, savedAt, revision } = draft;
  if (typeof doc !== 'string' || typeof title !== 'string' || typeof savedAt !== 'number' || typeof revision !== 'number') throw pending();
  const tree: unknown = JSON.parse(doc);
  if (!isNode(tree) || tree.type !== 'doc' || !Array.isArray(tree.content)) throw pending();
  if (title.trim() !== '') return false;
  if (tree.content.some(holdsContent)) return false;
  return tree.content.every(isEmptyParagraph);
}

/** Throws "draft_pending" while any journal or document draft is stored that is not empty. */
export function assertNoPendingDrafts(storage: Storage = window.localStorage): void {
  for (let index = 0; index < storage.length; index += 1) {
    const key = storage.key(index);
    if (key === null || !DRAFT_PREFIXES.some((prefix) => key.startsWith(prefix))) continue;
    let empty: boolean;
    try {
      empty = draftIsEmpty(storage.getItem(key) ?? '');
    } catch {
      throw pending();
    }
    if (!empty) throw pending();
  }
}
