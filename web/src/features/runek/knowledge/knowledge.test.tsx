import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { SafeMarkdown, markdownBlocks } from './SafeMarkdown';
import { markSeenIn, sourceNavigation } from './knowledge';

describe('source navigation', () => {
  it.each([
    [
      { kind: 'vault', relative_path: 'a/b.md' },
      { area: 'vault', target: { view: 'vault', kind: 'document', path: 'a/b.md' } },
    ],
    [
      { kind: 'view', view: 'seskar', entity_id: 'r1' },
      { area: 'seskar', target: { view: 'seskar', kind: 'research', runId: 'r1' } },
    ],
    [
      { kind: 'view', view: 'harrowel', entity_id: 'd1' },
      { area: 'harrowel', target: { view: 'harrowel', kind: 'debate', debateId: 'd1' } },
    ],
    [
      { kind: 'view', view: 'ulko', entity_id: 'm/1' },
      { area: 'ulko', target: { view: 'ulko', kind: 'meeting', path: 'm/1' } },
    ],
    [{ kind: 'view', view: 'yeltrane', entity_id: 'x' }, { area: 'travel' }],
    [{ kind: 'view', view: 'mail', entity_id: 'x' }, { area: 'mail' }],
    [{ kind: 'view', view: 'news' }, null],
    [null, null],
  ])('%j', (target, nav) => {
    expect(sourceNavigation(target)).toEqual(nav);
  });

  it('marks every copy of an entry seen', () => {
    expect(markSeenIn([{ id: 'a' }, { id: 'b', surfaced_at: null }], 'b', 'now')).toEqual([{ id: 'a' }, { id: 'b', surfaced_at: 'now' }]);
  });
});

describe('markdown', () => {
  it('splits headings, lists, quotes, code and paragraphs', () => {
    expect(markdownBlocks('# Title\nline one\nline two\n\n- a\n- b\n1. c\n> said\n```\n<b>x</b>\n```')).toEqual([
      { kind: 'heading', level: 1, text: 'Title' },
      { kind: 'paragraph', text: 'line one line two' },
      { kind: 'list', ordered: false, items: ['a', 'b'] },
      { kind: 'list', ordered: true, items: ['c'] },
      { kind: 'quote', text: 'said' },
      { kind: 'code', text: '<b>x</b>' },
    ]);
  });

  it.each([
    ['<script>alert(1)</script>', '<script>alert(1)</script>'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['[click](javascript:alert(1))', 'click'],
    ['**bold** and *it* and `code` and [[Page]]', 'bold and it and code and Page'],
  ])('%s is shown as text, never as markup', (source, text) => {
    const { container } = render(<SafeMarkdown source={source} />);
    expect(container.textContent).toBe(text);
    expect(container.querySelector('script, img, a, iframe')).toBeNull();
  });
});
