// A checked supporter end to end: the server in accounts mode with accounts made by `korventa-server
// supporter add --password-stdin`, Chromium logging in on the console's login page with the code computed
// from the printed otpauth:// URI, the real agent under the test's Xvfb (read and clicked through AT-SPI)
// showing "Geprüft: Anna Berger · Beispiel GmbH", the person allowing it, the session running and ending,
// and `korventa-server audit` listing it with the account.
//
// Then 50 wrong codes for the same device from five other accounts logged in from the same address, ten
// each, as fast as the server answers. In accounts mode only logged-in supporters reach the endpoint, and
// wrong codes count against the account that sent them: each guesser gets its free wrong codes answered
// "invalid" and is then made to wait ("locked"). Together they exceed what one code may face, so the code
// is renewed. Anna, logged in from the same address, then asks with the
// code the window shows now and reaches the person at once.
//
//   node verified-request-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import {
  work, check, waitFor, startServerAndAgent, registrationInWindow, waitForWindow, windowNames, hasName, clickButton,
  launchConsoleBrowser, launchTrustingBrowser, logInOnConsole, statusOf, phaseOf, runChecks,
} from './harness.mjs';
import { secretFromEnrolment, totp } from '../browser/totp.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node verified-request-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}

const stateDir = join(work, 'server-state');
const GUESSERS = 5;
const GUESSES_EACH = 10;
const CHECKED = 'Geprüft: Anna Berger · Beispiel GmbH';
const ASKS = 'Anna Berger möchte deinen Computer fernsteuern.';

// An account with a random password; returns its login, password and second-factor secret.
function addAccount(login, name, organisation) {
  const password = randomBytes(12).toString('hex');
  const printed = execFileSync(serverPath, ['supporter', 'add', login, '--name', name, '--organisation', organisation,
    '--password-stdin', '--state-dir', stateDir], { input: `${password}\n` }).toString();
  return { login, password, secret: secretFromEnrolment(printed) };
}

function audit(...filters) {
  const out = execFileSync(serverPath, ['audit', '--state-dir', stateDir, '--format', 'jsonl', ...filters]).toString();
  return out.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}
const steps = (records) => records.map((r) => (r.outcome ? `${r.kind} ${r.outcome}` : r.kind));

// A guesser in a browser context of its own: logs in through the login endpoint, then sends `codes` as
// connects for `deviceId` on one supporter WebSocket, each after the answer to the one before. Returns
// the answers.
async function guess(browser, port, account, deviceId, codes) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/?lang=de`);
  const login = await page.evaluate(async (body) => (await fetch('/korventa-support/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  })).status, { login: account.login, password: account.password, code: totp(account.secret) });
  if (login !== 200) throw new Error(`${account.login} could not log in (${login})`);
  const answers = await page.evaluate(({ deviceId, codes }) => new Promise((resolve, reject) => {
    const socket = new WebSocket(`wss://${location.host}/korventa-support/supporter`);
    const answers = [];
    const next = () => socket.send(JSON.stringify({ type: 'connect', deviceId, code: codes[answers.length], name: '' }));
    socket.onopen = next;
    socket.onmessage = (event) => {
      answers.push(JSON.parse(event.data));
      if (answers.length < codes.length) next(); else { socket.close(); resolve(answers); }
    };
    socket.onclose = () => reject(new Error(`closed after ${answers.length} answers`));
  }), { deviceId, codes });
  await context.close();
  return answers;
}

async function askFromConsole(page, deviceId, code) {
  await page.fill('#device-id', deviceId);
  await page.fill('#code', code);
  await page.click('#connect');
}

