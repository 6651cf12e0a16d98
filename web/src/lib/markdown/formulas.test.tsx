import { render, waitFor } from '@testing-library/react';
import katex from 'katex';
import { describe, expect, it, vi } from 'vitest';
import { MarkdownText, renderFormula } from './MarkdownText';
import { needsMarkdown, parseBlocks, parseInline, type Inline } from './markdown';

vi.mock('react-i18next', () => ({ useTranslation: () => ({ t: (key: string) => key }) }));

const math = (tex: string, display = false): Inline => ({ kind: 'math', tex, display });
const text = (value: string): Inline => ({ kind: 'text', text: value });

describe('finding formulas', () => {
  it.each<[string, Inline[]]>([
    ['Die Fläche ist $a^2$.', [text('Die Fläche ist '), math('a^2'), text('.')]],
    ['$x$ und $y$', [math('x'), text(' und '), math('y')]],
    ['Summe $$\\sum_{i=1}^n i$$ fertig', [text('Summe '), math('\\sum_{i=1}^n i', true), text(' fertig')]],
    ['über Zeilen $$a\n+ b$$', [text('über Zeilen '), math('a\n+ b', true)]],
    // Prices stay text: a space before the closing dollar, or a digit right after it.
    ['Es kostet $5 und $6.', [text('Es kostet $5 und $6.')]],
    ['zwischen $5 bis $10', [text('zwischen $5 bis $10')]],
    ['$x$5', [text('$x$5')]],
    ['$ x $', [text('$ x $')]],
    // Escaped dollars are dollar signs, also inside a would-be formula.
    ['\\$x\\$ kostet', [text('$x$ kostet')]],
    ['$a\\$b$', [math('a\\$b')]],
    // Code spans keep their dollars.
    ['`echo $HOME$` und $x$', [{ kind: 'code', text: 'echo $HOME$' }, text(' und '), math('x')]],
    // Unbalanced delimiters stay text.
    ['nur $x und weiter', [text('nur $x und weiter')]],
    ['$$x$ halb', [text('$$x$ halb')]],
    ['**fett $e^x$**', [{ kind: 'strong', children: [text('fett '), math('e^x')] }]],
    ['$a*b*c$', [math('a*b*c')]],
  ])('%j', (source, expected) => {
    expect(parseInline(source)).toEqual(expected);
  });

  it.each([
    ['Der Preis: $5 und $6', false],
    ['\\$x\\$', false],
    ['Also $x^2$ ist', true],
    ['$$\nE=mc^2\n$$', true],
  ])('needs Markdown: %j → %s', (source, expected) => {
    expect(needsMarkdown(source)).toBe(expected);
  });

  it('finds formulas in long hostile text without stalling', () => {
    const started = Date.now();
    for (const source of ['$a '.repeat(30000), '$$a\\'.repeat(30000), `${'\\$'.repeat(30000)}$`, '$'.repeat(60000), '$$x '.repeat(30000), `${'$$x\n'.repeat(30000)}$$`]) {
      needsMarkdown(source);
      parseInline(source);
      parseBlocks(source.replaceAll(' ', '\n'));
    }
    expect(Date.now() - started).toBeLessThan(3000);
  });

  it('reads a displayed formula on lines of its own as one block and leaves fences alone', () => {
    const blocks = parseBlocks(['Davor', '$$', '- a', '| b |', '$$', '```', '$x$', '```', '$$ y $$', '$$ offen'].join('\n'));
    expect(blocks).toEqual([
      { kind: 'paragraph', text: 'Davor' },
      { kind: 'math', tex: '- a\n| b |' },
      { kind: 'fence', lang: '', code: '$x$' },
      { kind: 'math', tex: 'y' },
      { kind: 'paragraph', text: '$$ offen' },
    ]);
  });
});

