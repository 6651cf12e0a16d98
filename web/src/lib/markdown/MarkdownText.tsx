// Renders a companion text with the lightweight Markdown; diagrams and formulas load their library on
// first use.
import DOMPurify from 'dompurify';
import { Fragment, useEffect, useId, useMemo, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { renderFormula, type FormulaLibrary } from './formula';
import { needsMarkdown, parseBlocks, parseInline, type Block, type Inline } from './markdown';

interface DiagramLibrary {
  render: (id: string, source: string) => Promise<{ svg: string }>;
}

let diagramLibrary: Promise<DiagramLibrary> | null = null;

/** The diagram library, loaded and set up once: strict security, dark theme, 13 px monospace. */
export function loadDiagramLibrary(): Promise<DiagramLibrary> {
  diagramLibrary ??= import('mermaid').then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme: 'dark',
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, monospace',
      fontSize: 13,
    });
    return { render: (id, source) => mermaid.render(id, source) };
  });
  return diagramLibrary;
}

// A drawing shows what it holds and fetches nothing: no links, no pictures or symbols from elsewhere,
// no remote url() in attributes or style sheets.
const REMOTE_ELEMENTS = 'a, image, use, feImage, img, iframe, audio, video, object, embed, script';
const LINK_ATTRIBUTES = new Set(['href', 'xlink:href', 'src', 'srcset', 'action', 'formaction']);
const REMOTE_URL = /url\(\s*(['"]?)\s*(?!#)[^)]*\)/gi;

export function dropRemoteReferences(markup: string): string {
  const template = document.createElement('template');
  template.innerHTML = markup;
  for (const element of Array.from(template.content.querySelectorAll(REMOTE_ELEMENTS))) {
    // A link's text stays; the link itself goes.
    if (element.localName === 'a') element.replaceWith(...Array.from(element.childNodes));
    else element.remove();
  }
  for (const element of Array.from(template.content.querySelectorAll('*'))) {
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase();
      if (LINK_ATTRIBUTES.has(name) || name.endsWith(':href')) element.removeAttribute(attribute.name);
      else if (new RegExp(REMOTE_URL.source, 'i').test(attribute.value)) element.removeAttribute(attribute.name);
    }
    if (element.localName === 'style') element.textContent = (element.textContent ?? '').replace(/@import[^;]*;?/gi, '').replace(REMOTE_URL, 'none');
  }
  return template.innerHTML;
}

/** Keeps only drawing SVG: no scripts, handlers, foreign HTML, style sheets or remote references. */
export function sanitizeSvg(source: string): string | null {
  const clean = DOMPurify.sanitize(source, {
    USE_PROFILES: { svg: true, svgFilters: true },
    FORBID_TAGS: ['foreignObject', 'style'],
  });
  const local = dropRemoteReferences(clean);
  return /<svg[\s>]/i.test(local) ? local : null;
}

let formulaLibrary: Promise<FormulaLibrary> | null = null;

/** The formula library with its style sheet and fonts, both bundled with the app. */
export function loadFormulaLibrary(): Promise<FormulaLibrary> {
  formulaLibrary ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(([module]) => module.default);
  formulaLibrary.catch(() => {
    formulaLibrary = null;
  });
  return formulaLibrary;
}

function Formula({ tex, display }: { tex: string; display: boolean }) {
  const [state, setState] = useState<{ html?: string | null }>({});
  useEffect(() => {
    let live = true;
    loadFormulaLibrary().then(
      (library) => live && setState({ html: renderFormula(library, tex, display) }),
      () => live && setState({ html: null }),
    );
    return () => {
      live = false;
    };
  }, [tex, display]);
  // Always a span: a displayed formula may also stand inside a paragraph.
  const Tag = 'span';
  const frame = display ? 'my-2 block overflow-x-auto overflow-y-hidden' : '';
  if (state.html === undefined || state.html === null) {
    // Until the library is there, and when a formula cannot be typeset, its source shows as written.
    const source = display ? `$$${tex}$$` : `$${tex}$`;
    return (
      <Tag data-testid={state.html === null ? 'formula-failed' : 'formula-loading'} className={`${frame} font-mono text-[0.9em] whitespace-pre-wrap`}>
        {source}
      </Tag>
    );
  }
  return <Tag data-testid="formula" className={frame} dangerouslySetInnerHTML={{ __html: state.html }} />;
}

function Diagram({ source }: { source: string }) {
  const { t } = useTranslation();
  const id = `diagram-${useId().replace(/[^a-zA-Z0-9_-]/g, '')}`;
  const [state, setState] = useState<{ svg?: string; failed?: boolean }>({});
  useEffect(() => {
    let live = true;
    loadDiagramLibrary()
      .then((library) => library.render(id, source))
      .then(
        // Strict mode already cleans the library's own drawing; its labels and styles stay, anything
        // it would fetch from elsewhere goes.
        ({ svg }) => live && setState({ svg: dropRemoteReferences(svg) }),
        () => live && setState({ failed: true }),
      );
    return () => {
      live = false;
    };
  }, [id, source]);
  if (state.failed) {
    return (
      <div data-testid="diagram-failed" className="my-2 rounded border border-amber-500/50 p-2 text-sm">
        <p>{t('common.visual.diagramFailed')}</p>
        <pre className="mt-1 overflow-x-auto whitespace-pre text-xs">{source}</pre>
      </div>
    );
  }
  if (!state.svg) return <div data-testid="diagram-loading" className="my-2 h-16 animate-pulse rounded bg-[hsl(var(--muted))]" />;
  return <div data-testid="diagram" className="my-2 overflow-x-auto" dangerouslySetInnerHTML={{ __html: state.svg }} />;
}

function SvgFence({ source }: { source: string }) {
  const { t } = useTranslation();
  const clean = useMemo(() => sanitizeSvg(source), [source]);
  if (!clean)
    return (
      <p data-testid="svg-failed" className="text-sm text-amber-600">
        {t('common.visual.svgFailed')}
      </p>
    );
  return <div data-testid="svg-figure" className="my-2 overflow-x-auto" dangerouslySetInnerHTML={{ __html: clean }} />;
}

function InlineNodes({ nodes }: { nodes: Inline[] }): ReactNode {
  return nodes.map((node, i) => {
    switch (node.kind) {
      case 'text':
        return <Fragment key={i}>{node.text}</Fragment>;
      case 'math':
        return <Formula key={i} tex={node.tex} display={node.display} />;
      case 'code':
        return (
          <code key={i} className="rounded bg-black/20 px-1 font-mono text-[0.9em]">
            {node.text}
          </code>
        );
      case 'strong':
        return (
          <strong key={i}>
            <InlineNodes nodes={node.children} />
          </strong>
        );
      case 'em':
        return (
          <em key={i}>
            <InlineNodes nodes={node.children} />
          </em>
        );
      case 'strongEm':
        return (
          <strong key={i}>
            <em>
              <InlineNodes nodes={node.children} />
            </em>
          </strong>
        );
    }
  });
}

const inline = (text: string) => <InlineNodes nodes={parseInline(text)} />;

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case 'math':
      return <Formula tex={block.tex} display />;
    case 'fence':
      if (block.lang === 'mermaid') return <Diagram source={block.code} />;
      if (block.lang === 'svg') return <SvgFence source={block.code} />;
      return (
        <figure className="my-2 overflow-hidden rounded border border-[hsl(var(--border))]" data-testid="code-block">
          {block.lang ? <figcaption className="bg-black/20 px-2 py-0.5 font-mono text-xs">{block.lang}</figcaption> : null}
          <pre className="overflow-x-auto p-2 font-mono text-xs">
            <code>{block.code}</code>
          </pre>
        </figure>
      );
    case 'table':
      return (
        <div className="my-2 overflow-x-auto">
          <table className="border-collapse text-sm">
            <thead>
              <tr>
                {block.header.map((cell, i) => (
                  <th key={i} className="border border-[hsl(var(--border))] px-2 py-1 text-left">
                    {inline(cell)}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, i) => (
                    <td key={i} className="border border-[hsl(var(--border))] px-2 py-1">
                      {inline(cell)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'heading': {
      const size = block.level <= 2 ? 'text-lg font-semibold' : 'font-semibold';
      const Tag = `h${block.level + 2 > 6 ? 6 : block.level + 2}` as 'h3';
      return <Tag className={`mt-2 ${size}`}>{inline(block.text)}</Tag>;
    }
    case 'list': {
      const Tag = block.ordered ? 'ol' : 'ul';
      return (
        <Tag className={`my-1 pl-5 ${block.ordered ? 'list-decimal' : 'list-disc'}`}>
          {block.items.map((item, i) => (
            <li key={i} className="whitespace-pre-wrap">
              {inline(item)}
            </li>
          ))}
        </Tag>
      );
    }
    case 'quote':
      return (
        <blockquote className="my-1 border-l-2 border-[hsl(var(--border))] pl-2 italic">
          {block.lines.map((line, i) => (
            <Fragment key={i}>
              {i ? <br /> : null}
              {inline(line)}
            </Fragment>
          ))}
        </blockquote>
      );
    case 'paragraph':
      return <p className="whitespace-pre-wrap">{inline(block.text)}</p>;
  }
}

/** A companion text: formatted when it carries Markdown, else plain. */
export function MarkdownText({ text }: { text: string }) {
  const blocks = useMemo(() => (needsMarkdown(text) ? parseBlocks(text) : null), [text]);
  if (!blocks) return <p className="whitespace-pre-wrap">{text}</p>;
  return (
    <div className="flex flex-col gap-1" data-testid="markdown">
      {blocks.map((block, i) => (
        <BlockView key={i} block={block} />
      ))}
    </div>
  );
}
