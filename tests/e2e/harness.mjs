// What the end-to-end scripts share: child processes with captured logs, polling waits, the signalling
// server, the agent's window read and clicked through its accessibility interface (AT-SPI), and headless
// Chromium on the supporter console trusting the server's CA. One harness per script (module state).
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';

// playwright-core lives with the browser-test tooling.
const require = createRequire(new URL('../browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const work = mkdtempSync(join(tmpdir(), 'korventa-e2e-'));
// The tester's own home: a case may give the agent another, the browsers keep this one.
const ownHome = process.env.HOME;
export const children = [];
let dbusPid = 0;
let atspiEnv = null;
let probePath = null;
let context = null;
const closers = [];  // further browsers (anything with close()), closed at the end
let failures = 0;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
  return condition;
}
export const failureCount = () => failures;

export async function waitFor(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)?.slice(0, 600)})`);
}

export function start(path, args, env, logName) {
  const child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.log = '';
  const append = (chunk) => { child.log += chunk; };
  child.stdout.on('data', append);
  child.stderr.on('data', append);
  child.logName = logName;
  children.push(child);
  return child;
}

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// The recording X client (tests/e2e/XRecorderMain.cpp) on the test's display; its reports collect in
// `events`, one object per line it prints.
export function startRecorder(recorderPath) {
  const recorder = start(recorderPath, [], process.env, 'x-recorder');
  recorder.events = [];
  createInterface({ input: recorder.stdout }).on('line', (line) => {
    try { recorder.events.push(JSON.parse(line)); } catch { /* not an event */ }
  });
  return recorder;
}

// ---- the server ------------------------------------------------------------------------------------

// `extraArgs`: further command-line options of the server.
export async function startServer(serverPath, port, stateDir, extraArgs = []) {
  const server = start(serverPath, ['--port', String(port), '--state-dir', stateDir, ...extraArgs], process.env, 'server');
  const found = await waitFor('server listening', async () => {
    if (server.exitCode !== null) throw new Error(`server exited: ${server.log}`);
    const m = server.log.match(/listening on 127\.0\.0\.1:(\d+)/);
    const ca = server.log.match(/CA certificate (\S+)/);
    return m && ca ? { port: Number(m[1]), ca: ca[1] } : null;
  });
  server.port = found.port;
  server.ca = found.ca;
  return server;
}

// ---- the agent and its window through AT-SPI ----------------------------------------------------------

// A private session bus for the accessibility registry; `probe` is tests/e2e/atspi_probe.py.
// An accessibility bus launcher started by anything else on the same display (here: a session bus that an
// earlier test's program autolaunched on the display) publishes its bus on the X root window (AT_SPI_BUS).
// Qt connects the agent to the bus named there, while the probe asks this test's session bus: the two never
// meet and the window is never found. The property is removed so that both use this test's bus.
function forgetOtherAccessibilityBus() {
  try {
    execFileSync('xprop', ['-root', '-remove', 'AT_SPI_BUS'], { env: process.env, stdio: 'ignore' });
  } catch { /* no such property */ }
}

export function startAccessibilityBus(probe) {
  probePath = probe;
  forgetOtherAccessibilityBus();
  const bus = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'],
    { env: process.env }).toString().trim().split('\n');
  dbusPid = Number(bus[1]);
  atspiEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus[0] };
  return atspiEnv;
}

// The real agent, its settings pointing at the server, its window exposed to AT-SPI.
export function startAgent(agentPath, server) {
  const configHome = join(work, 'agent-config');
  mkdirSync(join(configHome, 'korventa'), { recursive: true });
  writeFileSync(join(configHome, 'korventa', 'support.conf'),
    `[General]\nsupport.host=127.0.0.1:${server.port}\nsupport.caCertificates=${server.ca}\n`);
  const env = {
    ...atspiEnv, XDG_CONFIG_HOME: configHome, XDG_DATA_HOME: join(work, 'agent-data'),
    QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1', QT_QPA_PLATFORM: 'xcb',
  };
  delete env.QT_QUICK_BACKEND;  // the window's renderer is the agent's own choice, as people get it
  return start(agentPath, [], env, 'agent');
}

// The accessibility bus, the server on a free port and the agent pointed at it.
export async function startServerAndAgent(serverPath, agentPath, atspiProbe, serverArgs = []) {
  startAccessibilityBus(atspiProbe);
  const stateDir = join(work, 'server-state');
  const server = await startServer(serverPath, 0, stateDir, serverArgs);
  const agent = startAgent(agentPath, server);
  return { server, agent, port: server.port, stateDir };
}

export function probe(...args) {
  const out = execFileSync('/usr/bin/python3', [probePath, ...args], { env: atspiEnv, timeout: 20000 }).toString();
  return JSON.parse(out);
}
// Accessible names currently showing in the agent's window.
let lastProbeFailure = '';
export function windowNames() {
  try {
    const list = probe('names', 'korventa-support');
    if (!Array.isArray(list)) lastProbeFailure = JSON.stringify(list).slice(0, 300);
    return Array.isArray(list) ? list.filter((n) => n.showing !== false) : [];
  } catch (error) {
    lastProbeFailure = `${error.stdout || ''} ${error.stderr || ''} ${error.message}`.slice(-600);
    return [];
  }
}
export const hasName = (names, test) =>
  names.find((n) => (typeof test === 'string' ? n.name === test : test.test(n.name)));
export async function waitForWindow(what, test, timeoutMs = 15000) {
  return waitFor(`window: ${what}`, async () => hasName(windowNames(), test), timeoutMs);
}
// A real left click (XTest) in the middle of the agent's button with this name.
export async function clickButton(name) {
  const button = await waitFor(`button ${name}`, async () =>
    windowNames().find((n) => n.name === name && n.role === 'push button' && n.extents && n.extents[2] > 0));
  const [x, y, w, h] = button.extents;
  probe('click', String(Math.round(x + w / 2)), String(Math.round(y + h / 2)));
}
// The device ID and the current code as the window shows them.
export async function registrationInWindow(timeoutMs = 15000) {
  const idLabel = await waitForWindow('device ID', /^Geräte-ID \d{9}$/, timeoutMs);
  const codeLabel = await waitForWindow('code', /^Sicherheitscode \d{6}$/);
  return { deviceId: idLabel.name.split(' ')[1], code: codeLabel.name.split(' ')[1] };
}

// ---- the console in Chromium --------------------------------------------------------------------------

// A home whose NSS database trusts the server's CA; made once, shared by every browser of the script.
let trustedHome = null;
function trustingHome(caPath) {
  if (trustedHome) return trustedHome;
  const home = join(work, 'browser-home');
  const db = join(home, '.pki', 'nssdb');
  rmSync(db, { recursive: true, force: true });
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'korventa-e2e-ca', '-i', caPath]);
  trustedHome = home;
  return home;
}

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'];

// Headless Chromium trusting the server's CA; returns its first page.
export async function launchConsoleBrowser(caPath) {
  return launchChromiumAt(trustingHome(caPath));
}

// Headless Chromium with `home` as its home (where its certificate store is); returns its first page.
export async function launchChromiumAt(home) {
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: home },
    viewport: { width: 1280, height: 900 },
    args: CHROMIUM_ARGS,
  });
  return context.pages()[0] || await context.newPage();
}

// A further headless Chromium trusting the server's CA, for browser contexts of their own (each with its
// own cookies); closed at the end.
export async function launchTrustingBrowser(caPath) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true, env: { ...process.env, HOME: trustingHome(caPath) }, args: CHROMIUM_ARGS,
  });
  closers.push(browser);
  return browser;
}

export const statusOf = (page) => page.evaluate(() => window.korventaConsole.statusText());
export const phaseOf = (page) => page.evaluate(() => window.korventaConsole.state.phase);
export async function connectFromConsole(page, deviceId, code, name) {
  for (const [selector, value] of [['#device-id', deviceId], ['#code', code], ['#name', name]]) {
    await fillField(page, selector, value);
  }
  await page.click('#connect');
}
// Puts the text in a field of the page as typing would end (playwright's fill, which puppeteer lacks).
export async function fillField(page, selector, text) {
  await page.evaluate(([s, t]) => {
    const field = document.querySelector(s);
    field.focus();
    field.value = t;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }, [selector, text]);
}

// Logs in on the console's login page (already opened) as a person does; resolves with the header's
// account line once the connect form shows.
export async function logInOnConsole(page, login, password, code) {
  await waitFor('the login page', () => page.isVisible('#login-form'));
  await page.fill('[data-login="login"]', login);
  await page.fill('[data-login="password"]', password);
  await page.fill('[data-login="code"]', code);
  await page.click('#login-form button[type="submit"]');
  return waitFor('logged in', async () => (await page.isVisible('#connect-form')) && page.textContent('[data-login="who"]'));
}

// A browser launched otherwise, closed at the end like the harness's own.
export function closeAtEnd(closer) {
  closers.push(closer);
}

// The console's browser: Chromium (playwright) or Firefox ESR (puppeteer over WebDriver BiDi), trusting the
// server's CA. The two drivers differ in a few calls; scripts meant for both keep to the common ones.
// `firefoxPrefs`: further preferences of Firefox.
export async function openConsolePage(browserName, caPath, firefoxPrefs = {}) {
  if (browserName === 'chromium') return launchConsoleBrowser(caPath);
  const { launchFirefox } = await import('../browser/headless-firefox.mjs');
  const { trustCa } = await import('../browser/console-harness.mjs');
  const profile = join(work, 'firefox-profile');
  trustCa(profile, caPath);
  const firefox = await launchFirefox(profile, { env: { ...process.env, HOME: ownHome }, prefs: firefoxPrefs });
  closeAtEnd(firefox);
  const page = (await firefox.pages())[0] || await firefox.newPage();
  await page.setViewport({ width: 1280, height: 900 });
  return page;
}

// The server, the agent and the console in Chromium with a running remote session of supporter `name`
// (allowed with a real click on "Zulassen"), once the console knows what the person allows (its data
// channel is open).
// `browserName`: the console's browser (openConsolePage).
export async function runningSession(serverPath, agentPath, atspiProbe,
  { name = 'Erika', browserName = 'chromium', firefoxPrefs = {} } = {}) {
  const { server, agent, port } = await startServerAndAgent(serverPath, agentPath, atspiProbe);
  const { deviceId, code } = await registrationInWindow(30000);
  const page = await openConsolePage(browserName, server.ca, firefoxPrefs);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(`https://127.0.0.1:${port}/?lang=de`);
  await connectFromConsole(page, deviceId, code, name);
  await waitForWindow('incoming request', `${name} möchte deinen Computer fernsteuern.`);
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  await waitFor('allowed in the console', async () => !!(await page.evaluate(() => window.korventaConsole.allowed)), 30000);
  return { server, agent, port, page, pageErrors };
}

