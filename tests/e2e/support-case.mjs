// The whole support case end to end: the signalling server, the real agent on the X display of the test
// (2560x1440, from scripts/with-xvfb.sh) read and operated through its accessibility interface and real
// mouse clicks, and headless Chromium as the supporter through the console page.
//
//   node support-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>
//
// Prints one line per check; exits 0 when all passed.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { createRequire } from 'node:module';

const [serverPath, agentPath, recorderPath, probePath] = process.argv.slice(2);
if (!probePath) {
  console.error('usage: node support-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('support-case: needs DISPLAY (run under scripts/with-xvfb.sh)');
  process.exit(2);
}
// playwright-core lives with the browser-test tooling.
const require = createRequire(new URL('../browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const work = mkdtempSync(join(tmpdir(), 'korventa-e2e-'));
const children = [];
let dbusPid = 0;
let context = null;
let failures = 0;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
  return condition;
}

async function waitFor(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)?.slice(0, 600)})`);
}

function start(path, args, env, logName) {
  const child = spawn(path, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  child.log = '';
  const append = (chunk) => { child.log += chunk; };
  child.stdout.on('data', append);
  child.stderr.on('data', append);
  child.logName = logName;
  children.push(child);
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await Promise.race([exited, sleep(5000)]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

// ---- the server ------------------------------------------------------------------------------------

const stateDir = join(work, 'server-state');
async function startServer(port) {
  const server = start(serverPath, ['--port', String(port), '--state-dir', stateDir], process.env, 'server');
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

// ---- the agent's window through AT-SPI ---------------------------------------------------------------

let atspiEnv = null;
function probe(...args) {
  const out = execFileSync('/usr/bin/python3', [probePath, ...args], { env: atspiEnv, timeout: 20000 }).toString();
  return JSON.parse(out);
}
// Accessible names currently showing in the agent's window.
function windowNames() {
  try {
    const list = probe('names', 'korventa-support');
    return Array.isArray(list) ? list.filter((n) => n.showing !== false) : [];
  } catch {
    return [];
  }
}
const hasName = (names, test) => names.find((n) => (typeof test === 'string' ? n.name === test : test.test(n.name)));
async function waitForWindow(what, test, timeoutMs = 15000) {
  return waitFor(`window: ${what}`, async () => hasName(windowNames(), test), timeoutMs);
}
// A real left click (XTest) in the middle of the agent's button with this name.
async function clickButton(name) {
  const button = await waitFor(`button ${name}`, async () =>
    windowNames().find((n) => n.name === name && n.role === 'push button' && n.extents && n.extents[2] > 0));
  const [x, y, w, h] = button.extents;
  probe('click', String(Math.round(x + w / 2)), String(Math.round(y + h / 2)));
}

// ---- the console in Chromium --------------------------------------------------------------------------

function trustingHome(caPath) {
  const home = join(work, 'browser-home');
  const db = join(home, '.pki', 'nssdb');
  rmSync(db, { recursive: true, force: true });
  mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'korventa-e2e-ca', '-i', caPath]);
  return home;
}
const statusOf = (page) => page.evaluate(() => window.korventaConsole.statusText());
const phaseOf = (page) => page.evaluate(() => window.korventaConsole.state.phase);
async function connectFromConsole(page, deviceId, code, name) {
  await page.fill('#device-id', deviceId);
  await page.fill('#code', code);
  await page.fill('#name', name);
  await page.click('#connect');
}

// ---- an X client on the agent's display ---------------------------------------------------------------

function startRecorder() {
  const recorder = start(recorderPath, [], process.env, 'x-recorder');
  recorder.events = [];
  createInterface({ input: recorder.stdout }).on('line', (line) => {
    try { recorder.events.push(JSON.parse(line)); } catch { /* not an event */ }
  });
  return recorder;
}

async function main() {
  // A private session bus for the accessibility registry.
  const bus = execFileSync('dbus-daemon', ['--session', '--fork', '--print-address=1', '--print-pid=1'],
    { env: process.env }).toString().trim().split('\n');
  dbusPid = Number(bus[1]);
  atspiEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus[0] };

  let server = await startServer(0);
  const port = server.port;

  const configHome = join(work, 'agent-config');
  mkdirSync(join(configHome, 'korventa'), { recursive: true });
  writeFileSync(join(configHome, 'korventa', 'support.conf'),
    `[General]\nsupport.host=127.0.0.1:${port}\nsupport.caCertificates=${server.ca}\n`);
  const agent = start(agentPath, [], {
    ...atspiEnv, XDG_CONFIG_HOME: configHome, QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1', QT_QPA_PLATFORM: 'xcb',
    QT_QUICK_BACKEND: 'software',
  }, 'agent');

  // 1. Registration: ID and code in the window, the same ID as on the server.
  const idLabel = await waitForWindow('device ID', /^Geräte-ID \d{9}$/, 30000);
  const codeLabel = await waitForWindow('code', /^Sicherheitscode \d{6}$/);
  const deviceId = idLabel.name.split(' ')[1];
  let code = codeLabel.name.split(' ')[1];
  // The server's log arrives through a pipe that is read between the probe's synchronous calls.
  await waitFor('server log of the registration', async () => server.log.includes(`agent "${deviceId}" registered`));
  check(true, `the window shows device ID ${deviceId} (as registered on the server) and a code`);
  check(!agent.log.includes(code) && !server.log.includes(code), 'the code is in no log');

  // 2. Chromium with the console, trusting the server's CA.
  context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    env: { ...process.env, HOME: trustingHome(server.ca) },
    viewport: { width: 1280, height: 900 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = context.pages()[0] || await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  check((await page.goto(`https://127.0.0.1:${port}/?lang=de`)).ok(), 'console loads over verified HTTPS');

  // 3. A request the person refuses with a real click on "Ablehnen".
  await connectFromConsole(page, deviceId, code, 'Erika');
  await waitForWindow('incoming request', 'Erika möchte deinen Computer fernsteuern.');
  check(true, 'the request reaches the agent and its window asks');
  await clickButton('Ablehnen');
  await waitFor('refusal in the console', async () => (await statusOf(page)) === 'Die Person am Gerät hat die Anfrage abgelehnt.');
  check(true, 'refused request reported in the console');
  await waitForWindow('ready again', /^Sicherheitscode \d{6}$/);

  // 4. The server restarts: the agent reconnects and keeps its device ID.
  await stop(server);
  await waitForWindow('connection lost', 'Keine Verbindung zum Server — versuche erneut…');
  check(true, 'the agent notices the server went away');
  server = await startServer(port);
  await waitFor('agent re-registered', async () => server.log.includes(`agent "${deviceId}" registered`) && server.log.includes('(kept its ID)'), 20000);
  const idAgain = await waitForWindow('device ID after restart', /^Geräte-ID \d{9}$/);
  check(idAgain.name === `Geräte-ID ${deviceId}`, 'after the restart the agent registers with the same device ID', idAgain.name);
  code = (await waitForWindow('new code', /^Sicherheitscode \d{6}$/)).name.split(' ')[1];

  // 5. An allowed request: "Zulassen" with a real click, video at 1920x1080.
  await connectFromConsole(page, deviceId, code, 'Erika');
  await waitForWindow('second request', 'Erika möchte deinen Computer fernsteuern.');
  await clickButton('Zulassen');
  await waitForWindow('connected screen', 'Verbindung beenden', 20000);
  check(true, 'the agent shows the running session');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  const video = await waitFor('1920x1080 frames', async () => {
    const s = await page.evaluate(() => window.korventaConsole.stats);
    return s.framesDecoded > 20 && s.frameWidth === 1920 && s.frameHeight === 1080 ? s : null;
  }, 30000);
  check(true, `video arrives at ${video.frameWidth}x${video.frameHeight}, ${video.framesDecoded} frames decoded`);

  // 6. Input from the console reaches an X client on the agent's display.
  const recorder = startRecorder();
  await waitFor('X client ready', async () => recorder.events.length > 0 || recorder.log.includes('"ready"'));
  await page.waitForFunction(() => window.korventaConsole.stats.channelState === 'open');
  const rect = await page.evaluate(() => window.korventaConsole.contentRect());
  const target = { x: rect.left + 0.25 * rect.width, y: rect.top + 0.5 * rect.height };
  await page.mouse.move(target.x, target.y);
  await page.mouse.click(target.x, target.y);
  const press = await waitFor('button press at the X client', async () =>
    recorder.events.find((e) => e.kind === 'buttonPress' && e.button === 1), 10000);
  check(Math.abs(press.x - 640) <= 3 && Math.abs(press.y - 720) <= 3, `click lands at (${press.x},${press.y}) on 2560x1440`,
    JSON.stringify(press));
  await page.keyboard.type('Grüße ä€');
  const typed = await waitFor('typed text at the X client', async () => {
    const text = recorder.events.filter((e) => e.kind === 'keyPress').map((e) => e.text).join('');
    return text.includes('Grüße ä€') ? text : null;
  }, 15000);
  check(typed.endsWith('Grüße ä€'), 'typed text "Grüße ä€" arrives at the X client', JSON.stringify(typed));
  recorder.stdin.end();
  await stop(recorder);

  // 7. "Verbindung beenden" in the agent's window ends the session on both sides.
  await clickButton('Verbindung beenden');
  await waitFor('end in the console', async () => (await statusOf(page)) === 'Die Person am Gerät hat die Verbindung beendet.');
  check(true, 'the console reports that the person ended the session');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  check(hasName(windowNames(), 'Verbindung beendet') !== undefined, 'the agent shows "Verbindung beendet"');

  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
  check(agent.exitCode === null, 'the agent is still running');
}

try {
  await main();
} catch (error) {
  check(false, 'support case', error.stack || String(error));
  for (const child of children) {
    console.log(`--- ${child.logName} (last 1500 characters)\n${child.log.slice(-1500)}`);
  }
} finally {
  if (context) await context.close().catch(() => {});
  for (const child of children.reverse()) await stop(child);
  if (dbusPid) { try { process.kill(dbusPid, 'SIGTERM'); } catch { /* gone */ } }
  rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? 'support case passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
