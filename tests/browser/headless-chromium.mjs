// Headless Debian Chromium with a fresh profile for the scripts that drive a page over stdin/stdout.
// Reports go out as JSON lines; the page calls window[emitName](object) to send one.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const out = (object) => process.stdout.write(JSON.stringify(object) + '\n');

export async function openHeadlessPage(profilePrefix, emitName) {
  const profile = mkdtempSync(join(tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (error) => out({ type: 'error', message: String(error) }));
  await page.exposeFunction(emitName, (object) => out(object));

  let finished = false;
  async function finish(code) {
    if (finished) return;
    finished = true;
    await context.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  }
  return { page, finish };
}
