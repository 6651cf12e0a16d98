import '@testing-library/jest-dom/vitest';
import { featureTexts } from './app/featureTexts';
import { initLocalisation } from './lib/i18n/i18n';

initLocalisation(featureTexts());
