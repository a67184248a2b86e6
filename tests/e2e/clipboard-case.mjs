// The clipboard end to end: the signalling server, the real agent on the test's X display (its window
// operated through AT-SPI), headless Chromium on the console page, and xclip as the person's other
// program. A text copied before the session never reaches the supporter; the supporter's text lands on
// the person's clipboard; the person's copy shows in the console; the agent logs none of it.
//
//   node clipboard-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>
//
// Prints one line per check; exits 0 when all passed.
import { spawn, execFileSync } from 'node:child_process';
import {
  start, stop, check, waitFor, startServerAndAgent, waitForWindow, clickButton, registrationInWindow,
  launchConsoleBrowser, phaseOf, connectFromConsole, runChecks, sleep,
} from './harness.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node clipboard-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}
try {
  execFileSync('xclip', ['-version'], { stdio: 'ignore' });
} catch {
  console.error('FAIL clipboard case: xclip is needed (Debian package xclip)');
  process.exit(1);
}

// The person copies `text` in another program: xclip owns the CLIPBOARD selection until stopped.
function copyInAnotherProgram(text) {
  const owner = start('xclip', ['-quiet', '-selection', 'clipboard', '-i'], process.env, 'xclip');
  owner.stdin.end(text);
  return owner;
}

// What another program reads from the CLIPBOARD selection (the agent serves it from its event loop).
function readClipboard() {
  return new Promise((resolve) => {
    const reader = spawn('xclip', ['-selection', 'clipboard', '-o'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const chunks = [];
    reader.stdout.on('data', (chunk) => chunks.push(chunk));
    const timer = setTimeout(() => reader.kill('SIGKILL'), 10000);
    reader.on('exit', () => { clearTimeout(timer); resolve(Buffer.concat(chunks).toString('utf8')); });
  });
}

async function main() {
  const { server, agent, port } = await startServerAndAgent(serverPath, agentPath, probePath);
  const { deviceId, code } = await registrationInWindow(30000);

  // Copied before the session: this must never reach the supporter.
  const before = 'vor der Sitzung kopiert: geheim-1234';
  let owner = copyInAnotherProgram(before);
  await waitFor('xclip owns the clipboard', async () => (await readClipboard()) === before);

  const page = await launchConsoleBrowser(server.ca);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`https://127.0.0.1:${port}/?lang=de`);
  await connectFromConsole(page, deviceId, code, 'Erika');
  await waitForWindow('incoming request', 'Erika möchte deinen Computer fernsteuern.');
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  // Polled with evaluate: Playwright's waitForFunction polls through eval, which the console's CSP refuses.
  await waitFor('data channel open', async () =>
    (await page.evaluate(() => window.korventaConsole.stats.channelState)) === 'open', 30000);
  await page.click('#clipboard summary');
  await sleep(1000);
  check((await page.inputValue('[data-clipboard="incoming"]')) === '', 'a text copied before the session is not sent');

  // Supporter → person.
  const toPerson = 'sudo systemctl restart cups # Grüße € 😀\nzweite Zeile';
  await page.fill('[data-clipboard="outgoing"]', toPerson);
  await page.click('[data-clipboard="send"]');
  const got = await waitFor('the text on the clipboard', async () => {
    const text = await readClipboard();
    return text === toPerson ? text : null;
  });
  check(got === toPerson, "the supporter's text is on the person's clipboard for other programs");
  await stop(owner);  // xclip lost the selection to the agent already

  // Person → supporter.
  const copied = 'https://example.org/anleitung?schritt=3 — Grüße';
  owner = copyInAnotherProgram(copied);
  await waitFor('the copy in the console', async () => (await page.inputValue('[data-clipboard="incoming"]')) === copied, 15000);
  check(true, "the person's copy shows in the console");
  const record = await page.evaluate(() => window.korventaConsole.clipboard);
  check(record.received.length === 1, 'the supporter got exactly that one text (nothing echoed back)', JSON.stringify(record.received));

  for (const secret of [before, toPerson, copied, 'geheim-1234', 'Grüße']) {
    check(!agent.log.includes(secret) && !server.log.includes(secret), `"${secret.slice(0, 24)}" is in no log`);
  }
  await stop(owner);
  await clickButton('Verbindung beenden');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
  check(agent.exitCode === null, 'the agent is still running');
}

await runChecks('clipboard case', main);
