import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownText, sanitizeSvg } from './MarkdownText';
import { needsMarkdown, parseBlocks, parseInline, splitParagraphs } from './markdown';

vi.mock('react-i18next', () => ({ useTranslation: () => ({ t: (key: string) => key }) }));
vi.mock('mermaid', () => ({
  default: {
    initialize: vi.fn(),
    render: vi.fn(async (_id: string, source: string) => {
      if (source.includes('-->')) return { svg: '<svg data-kind="diagram"><g><text>ok</text></g></svg>' };
      throw new Error('Parse error');
    }),
  },
}));

describe('plain or Markdown', () => {
  it.each([
    ['Hallo, wie geht es dir?', false],
    ['2 * 3 = 6 and 4*5', false],
    ['Price: 5 - 3', false],
    ['Das ist **wichtig**', true],
    ['Das ist *schön*', true],
    ['Nutze `npm ci`', true],
    ['## Plan', true],
    ['- eins\n- zwei', true],
    ['1. eins', true],
    ['> zitiert', true],
    ['| a | b |\n| - | - |\n| 1 | 2 |', true],
    ['```\ncode\n```', true],
  ])('%j → %s', (text, expected) => {
    expect(needsMarkdown(text)).toBe(expected);
  });
});

describe('blocks', () => {
  it('reads fences, tables, headings, lists and quotes in order', () => {
    const blocks = parseBlocks(['# Titel', 'Text davor', '```ts', 'const a = 1;', '```', '| a | b |', '|:-|-:|', '| 1 | 2 |', '- x', '  weiter', '- y', '2) zwei', '> q'].join('\n'));
    expect(blocks).toEqual([
      { kind: 'heading', level: 1, text: 'Titel' },
      { kind: 'paragraph', text: 'Text davor' },
      { kind: 'fence', lang: 'ts', code: 'const a = 1;' },
      { kind: 'table', header: ['a', 'b'], rows: [['1', '2']] },
      { kind: 'list', ordered: false, items: ['x\nweiter', 'y'] },
      { kind: 'list', ordered: true, items: ['zwei'] },
      { kind: 'quote', lines: ['q'] },
    ]);
  });

  it.each([
    ['***beides***', [{ kind: 'strongEm', children: [{ kind: 'text', text: 'beides' }] }]],
    ['**fett**', [{ kind: 'strong', children: [{ kind: 'text', text: 'fett' }] }]],
    ['ein *wort*', [{ kind: 'text', text: 'ein ' }, { kind: 'em', children: [{ kind: 'text', text: 'wort' }] }]],
    ['`a*b*c`', [{ kind: 'code', text: 'a*b*c' }]],
    ['3 * 4 * 5', [{ kind: 'text', text: '3 * 4 * 5' }]],
  ])('inline %j', (text, expected) => {
    expect(parseInline(text)).toEqual(expected);
  });
});

describe('paragraph bubbles', () => {
  it.each([
    ['eins\n\nzwei\n\ndrei', ['eins', 'zwei', 'drei']],
    // A list item's indented continuation stays with it, blank line included.
    ['- item\n\n  weiter\n\nDanach', ['- item\n\n  weiter', 'Danach']],
    // Tabs count to the next multiple of four.
    ['1. item\n\n\tweiter', ['1. item\n\n\tweiter']],
    // Not indented far enough: a new paragraph.
    ['- item\n\n weiter', ['- item', ' weiter']],
    // A fence keeps its blank lines, even with a longer closing line.
    ['````\na\n\n```\nb\n````\n\nnach', ['````\na\n\n```\nb\n````', 'nach']],
  ])('%j', (text, expected) => {
    expect(splitParagraphs(text)).toEqual(expected);
  });
});

describe('hostile input', () => {
  const hostileMarkdown = [
    '<script>alert(1)</script> **fett**',
    '<img src=x onerror="alert(1)"> *x*',
    '[klick](javascript:alert(1)) `c`',
    '<a href="https://example.com">link</a> **a**',
    '<iframe src="https://example.com"></iframe>\n- item',
  ];
  it.each(hostileMarkdown)('renders %j as text only', (text) => {
    const { container } = render(<MarkdownText text={text} />);
    expect(container.querySelector('script, img, a, iframe')).toBeNull();
    expect(container.querySelectorAll('[onerror], [href]')).toHaveLength(0);
    // The markup itself stays visible as text.
    expect(container.textContent).toMatch(/<|\]\(/);
  });

  const hostileSvg = [
    '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><circle r="5"/></svg>',
    '<svg onload="alert(1)"><rect width="5" height="5" onclick="alert(2)"/></svg>',
    '<svg><foreignObject><div onmouseover="alert(1)">x</div></foreignObject><circle r="1"/></svg>',
    '<svg><style>circle{fill:url(javascript:alert(1))}</style><circle r="1"/></svg>',
    '<svg><a href="javascript:alert(1)"><text>x</text></a></svg>',
    '<svg><animate attributeName="href" to="javascript:alert(1)"/><circle r="1"/></svg>',
  ];
  it.each(hostileSvg)('sanitises %j', (source) => {
    const { container } = render(<MarkdownText text={'```svg\n' + source + '\n```'} />);
    const figure = container.querySelector('[data-testid="svg-figure"]');
    expect(figure).not.toBeNull();
    expect(figure!.querySelector('script, foreignObject, foreignobject, style')).toBeNull();
    for (const element of Array.from(figure!.querySelectorAll('*'))) {
      for (const attribute of Array.from(element.attributes)) {
        expect(attribute.name.startsWith('on')).toBe(false);
        expect(attribute.value).not.toMatch(/javascript:/i);
      }
    }
  });

  it('shows the failure text when nothing of the SVG is left', () => {
    expect(sanitizeSvg('<script>alert(1)</script>')).toBeNull();
    const { getByTestId } = render(<MarkdownText text={'```svg\n<div>no svg</div>\n```'} />);
    expect(getByTestId('svg-failed').textContent).toBe('common.visual.svgFailed');
  });
});

describe('fences', () => {
  it('labels a code block with its language', () => {
    const { getByTestId } = render(<MarkdownText text={'```python\nprint(1)\n```'} />);
    expect(getByTestId('code-block').textContent).toBe('pythonprint(1)');
  });

  it('draws a diagram through the lazily loaded library, strict and dark', async () => {
    const { findByTestId } = render(<MarkdownText text={'```mermaid\ngraph TD\n  A --> B\n```'} />);
    expect((await findByTestId('diagram')).innerHTML).toContain('data-kind="diagram"');
    const mermaid = (await import('mermaid')).default;
    expect(mermaid.initialize).toHaveBeenCalledTimes(1);
    expect(mermaid.initialize).toHaveBeenCalledWith(expect.objectContaining({ securityLevel: 'strict', theme: 'dark', fontSize: 13 }));
  });

  it('shows invalid diagram source with the failure text', async () => {
    const { findByTestId } = render(<MarkdownText text={'```mermaid\nnot a diagram\n```'} />);
    const failed = await findByTestId('diagram-failed');
    expect(failed.textContent).toContain('common.visual.diagramFailed');
    expect(failed.textContent).toContain('not a diagram');
  });
});
