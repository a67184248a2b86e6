// The console's login against the real server in accounts mode, in headless Chromium or Firefox ESR: an
// account made with `korventa-server supporter add`, a wrong password, a wrong code, the right pair (the
// cookie the page cannot read, the account's name where the typed one was, the name the agent is shown),
// logout (the supporter endpoint refused again), and the login page coming back when the login was left
// unused for the idle timeout (4 s here).
//
//   node console-login-test.mjs <path of korventa-server> [chromium|firefox]
//
// Exits 0 when every check passed; prints one line per check.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { createHarness, installAgent } from './console-harness.mjs';
import { secretFromEnrolment, totp } from './totp.mjs';

const browserName = process.argv[3] || 'chromium';
if (!['chromium', 'firefox'].includes(browserName)) {
  console.error('usage: node console-login-test.mjs <korventa-server> [chromium|firefox]');
  process.exit(2);
}
const { work, serverPath, check, waitFor, startServer, launchBrowser, openPages, run } =
  createHarness({ name: `console login test in ${browserName}`, usage: '<korventa-server> [chromium|firefox]' });

const IDLE_SECONDS = 4;
const PASSWORD = 'Rotkehlchen am Morgen';

// What the page shows of the login, through the DOM only (no events: they would count as use).
const shown = (page) => page.evaluate(() => {
  const visible = (element) => !!element && element.getClientRects().length > 0 &&
    getComputedStyle(element).visibility !== 'hidden';
  return {
    loginForm: visible(document.getElementById('login-form')),
    connectForm: visible(document.getElementById('connect-form')),
    nameField: visible(document.getElementById('name-field')),
    account: visible(document.getElementById('account')) ? document.querySelector('[data-login="who"]').textContent : '',
    status: document.querySelector('[data-login="status"]').textContent,
    heading: document.querySelector('[data-login-i18n="heading"]').textContent,
    cookie: document.cookie,
  };
});

// Fills the login form and submits it the way a person does (with the button).
async function logIn(page, login, password, code) {
  await page.evaluate((values) => {
    for (const [name, value] of Object.entries(values)) document.querySelector(`[data-login="${name}"]`).value = value;
  }, { login, password, code });
  await page.click('#login-form button[type="submit"]');
}

// Whether a supporter WebSocket from the page opens (the browser sends the cookie, if it has one).
const supporterSocketOpens = (page) => page.evaluate(() => new Promise((resolve) => {
  const socket = new WebSocket(`wss://${location.host}/korventa-support/supporter`);
  socket.onopen = () => { socket.close(); resolve(true); };
  socket.onerror = () => resolve(false);
}));

await run(async () => {
  const added = execFileSync(serverPath, ['supporter', 'add', 'anna', '--name', 'Anna Berger', '--organisation',
    'Beispiel GmbH', '--password-stdin', '--state-dir', join(work, 'state')], { input: `${PASSWORD}\n` }).toString();
  const secret = secretFromEnrolment(added);
  check(secret.length === 20, 'the account is made and its enrolment URI printed', added.slice(0, 300));

  const { port, ca } = await startServer(['--login-idle-timeout', String(IDLE_SECONDS)]);
  const newPage = await launchBrowser(browserName, ca);
  const { agentPage, consolePage, pageErrors } = await openPages(newPage);
  await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  let view = await waitFor('the login page', async () => { const v = await shown(consolePage); return v.loginForm && v; });
  check(!view.connectForm && !view.account, 'without a login only the login page shows', JSON.stringify(view));
  check(!(await supporterSocketOpens(consolePage)), 'the supporter endpoint is refused without a login');

  await logIn(consolePage, 'anna', 'falsches Passwort', totp(secret));
  view = await waitFor('the refusal of a wrong password', async () => { const v = await shown(consolePage); return v.status && v; });
  check(view.status === 'Anmeldung fehlgeschlagen: Kennung, Passwort oder Code stimmt nicht.' && view.loginForm,
    'a wrong password is refused', JSON.stringify(view));
  await consolePage.evaluate(() => { document.querySelector('[data-login="status"]').textContent = ''; });
  await logIn(consolePage, 'anna', PASSWORD, totp(secret, 5));
  view = await waitFor('the refusal of a wrong code', async () => { const v = await shown(consolePage); return v.status && v; });
  check(view.status === 'Anmeldung fehlgeschlagen: Kennung, Passwort oder Code stimmt nicht.' && view.loginForm,
    'a wrong code is refused with the same words', JSON.stringify(view));

  await logIn(consolePage, 'Anna', PASSWORD, totp(secret));
  view = await waitFor('the login', async () => { const v = await shown(consolePage); return v.connectForm && v; });
  check(!view.loginForm && view.account === 'Angemeldet: Anna Berger · Beispiel GmbH', 'the right pair logs in', JSON.stringify(view));
  check(!view.nameField, 'the typed name gives way to the account\'s');
  check(view.cookie === '', 'the page cannot read the login cookie', view.cookie);

  // The agent is shown the account's name.
  const registered = await installAgent(agentPage, port, async (port) => {
    window.agent = {};
    await window.startTestAgent(window.agent, port);
  });
  await consolePage.evaluate(({ deviceId, code }) => {
    document.getElementById('device-id').value = deviceId;
    document.getElementById('code').value = code;
  }, registered);
  await consolePage.click('#connect');
  const request = await waitFor('the request at the agent', () => agentPage.evaluate(() => window.agent.requests[0]));
  check(request.supporter === 'Anna Berger', 'the request carries the account\'s name', JSON.stringify(request));
  await agentPage.evaluate((id) => window.agent.send({ type: 'reject', sessionId: id }), request.sessionId);

  await consolePage.click('[data-login="logout"]');
  view = await waitFor('the login page after logout', async () => { const v = await shown(consolePage); return v.loginForm && v; });
  check(view.status === 'Abgemeldet.' && !view.account, 'logout brings the login page back', JSON.stringify(view));
  check(!(await supporterSocketOpens(consolePage)), 'after logout the supporter endpoint is refused again');

  // The next step's code (one step of skew is taken): the one just used is spent.
  await logIn(consolePage, 'anna', PASSWORD, totp(secret, 1));
  await waitFor('the second login', async () => (await shown(consolePage)).connectForm);
  const loggedInAt = Date.now();
  await consolePage.evaluate(() => window.korventaConsole.setLanguage('en'));
  view = await waitFor('the login page after the idle timeout',
    async () => { const v = await shown(consolePage); return v.loginForm && v; }, (IDLE_SECONDS + 20) * 1000);
  const after = (Date.now() - loggedInAt) / 1000;
  check(after >= IDLE_SECONDS - 0.5, `the login lasted its idle timeout (${after.toFixed(1)} s)`);
  check(view.status === 'The login has expired. Please log in again.' && view.heading === 'Log in',
    'an unused login ends and the page says so (in English)', JSON.stringify(view));
  check(!(await supporterSocketOpens(consolePage)), 'after the idle timeout the supporter endpoint is refused');
  // Firefox reports each refused WebSocket the test opened on purpose as a page error.
  const unexpected = pageErrors.filter((e) => !/establish a connection .*\/korventa-support\/supporter/.test(e));
  check(unexpected.length === 0, 'no script errors in the console page', unexpected.join('; '));
});
