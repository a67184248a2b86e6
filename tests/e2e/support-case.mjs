// The whole support case end to end: the signalling server, the real agent on the X display of the test
// (2560x1440, from scripts/with-xvfb.sh) read and operated through its accessibility interface and real
// mouse clicks, and headless Chromium as the supporter through the console page.
//
//   node support-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>
//
// Prints one line per check; exits 0 when all passed.
import {
  start, stop, check, waitFor, startServer, startServerAndAgent, windowNames,
  hasName, waitForWindow, clickButton, registrationInWindow, launchConsoleBrowser, statusOf, phaseOf,
  connectFromConsole, runChecks, startRecorder,
} from './harness.mjs';

const [serverPath, agentPath, recorderPath, probePath] = process.argv.slice(2);
if (!probePath) {
  console.error('usage: node support-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('support-case: needs DISPLAY (run under scripts/with-xvfb.sh)');
  process.exit(2);
}


async function main() {
  const started = await startServerAndAgent(serverPath, agentPath, probePath);
  const { agent, port, stateDir } = started;
  let { server } = started;

  // 1. Registration: ID and code in the window, the same ID as on the server.
  const registration = await registrationInWindow(30000);
  const deviceId = registration.deviceId;
  let code = registration.code;
  // The server's log arrives through a pipe that is read between the probe's synchronous calls.
  await waitFor('server log of the registration', async () => server.log.includes(`agent "${deviceId}" registered`));
  check(true, `the window shows device ID ${deviceId} (as registered on the server) and a code`);
  check(!agent.log.includes(code) && !server.log.includes(code), 'the code is in no log');

  // 2. Chromium with the console, trusting the server's CA.
  const page = await launchConsoleBrowser(server.ca);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  check((await page.goto(`https://127.0.0.1:${port}/?lang=de`)).ok(), 'console loads over verified HTTPS');

  // 3. A request the person refuses with a real click on "Ablehnen".
  await connectFromConsole(page, deviceId, code, 'Erika');
  await waitForWindow('incoming request', 'Erika möchte deinen Computer fernsteuern.');
  check(true, 'the request reaches the agent and its window asks');
  // Nobody logged in on this server: the typed name is marked as not checked, never as checked.
  const incomingNames = windowNames();
  check(hasName(incomingNames, 'Name nicht geprüft. Lass niemanden zu, den du nicht kennst.') !== undefined &&
    hasName(incomingNames, /Geprüft/) === undefined, 'the window marks the typed name as not checked',
    JSON.stringify(incomingNames.map((n) => n.name)));
  await clickButton('Ablehnen');
  await waitFor('refusal in the console', async () => (await statusOf(page)) === 'Die Person am Gerät hat die Anfrage abgelehnt.');
  check(true, 'refused request reported in the console');
  await waitForWindow('ready again', /^Sicherheitscode \d{6}$/);

  // 4. The server restarts: the agent reconnects and keeps its device ID.
  await stop(server);
  await waitForWindow('connection lost', 'Keine Verbindung zum Server — versuche erneut…');
  check(true, 'the agent notices the server went away');
  server = await startServer(serverPath, port, stateDir);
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
  // A still screen is repeated once a second: a few decoded frames show the stream runs.
  const video = await waitFor('1920x1080 frames', async () => {
    const s = await page.evaluate(() => window.korventaConsole.stats);
    return s.framesDecoded >= 3 && s.frameWidth === 1920 && s.frameHeight === 1080 ? s : null;
  }, 30000);
  check(true, `video arrives at ${video.frameWidth}x${video.frameHeight}, ${video.framesDecoded} frames decoded`);

  // The full resolution on request: the 2560x1440 display at its own size, then back to the default.
  await waitFor('full resolution offered', async () =>
    page.evaluate(() => !document.querySelector('[data-view="fullResolution"]').hidden));
  const sizeAfterToggle = async (what, width, height) => {
    await page.click('[data-view="fullResolution"]');
    return waitFor(what, async () => {
      const s = await page.evaluate(() => window.korventaConsole.stats);
      return s.frameWidth === width && s.frameHeight === height ? s : null;
    }, 20000);
  };
  await sizeAfterToggle('2560x1440 frames', 2560, 1440);
  check(await page.evaluate(() => document.querySelector('[data-view="fullResolution"]').getAttribute('aria-pressed') === 'true'),
    'asked for the full resolution, the video arrives at 2560x1440 and the button shows it');
  await sizeAfterToggle('1920x1080 frames again', 1920, 1080);
  check(true, 'given up, the video is back at 1920x1080');

  // 6. Input from the console reaches an X client on the agent's display.
  const recorder = startRecorder(recorderPath);
  await waitFor('X client ready', async () => recorder.events.length > 0 || recorder.log.includes('"ready"'));
  // Polled with evaluate: Playwright's waitForFunction polls through eval, which the console's CSP refuses.
  await waitFor('data channel open', async () =>
    (await page.evaluate(() => window.korventaConsole.stats.channelState)) === 'open');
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

await runChecks('support case', main);
