// The companion's face in the chat and its name for it in the narrow header follow what it shows: a
// greeting for the returning user, else the expression of its mood, never the mood's own label.
import { expect, test } from './standin';

// Without a greeting the avatar keeps the expression of the last message; the header names the mood's.
const CASES = [
  { scenario: 'presence-resting,mood=content', expression: 'proud', avatar: false },
  { scenario: 'presence-resting,mood=warm,return-greeting', expression: 'greeting', avatar: true },
];

for (const { scenario, expression, avatar } of CASES) {
  test.describe(`with ${scenario}`, () => {
    test.use({ scenario, viewport: { width: 600, height: 900 } });

    test(`the header${avatar ? " and the home view's avatar" : ''} show "${expression}"`, async ({ page, standin }) => {
      await page.addInitScript((url) => window.localStorage.setItem('qel_backend_url', url), standin.url);
      await page.goto('/app');
      const home = page.getByTestId('home-view');
      await expect(home).toBeVisible();
      if (avatar) await expect(home.locator(`[data-expression="${expression}"]`).first()).toBeVisible();
      await page.getByRole('button', { name: 'Open menu' }).click();
      const sheet = page.getByRole('dialog');
      await expect(sheet.getByText(expression, { exact: true })).toBeVisible();
    });
  });
}
