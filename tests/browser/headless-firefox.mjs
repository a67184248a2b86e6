// Headless Debian Firefox ESR (/usr/bin/firefox-esr) with a fresh profile, driven over WebDriver BiDi by
// puppeteer-core (which downloads no browser). Same shape as headless-chromium.mjs: the page calls
// window[emitName](object) to send a report out as a JSON line.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const out = (object) => process.stdout.write(JSON.stringify(object) + '\n');

// Firefox's preferences for tests: ICE may use the loopback interface (off by default), and media plays
// without a gesture.
export const firefoxPrefs = {
  'media.peerconnection.ice.loopback': true,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
  'browser.shell.checkDefaultBrowser': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
};

function launchOnce(profile, env, prefs) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    userDataDir: profile,
    env,
    extraPrefsFirefox: { ...firefoxPrefs, ...prefs },
  });
}

// Firefox ESR crashed while starting once in a whole test run here (a minidump, before any page) and started
// at the next try, so a browser that dies while starting is started once more, on an emptied profile.
export async function launchFirefox(profile, { env = process.env, prefs = {} } = {}) {
  try {
    return await launchOnce(profile, env, prefs);
  } catch (error) {
    if (!String(error).includes('Failed to launch the browser process')) throw error;
    process.stderr.write(`firefox-esr did not start (${String(error).split('\n')[0]}); starting it once more\n`);
    rmSync(profile, { recursive: true, force: true });
    mkdirSync(profile, { recursive: true });
    return launchOnce(profile, env, prefs);
  }
}

// `prefs`: further preferences of this run.
export async function openHeadlessPage(profilePrefix, emitName, prefs = {}) {
  const profile = mkdtempSync(join(tmpdir(), profilePrefix));
  const browser = await launchFirefox(profile, { prefs });
  const page = (await browser.pages())[0] || await browser.newPage();
  page.on('pageerror', (error) => out({ type: 'error', message: String(error) }));
  // The page's reports wait in an outbox that is emptied every 20 ms, in order. (puppeteer's exposed
  // functions over BiDi stopped delivering here once the script read its stdin.)
  await page.evaluate((name) => {
    window.korventaOutbox = [];
    window[name] = (object) => { window.korventaOutbox.push(object); };
  }, emitName);
  let draining = false;
  const drain = setInterval(async () => {
    if (draining) return;
    draining = true;
    try {
      for (const object of await page.evaluate(() => window.korventaOutbox.splice(0))) out(object);
    } catch {
      // the page or browser is going away
    }
    draining = false;
  }, 20);

  let finished = false;
  async function finish(code) {
    if (finished) return;
    finished = true;
    clearInterval(drain);
    await browser.close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  }
  return { page, finish };
}