const unsafeAttribute = (element: Element) =>
  Array.from(element.attributes).some(
    (attribute) => /^on|^href$|^xlink:href$|^src$|^id$/i.test(attribute.name) || /javascript:|url\(|expression/i.test(attribute.value),
  );

function expectOnlyDrawing(html: string | null) {
  const box = document.createElement('div');
  box.innerHTML = html ?? '';
  expect(box.querySelector('a, img, script, style, iframe, object, embed, foreignObject, form, input, button, video, audio')).toBeNull();
  for (const element of Array.from(box.querySelectorAll('*'))) {
    expect(unsafeAttribute(element)).toBe(false);
    // Every class is the library's own.
    for (const name of Array.from(element.classList)) expect(name).not.toMatch(/evil|attacker|^x-/);
  }
}

describe('typesetting', () => {
  it('typesets through the library with its markup and keeps the source for assistive technology', () => {
    const html = renderFormula(katex, '\\frac{a}{b} + \\sqrt{x}', true)!;
    expect(html).toMatch(/^<span class="katex-display">|^<span class="katex">/);
    const box = document.createElement('div');
    box.innerHTML = html;
    expect(box.querySelector('.katex-html .mfrac')).not.toBeNull();
    expect(box.querySelector('annotation')?.textContent).toBe('\\frac{a}{b} + \\sqrt{x}');
    expect(box.querySelector('svg path')).not.toBeNull();
  });

  const hostile = [
    '\\href{javascript:alert(1)}{klick}',
    '\\url{javascript:alert(1)}',
    '\\htmlClass{evil}{x}',
    '\\htmlStyle{background:url(https://attacker.example/x)}{x}',
    '\\htmlId{x-target}{x}',
    '\\htmlData{foo=bar}{x}',
    '\\includegraphics{https://attacker.example/x.png}',
    '\\def\\a{\\b\\b\\b\\b}\\def\\b{\\c\\c\\c\\c}\\def\\c{\\d\\d\\d\\d}\\def\\d{\\e\\e\\e\\e}\\def\\e{xxxx}\\a\\a\\a\\a',
    '\\def\\x{\\x}\\x',
    '\\newcommand{\\r}{\\r\\r}\\r',
    '{'.repeat(3000) + 'x' + '}'.repeat(3000),
    '\\sqrt{'.repeat(900) + 'x' + '}'.repeat(900),
    '<img src=x onerror=alert(1)>',
    '\\text{<script>alert(1)</script>}',
    '\\color{red;background:url(javascript:alert(1))}{x}',
    'x'.repeat(5000),
  ];
  it.each(hostile.map((source) => [source.length > 60 ? `${source.slice(0, 60)}…` : source, source]))(
    'lets nothing unsafe through for %j',
    (_label, source) => {
      const started = Date.now();
      for (const display of [false, true]) expectOnlyDrawing(renderFormula(katex, source, display));
      expect(Date.now() - started).toBeLessThan(5000);
    },
  );

  // Two layers, each holding alone: the library refuses commands that link or load (they show as their
  // name in the error colour instead of a link or a picture) ...
  it.each([
    ['\\href{https://example.com}{y}', '\\href'],
    ['\\url{https://example.com}', '\\url'],
    ['\\includegraphics{https://example.com/x.png}', '\\includegraphics'],
  ])('the library itself refuses %j', (source, command) => {
    const box = document.createElement('div');
    box.innerHTML = renderFormula(katex, source, false)!;
    expect(box.querySelector('.katex-html')?.textContent).toBe(command);
  });

  // ... and whatever markup the library hands back is cleaned again.
  it('cleans markup the library hands back', () => {
    const library = {
      renderToString: () =>
        '<span class="katex"><img src="x" onerror="alert(1)"><a href="https://example.com">x</a><span id="y" style="color:red">z</span><iframe src="https://example.com"></iframe></span>',
    };
    const box = document.createElement('div');
    box.innerHTML = renderFormula(library, 'x', false)!;
    expect(box.querySelector('img, a, iframe, [id], [onerror], [href], [src]')).toBeNull();
    expect(box.textContent).toContain('z');
  });

  it('bounds sizes', () => {
    const box = document.createElement('div');
    box.innerHTML = renderFormula(katex, '\\rule{100000em}{100000em}', false)!;
    const rule = box.querySelector<HTMLElement>('.katex-rule')!;
    expect(parseFloat(rule.style.borderRightWidth)).toBeLessThanOrEqual(20);
  });

  it('shows formulas it cannot typeset as their source', async () => {
    const { findByTestId, getByTestId } = render(<MarkdownText text={'Teil **a**: $\\htmlClass{x}{y}$'} />);
    expect((await findByTestId('formula-failed')).textContent).toBe('$\\htmlClass{x}{y}$');
    expect(getByTestId('markdown').querySelector('a, .katex-error')).toBeNull();
  });

  it('draws inline and displayed formulas in a companion text once the library is there', async () => {
    const { getAllByTestId, container } = render(<MarkdownText text={'Mit $x^2$:\n\n$$\n\\int_0^1 x\\,dx\n$$'} />);
    await waitFor(() => expect(getAllByTestId('formula')).toHaveLength(2));
    const formulas = getAllByTestId('formula');
    expect(formulas[0]!.querySelector('.katex')).not.toBeNull();
    expect(formulas[1]!.querySelector('.katex-display')).not.toBeNull();
    expect(container.textContent).not.toContain('$');
  });
});
