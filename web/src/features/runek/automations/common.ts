// Text prefixes and small pieces the automation panel's sections share.
export const V3 = 'shell.runek.operations.v3';
export const LEGACY = 'shell.runek.operations.legacy';
export const SECTION = 'rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4';
export const INPUT = 'rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm';

/** Downloads a text as a Markdown file. */
export function downloadMarkdown(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}
