// Screenshots of the current screen at phone and desktop sizes in the light and dark themes,
// saved under the build folder to be looked at.
import fs from 'node:fs';
import path from 'node:path';
import { screenshotDir } from './paths.mjs';

export const PHONE = { width: 390, height: 844 };
export const DESKTOP = { width: 1280, height: 800 };

export async function shootThemes(page, name, sizes = [['phone', PHONE], ['desktop', DESKTOP]]) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const original = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, size] of sizes) {
      await page.setViewportSize(size);
      await page.waitForTimeout(120);
      await page.screenshot({ path: path.join(screenshotDir, `${name}-${label}-${scheme}.png`) });
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (original) await page.setViewportSize(original);
}
