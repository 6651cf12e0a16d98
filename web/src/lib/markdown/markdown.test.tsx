import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownText, sanitizeSvg } from './MarkdownText';
import { needsMarkdown, parseBlocks, parseInline, splitParagraphs } from './markdown';

vi.mock('react-i18next', () => ({ useTranslation: () => ({ t: (key: string) => key }) }));
vi.mock('mermaid', () => ({
  default: {
    initialize: vi.fn(),
    render: vi.fn(async (_id: string, source: string) => {
      if (source.includes('remote'))
        return {
          svg: '<svg data-kind="diagram"><style>@import url(https://example.com/a.css); .n{fill:url(https://example.com/p.svg#g)}</style><defs><marker id="m"/></defs><image href="https://example.com/p.png"/><a href="https://example.com"><text>label</text></a><path marker-end="url(#m)" fill="url(https://example.com/q.svg#p)"/></svg>',
        };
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
    const blocks = parseBlocks(
      ['# Titel', 'Text davor', '```ts', 'const a = 1;', '```', '| a | b |', '|:-|-:|', '| 1 | 2 |', '- x', '  weiter', '- y', '2) zwei', '> q'].join('\n'),
    );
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
    [
      'ein *wort*',
      [
        { kind: 'text', text: 'ein ' },
        { kind: 'em', children: [{ kind: 'text', text: 'wort' }] },
      ],
    ],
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

describe('shapes that once cost time growing with the square of their length', () => {
  const run = (n: number, line: string) => Array.from({ length: n }, () => line).join('\n');
  it.each([
    ['a closed fence after many openings', `${run(300, '```js')}\n\`\`\`py\ncode\n\`\`\``, true],
    // Blank runs followed by what could begin a list or a table are still plain text.
    ['a blank run, then a dash', `text\n${run(3000, '')}-`, false],
    ['a blank run of spaces, then a pipe', `text\n${run(3000, '  ')}|x`, false],
    ['a long dash line', `|${'-'.repeat(5000)}x`, false],
    ['a pipe row over a dash line', `| a | b |\n|${'-'.repeat(5000)}|`, true],
  ])('%s', (_name, text, formatted) => {
    expect(needsMarkdown(text)).toBe(formatted);
  });

  it('closes the first opening at the first closing line, whatever lies between', () => {
    expect(parseBlocks(`${run(200, '```js')}\ncode\n\`\`\`\nafter`)).toEqual([
      { kind: 'fence', lang: 'js', code: `${run(199, '```js')}\ncode` },
      { kind: 'paragraph', text: 'after' },
    ]);
    // With no closing line at all, every line stays as text.
    expect(parseBlocks(`${run(200, '```js')}\n**x**`)).toEqual([{ kind: 'paragraph', text: `${run(200, '```js')}\n**x**` }]);
  });

  it('cuts a reply with a very long blank run into its two bubbles', () => {
    expect(splitParagraphs(`eins${'\n'.repeat(200_000)}zwei`)).toEqual(['eins', 'zwei']);
    // A list item whose continuation comes after a long blank run keeps the run (and does not overflow).
    const kept = splitParagraphs(`- item${'\n'.repeat(200_000)}  weiter`);
    expect(kept).toHaveLength(1);
    expect(kept[0]!.endsWith('  weiter')).toBe(true);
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

  // Drawings fetch nothing from elsewhere and link nowhere; their own text and inner references stay.
  const remoteSvg = [
    '<svg><image href="https://example.com/p.png"/><circle r="1"/></svg>',
    '<svg><image xlink:href="https://example.com/p.png"/><circle r="1"/></svg>',
    '<svg><a href="https://example.com"><text>x</text></a></svg>',
    '<svg><use href="https://example.com/s.svg#i"/><circle r="1"/></svg>',
    '<svg><rect width="5" height="5" fill="url(https://example.com/p.svg#p)"/></svg>',
    '<svg><filter id="f"><feImage href="https://example.com/p.png"/></filter><circle r="1"/></svg>',
  ];
  const fetchesNothing = (root: Element) => {
    expect(root.querySelector('a, image, use, feImage, feimage')).toBeNull();
    for (const element of Array.from(root.querySelectorAll('*'))) {
      for (const attribute of Array.from(element.attributes)) expect(`${attribute.name}=${attribute.value}`).not.toMatch(/https?:|href=/i);
    }
    for (const style of Array.from(root.querySelectorAll('style'))) expect(style.textContent).not.toMatch(/https?:|@import/i);
  };
  it.each(remoteSvg)('keeps %j local', (source) => {
    const { container } = render(<MarkdownText text={'```svg\n' + source + '\n```'} />);
    const figure = container.querySelector('[data-testid="svg-figure"]');
    expect(figure).not.toBeNull();
    fetchesNothing(figure!);
  });

  it('keeps a diagram local, with its labels and inner references', async () => {
    const { findByTestId } = render(<MarkdownText text={'```mermaid\ngraph TD\n  remote --> B\n```'} />);
    const diagram = await findByTestId('diagram');
    fetchesNothing(diagram);
    expect(diagram.textContent).toContain('label');
    expect(diagram.querySelector('path')?.getAttribute('marker-end')).toBe('url(#m)');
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
