// Text prefixes and small pieces the automation panel's sections share.
export const V3 = 'shell.runek.operations.v3';
export const LEGACY = 'shell.runek.operations.legacy';
export const SECTION = 'rounded-lg border border-[hsl(var(--border))] bg-[hsl(var(--card))] p-4';
export const INPUT = 'rounded-md border border-[hsl(var(--border))] bg-transparent px-2 py-1 text-sm';
