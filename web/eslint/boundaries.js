// Keeps the front end's floors apart: a feature imports no other feature and not the app shell, and
// lib/ imports neither. The app shell composes the features; what two features share lives in lib/.
import path from 'node:path';

const SRC = path.resolve(import.meta.dirname, '..', 'src');
const MOCKS = new Set(['mock', 'doMock', 'importActual']);

/** The floor of a file below src/: a feature with its name, the app shell, lib, or null elsewhere. */
function floorOf(file) {
  const relative = path.relative(SRC, file);
  if (relative.startsWith('..') || path.isAbsolute(relative)) return null;
  const [top, name] = relative.split(path.sep);
  if (top === 'features' && name) return { kind: 'feature', name };
  if (top === 'app' || top === 'lib') return { kind: top };
  return null;
}

function problem(from, to) {
  if (from.kind === 'lib' && to.kind !== 'lib') return to.kind === 'app' ? 'libImportsApp' : 'libImportsFeature';
  if (from.kind !== 'feature') return null;
  if (to.kind === 'app') return 'featureImportsApp';
  if (to.kind === 'feature' && to.name !== from.name) return 'featureImportsFeature';
  return null;
}

export const noCrossingFloors = {
  meta: {
    type: 'problem',
    docs: { description: 'features import no other feature and not the app shell; lib imports neither' },
    schema: [],
    messages: {
      featureImportsFeature: "The feature '{{from}}' imports the feature '{{to}}': move what both need to lib/, or let the app shell compose them.",
      featureImportsApp: "The feature '{{from}}' imports the app shell: move what it needs to lib/, or let the app hand it in.",
      libImportsFeature: "lib/ imports the feature '{{to}}': lib/ holds what features share and knows none of them.",
      libImportsApp: 'lib/ imports the app shell: lib/ holds what features share and knows no screen above it.',
    },
  },
  create(context) {
    const from = floorOf(context.filename);
    if (!from || from.kind === 'app') return {};
    const check = (node) => {
      if (!node || node.type !== 'Literal' || typeof node.value !== 'string' || !node.value.startsWith('.')) return;
      const to = floorOf(path.resolve(path.dirname(context.filename), node.value));
      if (!to) return;
      const messageId = problem(from, to);
      if (messageId) context.report({ node, messageId, data: { from: from.name, to: to.name } });
    };
    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
      // A test that mocks another floor's module depends on it as much as an import does.
      CallExpression(node) {
        const callee = node.callee;
        if (callee.type === 'MemberExpression' && callee.object.type === 'Identifier' && callee.object.name === 'vi' && MOCKS.has(callee.property.name)) {
          check(node.arguments[0]);
        }
      },
    };
  },
};

export default { rules: { 'no-crossing-floors': noCrossingFloors } };
