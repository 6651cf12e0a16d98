import { describe, expect, it } from 'vitest';
import { filterItems, proposalSummary, readReply, sortItems, speakerBlocks, splitDetails, tagChips, ticketMarkdown, type UlkoItem } from './documents';

const item = (over: Partial<UlkoItem>): UlkoItem => ({ path: 'p', title: '', kind: 'transcript', tags: [], participants: [], name: '', ...over });

describe('speaker blocks', () => {
  it('groups lines by speaker, keeps the time, gives palette slots in order of appearance', () => {
    const blocks = speakerBlocks(
      [
        'Before anyone',
        '**Anna**',
        '*00:01*',
        'Hi',
        '  ',
        'there',
        '** Ben **',
        'Yo',
        '**Anna**',
        '*00:09*',
        'Back',
        '**C**',
        '**D**',
        '**E**',
        '**F**',
        '**G**',
        'seventh',
      ].join('\n'),
    );
    expect(blocks.map((b) => [b.speaker, b.time, b.lines, b.colour])).toEqual([
      [null, null, ['Before anyone'], 0],
      ['Anna', '00:01', ['Hi', 'there'], 1],
      ['Ben', '00:01', ['Yo'], 2],
      ['Anna', '00:09', ['Back'], 1],
      ['G', '00:09', ['seventh'], 3],
    ]);
  });

  it('markup in a line stays that line of text', () => {
    const blocks = speakerBlocks('**<b>Eve</b>**\n<img src=x onerror=alert(1)>');
    expect(blocks).toEqual([{ speaker: '<b>Eve</b>', time: null, lines: ['<img src=x onerror=alert(1)>'], colour: 0 }]);
  });
});

describe('note with a full transcript', () => {
  it.each([
    [
      'the note without its closing rule, the transcript without the tags',
      '# N\n\ntext\n\n---\n<details>\n<summary>Full</summary>\n**A**\nhi\n</details>\n',
      '# N\n\ntext',
      '\n\n**A**\nhi\n\n',
    ],
    ['markup after the split stays text', 'n\n<details><summary>x</summary><script>x()</script></details>', 'n', '<script>x()</script>'],
  ])('%s', (_name, content, note, transcript) => {
    expect(splitDetails(content)).toEqual({ note, transcript });
  });
  it('content without the marker is not split', () => expect(splitDetails('plain <detail> text')).toBeNull());
});

describe('overview rules', () => {
  const items = [
    item({ path: 'a', title: 'Beta', tags: ['x', 'y'], created: '2026-01-02', participants: ['Jörg'] }),
    item({ path: 'b', title: 'alpha', tags: ['y'], created: '2026-01-03' }),
    item({ path: 'c', title: 'Gamma', tags: ['z', 'y', 'x'] }),
  ];
  it('sorts by created descending with missing values last, titles by collation', () => {
    expect(sortItems(items, 'created', 'en').map((i) => i.path)).toEqual(['b', 'a', 'c']);
    expect(sortItems(items, 'title', 'en').map((i) => i.path)).toEqual(['b', 'a', 'c']);
  });
  it('searches title, participants, tags and name; every chosen tag must be present', () => {
    expect(filterItems(items, '  JÖRG ', [], 'de').map((i) => i.path)).toEqual(['a']);
    expect(filterItems(items, '', ['x', 'y'], 'en').map((i) => i.path)).toEqual(['a', 'c']);
  });
  it('lists tags most frequent first, ties in collation order', () => {
    expect(tagChips(items, 'en')).toEqual(['y', 'x', 'z']);
  });
});

describe('assistance replies', () => {
  const proposal = { type: 'proposal', action: 'rename_speaker', args: { from: 'S1', to: 'Anna' }, message: '' };
  it('a proposal with a selection is a plain answer; a ticket draft stays a ticket', () => {
    expect(readReply(proposal, false).kind).toBe('proposal');
    expect(readReply(proposal, true).kind).toBe('answer');
    const ticket = readReply({ type: 'proposal', action: 'draft_ticket', args: { title: 'T', description: 'D', labels: ['a', 3] } }, true);
    expect(ticket.ticket).toEqual({ title: 'T', description: 'D', labels: ['a'] });
  });
  it('marks partial context from the reply or its provenance', () => {
    expect(readReply({ type: 'answer', message: 'x', provenance: { context_partial: true } }, false).partial).toBe(true);
    expect(readReply({ type: 'answer', message: 'x', context_partial: true }, false).partial).toBe(true);
    expect(readReply({ type: 'answer', message: 'x' }, false).partial).toBe(false);
  });
  it.each([
    [{ action: 'rename_speaker', args: { from: 'S1', to: 'Anna' } }, 'S1 → Anna'],
    [{ action: 'set_tags', args: { tags: ['a', 'b'] } }, 'a, b'],
    [{ action: 'set_tags', args: { tags: [] } }, '(none)'],
    [{ action: 'replace_text', args: { find: 'x'.repeat(50), replace: 'short' } }, `„${'x'.repeat(40)}…" → „short"`],
    [{ action: 'set_title', args: { title: 'T' } }, ''],
  ])('summary of %j', (proposal, summary) => {
    expect(proposalSummary(proposal, '(none)')).toBe(summary);
  });
  it('copies a ticket as Markdown, the labels line only when there are labels', () => {
    expect(ticketMarkdown({ title: 'T', description: 'D', labels: ['a', 'b'] }, 'Labels')).toBe('# T\n\nD\n\nLabels: a, b');
    expect(ticketMarkdown({ title: 'T', description: 'D', labels: [] }, 'Labels')).toBe('# T\n\nD');
  });
});
