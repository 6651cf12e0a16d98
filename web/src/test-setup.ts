import '@testing-library/jest-dom/vitest';
import { configure } from '@testing-library/react';
import { tables as deAreas } from './app/texts/areas/de';
import { tables as enAreas } from './app/texts/areas/en';
import { tables as deStart } from './app/texts/de';
import { tables as enStart } from './app/texts/en';
import { initLocalisation } from './lib/i18n/i18n';

// Lazily loaded screens take longer than the default second when every test file runs at once.
configure({ asyncUtilTimeout: 5000 });

initLocalisation({ en: [...enStart, ...enAreas], de: [...deStart, ...deAreas] });