// Closes the browsers, stops every child (last started first), the bus, and removes the work directory.
export async function cleanUp() {
  if (context) await context.close().catch(() => {});
  for (const closer of closers) await closer.close().catch(() => {});
  for (const child of children.reverse()) await stop(child);
  if (dbusPid) { try { process.kill(dbusPid, 'SIGTERM'); } catch { /* gone */ } }
  rmSync(work, { recursive: true, force: true });
}

export function printLogs() {
  if (lastProbeFailure) console.log(`--- last failure of the accessibility probe\n${lastProbeFailure}`);
  if (probePath) {
    try {
      console.log(`--- the agent's window as the accessibility probe reads it\n${
        JSON.stringify(probe('names', 'korventa-support')).slice(0, 3000)}`);
    } catch (error) {
      console.log(`--- the accessibility probe failed: ${`${error.stdout || ''} ${error.stderr || ''} ${error.message}`.slice(-600)}`);
    }
  }
  for (const child of children) {
    console.log(`--- ${child.logName} (last 1500 characters)\n${child.log.slice(-1500)}`);
  }
}

// Runs a script's checks, prints the logs of every child on an error, cleans up, and exits 0 only when
// every check passed.
export async function runChecks(name, body) {
  try {
    await body();
  } catch (error) {
    check(false, name, error.stack || String(error));
    printLogs();
  } finally {
    await cleanUp();
  }
  console.log(failures === 0 ? `${name} passed` : `${failures} check(s) failed`);
  process.exit(failures === 0 ? 0 : 1);
}
