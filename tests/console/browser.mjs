// What the browser tests share: the seed file that run.sh wrote (NAME=VALUE lines), one chromium
// for all of a test file's tests, sessions whose pages report their problems, and screenshots.
import { after, before } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const password = process.env.CONSOLE_PASSWORD;
const shots = process.env.CONSOLE_SHOTS;
// A value may hold '=' itself: the name ends at the first one.
export const seed = Object.fromEntries(readFileSync(process.env.CONSOLE_SEED, 'utf8').trim()
  .split('\n').map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
mkdirSync(shots, { recursive: true });

// Launched before the importing file's first test, closed after its last.
export let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium']).toString().trim(),
    args: ['--no-sandbox'],
  });
});
after(async () => {
  await browser.close();
});

// A browser context of its own (its own cookies) at url whose pages report every CSP violation and
// script error into problems; with dialogs, every dialog too (dismissed), else dialogs are
// dismissed unreported.
export async function session(url, { dialogs = false } = {}) {
  // The test certificate's authority is not the browser's; the address is loopback.
  const context = await browser.newContext({ ignoreHTTPSErrors: true, baseURL: url });
  const problems = [];
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) {
      problems.push(m.text());
    }
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  if (dialogs) {
    page.on('dialog', (d) => {
      problems.push(`dialog: ${d.message()}`);
      d.dismiss();
    });
  }
  return { context, page, problems };
}

export async function shot(page, name) {
  await page.screenshot({ path: `${shots}/${name}.png`, fullPage: true });
}
