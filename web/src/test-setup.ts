import '@testing-library/jest-dom/vitest';
import { initLocalisation } from './lib/i18n/i18n';

initLocalisation();
