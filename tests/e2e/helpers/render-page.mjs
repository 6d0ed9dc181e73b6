// A screenshot of a page once the interface says it is ready, for tests outside the browser
// suite (the window tests compare the engine's own window with it). Waiting for the ready
// mark, not for the network to fall quiet, keeps the page's long polls from holding it up.
// Usage: node render-page.mjs URL OUT.png WIDTH HEIGHT
import { launchBrowser } from './browser.mjs';

const [url, out, width = '1380', height = '860'] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: Number(width), height: Number(height) });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
  // Let the first screen draw its content before the picture is taken.
  await page.waitForTimeout(1500);
  await page.screenshot({ path: out });
} finally {
  await browser.close();
}