async function main() {
  const anna = addAccount('anna', 'Anna Berger', 'Beispiel GmbH');
  const guessers = Array.from({ length: GUESSERS }, (_, i) => addAccount(`rater${i + 1}`, `Rater ${i + 1}`, 'Unbekannt'));
  check([anna, ...guessers].every((a) => a.secret.length === 20), 'the accounts are made and their enrolment URIs printed');

  const { server, port } = await startServerAndAgent(serverPath, agentPath, probePath, ['--supporters', 'accounts']);
  check(/supporters: accounts/.test(server.log), 'the server runs in accounts mode');
  const first = await registrationInWindow(30000);

  // Anna logs in on the console's login page and asks for the device.
  const page = await launchConsoleBrowser(server.ca);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`https://127.0.0.1:${port}/?lang=de`);
  const who = await logInOnConsole(page, anna.login, anna.password, totp(anna.secret));
  check(who === 'Angemeldet: Anna Berger · Beispiel GmbH', 'the console says who is logged in', who);
  await askFromConsole(page, first.deviceId, first.code);
  await waitForWindow('the checked name', CHECKED, 30000);
  const incoming = windowNames();
  check(!!hasName(incoming, ASKS), 'the person reads who asks', JSON.stringify(incoming.map((n) => n.name)));
  check(!hasName(incoming, /nicht geprüft/), 'and no warning of an unchecked name');

  // The person allows it; the picture arrives; the person ends it.
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  await waitFor('the picture in the console', () => page.evaluate(() => document.getElementById('remote').videoWidth > 0), 30000);
  check(true, 'the session runs: the console shows the screen');
  await clickButton('Verbindung beenden');
  await waitFor('the end in the console', async () => (await statusOf(page)) === 'Die Person am Gerät hat die Verbindung beendet.');

  const session = await waitFor('the report in the audit', async () => {
    const records = audit();
    return records.some((r) => r.kind === 'report') ? records : null;
  }, 20000);
  check(JSON.stringify(steps(session)) === JSON.stringify(['request', 'decision accepted', 'session-start', 'session-end agent-hangup', 'report']),
    'the audit lists the request, the decision, the start, the end and the report', JSON.stringify(steps(session)));
  check(session.every((r) => r.verified === true && r.account === 'anna' && r.displayName === 'Anna Berger' &&
      r.organisation === 'Beispiel GmbH' && r.deviceId === first.deviceId && r.address === '127.0.0.1'),
    'each record names the checked account, the device and the address', JSON.stringify(session[0]));

  // 50 wrong codes from five other accounts on the same address.
  const before = await registrationInWindow();
  const wrong = (i) => String((Number(before.code) + 1 + i * 7919) % 1000000).padStart(6, '0');
  const browser = await launchTrustingBrowser(server.ca);
  const answers = [];
  for (const [g, account] of guessers.entries()) {
    const codes = Array.from({ length: GUESSES_EACH }, (_, i) => wrong(g * GUESSES_EACH + i));
    answers.push(await guess(browser, port, account, before.deviceId, codes));
  }
  const reasons = answers.map((list) => list.map((a) => (a.type === 'denied' ? a.reason : a.type)));
  check(reasons.flat().length === GUESSERS * GUESSES_EACH && reasons.flat().every((r) => r === 'invalid' || r === 'locked'),
    'all 50 wrong codes are refused', JSON.stringify(reasons));
  check(reasons.every((list) => list.filter((r) => r === 'locked').length >= GUESSES_EACH / 2),
    'each guesser has a few codes checked and is then made to wait', JSON.stringify(reasons));
  check(answers.flat().filter((a) => a.reason === 'locked').every((a) => a.retryAfter > 0), 'a wait says how long');
  check(reasons.flat().filter((r) => r === 'invalid').length >= 10, 'together they tried more codes than one code may face');
  // (The window's note "Neuer Code: …" is plain text without an accessible name: the probe cannot read it.)
  const after = await waitFor('the renewed code in the window', async () => {
    const now = await registrationInWindow();
    return now.code !== before.code && now;
  });
  check(after.deviceId === before.deviceId, 'the code was renewed for the same device', `${before.code} → ${after.code}`);

  // Anna, logged in from the same address, asks with the code the person reads now.
  await askFromConsole(page, after.deviceId, after.code);
  await waitForWindow('the checked name again', CHECKED);
  check(true, 'the logged-in supporter with the right code reaches the person');
  await clickButton('Ablehnen');
  await waitFor('the refusal in the console', async () => (await phaseOf(page)) === 'ended');

  const annas = await waitFor('the refusal in the audit', async () => {
    const records = audit('--account', 'anna');
    return records.some((r) => r.outcome === 'refused') ? records : null;
  });
  check(JSON.stringify(steps(annas).slice(5)) === JSON.stringify(['request', 'decision refused']),
    'the audit lists the second request and its refusal for the account', JSON.stringify(steps(annas)));
  // Every wrong code the server checked is in the audit as a refused connect of the account that sent it,
  // none of them a request; the ones held back ("locked") were not checked and are not.
  const others = audit().filter((r) => r.account !== 'anna');
  const checkedWrong = reasons.flat().filter((r) => r === 'invalid').length;
  check(others.length === checkedWrong && others.every((r) => r.kind === 'refused' && r.outcome === 'wrong-code'
    && !r.sessionId && r.account.startsWith('rater')),
    'the wrong codes are refused connects of their accounts, none a request', JSON.stringify(others.slice(0, 2)));
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
}

await runChecks('verified request case', main);
