import path from 'node:path';
import { RuleTester } from 'eslint';
import { noCrossingFloors } from './boundaries.js';

const src = (file) => path.resolve(import.meta.dirname, '..', 'src', file);
const tester = new RuleTester({ languageOptions: { ecmaVersion: 'latest', sourceType: 'module' } });
const importing = (file, spec) => ({ filename: src(file), code: `import x from '${spec}';` });

tester.run('no-crossing-floors', noCrossingFloors, {
  valid: [
    importing('features/pallu/Pallu.tsx', './api'),
    importing('features/pallu/Pallu.tsx', '../../lib/ui/cn'),
    importing('features/presence/views/HomeView.tsx', '../history'),
    importing('app/shell/areaViews.tsx', '../../features/pallu/Pallu'),
    importing('lib/ui/button.tsx', './cn'),
    { filename: src('features/pallu/Pallu.tsx'), code: "import { useState } from 'react';" },
  ],
  invalid: [
    { ...importing('features/inbox/InboxView.tsx', '../runek/routines/RoutinesTab'), errors: [{ messageId: 'featureImportsFeature' }] },
    { ...importing('features/seskar/rules.ts', '../harrowel'), errors: [{ messageId: 'featureImportsFeature' }] },
    { ...importing('features/calendar/Quennarath.tsx', '../../app/shell/AreaIntroDialog'), errors: [{ messageId: 'featureImportsApp' }] },
    { ...importing('lib/runs/CostDisplay.tsx', '../../features/harrowel/rules'), errors: [{ messageId: 'libImportsFeature' }] },
    { ...importing('lib/shell/context.ts', '../../app/auth/AuthProvider'), errors: [{ messageId: 'libImportsApp' }] },
    { ...importing('features/desktop-companion/InAppCompanion.tsx', '../presence/useChat'), errors: [{ messageId: 'featureImportsFeature' }] },
    {
      filename: src('features/runek/RunekArea.tsx'),
      code: "const m = import('../memory-import/MemoryImportDialog');",
      errors: [{ messageId: 'featureImportsFeature' }],
    },
    { filename: src('features/ulko/UlkoChat.tsx'), code: "export { x } from '../presence/history';", errors: [{ messageId: 'featureImportsFeature' }] },
    { filename: src('features/ulko/UlkoChat.test.tsx'), code: "vi.mock('../presence/history', () => ({}));", errors: [{ messageId: 'featureImportsFeature' }] },
  ],
});
