// The supporter console as a supporter's tool, end to end in one browser: the signalling server, the real
// agent on an X display of 1920x1080 (the stream then has the screen's own size) operated through its
// accessibility interface, a recording X client on that display, and headless Chromium or Firefox ESR on
// the console page.
//
//   node console-input-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py> [chromium|firefox] [animator]
//
// The animator (bench/ScreenAnimator.cpp) moves the screen for 2 seconds out of every 6 while the link
// sign is watched: after motion the agent repeats its still picture once a second, which Firefox counts
// as a freeze each time although nothing is wrong with the link.
//
// Covers: a request withdrawn with the cancel button and one that expires (the person's window back to
// ready with the right header), key combinations by the layout the page's key events report, named keys,
// modifiers and the middle button with clicks, how soon a click arrives, a double click, the 1:1 view with
// scrolling and the zoom steps, and the link sign over 100 seconds of a loopback link while the screen
// moves in bursts. Prints one line per check and the measured click delays; exits 0 when all passed.
import {
  start, check, waitFor, startServerAndAgent, windowNames, hasName, waitForWindow, clickButton,
  registrationInWindow, openConsolePage, statusOf, phaseOf, runChecks, startRecorder,
} from './harness.mjs';

const [serverPath, agentPath, recorderPath, probePath, browserName = 'chromium', animatorPath] = process.argv.slice(2);
if (!probePath || !['chromium', 'firefox'].includes(browserName)) {
  console.error('usage: node console-input-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py> [chromium|firefox] [animator]');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('console-input-case: needs DISPLAY (run under scripts/with-xvfb.sh --size 1920x1080)');
  process.exit(2);
}

const REQUEST_LIFETIME_S = 10;  // the server's, shortened for the expiry check
const XK = { z: 0x7a, a: 0x61, Next: 0xff56, Insert: 0xff63, Menu: 0xff67 };
const ShiftMask = 1;
const ControlMask = 4;
const DOUBLE_CLICK_MS = 400;    // GTK's and Qt's default double-click time

// ---- the browser ---------------------------------------------------------------------------------------

// The few calls whose form differs between playwright (Chromium) and puppeteer (Firefox).
const doubleClick = (page, x, y) =>
  (browserName === 'chromium' ? page.mouse.dblclick(x, y) : page.mouse.click(x, y, { count: 2 }));

async function connect(page, deviceId, code) {
  await page.evaluate(([id, c]) => {
    document.getElementById('device-id').value = id;
    document.getElementById('code').value = c;
    document.getElementById('name').value = 'Erika';
  }, [deviceId, code]);
  await page.click('#connect');
}

const consoleStats = (page) => page.evaluate(() => window.korventaConsole.stats);
const consoleView = (page) => page.evaluate(() => window.korventaConsole.view);

// ---- the recording X client ----------------------------------------------------------------------------

// The first event after index `from` that `matches`.
const eventAfter = (recorder, from, what, matches, timeoutMs = 5000) =>
  waitFor(what, async () => recorder.events.slice(from).find(matches), timeoutMs);

// ---- the checks ----------------------------------------------------------------------------------------

async function requestsThatEndUnanswered(page, deviceId, code) {
  // Withdrawn: the cancel button ends the request on the server at once.
  await connect(page, deviceId, code);
  await waitForWindow('incoming request', 'Erika möchte deinen Computer fernsteuern.');
  check(hasName(windowNames(), 'Verbindungsanfrage') !== undefined, 'the header announces the request');
  await waitFor('console waiting', async () => (await phaseOf(page)) === 'waiting');
  check(await page.evaluate(() => !document.getElementById('cancel').hidden), 'a cancel button shows while waiting');
  await page.click('#cancel');
  await waitForWindow('ready after the withdrawal', /^Sicherheitscode \d{6}$/, 5000);
  check(hasName(windowNames(), 'Supporter hat die Anfrage zurückgezogen') !== undefined,
    'withdrawn: the window is ready again and its header says the supporter withdrew');
  check((await statusOf(page)) === 'Anfrage zurückgezogen.', 'the console says the request is withdrawn');
  check(await page.evaluate(() => !document.getElementById('connect').disabled), 'the form can be used again');

  // Expired: nobody answers within the request's lifetime.
  await connect(page, deviceId, code);
  await waitForWindow('second request', 'Erika möchte deinen Computer fernsteuern.');
  check(hasName(windowNames(), 'Supporter hat die Anfrage zurückgezogen') === undefined,
    'the next request no longer shows the last one\'s end in the header');
  await waitFor('expiry in the console', async () => (await statusOf(page)).includes('nicht innerhalb von 2 Minuten'),
    (REQUEST_LIFETIME_S + 10) * 1000);
  await waitForWindow('ready after the expiry', /^Sicherheitscode \d{6}$/, 5000);
  check(hasName(windowNames(), 'Anfrage abgelaufen') !== undefined, 'expired: the window is ready again with "Anfrage abgelaufen"');
}

async function keysByLayout(page, recorder) {
  // The page's key events as a German and a French keyboard report Ctrl+Z and Ctrl+A: `key` is the
  // letter on the supporter's layout, `code` the US position of that key.
  const combos = [
    ['German Ctrl+Z (key z at the US Y)', { key: 'z', code: 'KeyY' }, XK.z],
    ['French Ctrl+Z (key z at the US W)', { key: 'z', code: 'KeyW' }, XK.z],
    ['French Ctrl+A (key a at the US Q)', { key: 'a', code: 'KeyQ' }, XK.a],
  ];
  for (const [what, init, keysym] of combos) {
    const from = recorder.events.length;
    await page.evaluate((fields) => {
      const keys = document.getElementById('keys');
      keys.dispatchEvent(new KeyboardEvent('keydown', { ...fields, ctrlKey: true, bubbles: true, cancelable: true }));
    }, init);
    const press = await eventAfter(recorder, from, what, (e) => e.kind === 'keyPress' && e.keysym !== 0xffe3);
    check(press.keysym === keysym && (press.state & ControlMask) !== 0, `${what} arrives as Ctrl+${String.fromCharCode(keysym).toUpperCase()}`,
      JSON.stringify(press));
  }

  for (const [key, keysym] of [['PageDown', XK.Next], ['Insert', XK.Insert], ['ContextMenu', XK.Menu]]) {
    const from = recorder.events.length;
    if (key === 'ContextMenu' && browserName === 'firefox') {
      // WebDriver BiDi has no menu key: the page gets the key event Firefox would give it.
      await page.evaluate(() => document.getElementById('keys').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'ContextMenu', code: 'ContextMenu', bubbles: true, cancelable: true })));
    } else {
      await page.keyboard.press(key);
    }
    const press = await eventAfter(recorder, from, key, (e) => e.kind === 'keyPress');
    check(press.keysym === keysym && press.state === 0, `${key} arrives`, JSON.stringify(press));
  }
}

async function clicks(page, recorder) {
  const rect = await page.evaluate(() => window.korventaConsole.contentRect());
  const at = (fx, fy) => ({ x: rect.left + fx * rect.width, y: rect.top + fy * rect.height });

  // How soon a click arrives: from the release of the button in the page to the X client reading the press.
  const delays = [];
  for (let i = 0; i < 10; i += 1) {
    const p = at(0.1 + 0.08 * i, 0.3);
    await page.mouse.move(p.x, p.y);
    await page.mouse.down();
    const from = recorder.events.length;
    const released = Date.now();
    await page.mouse.up();
    const press = await eventAfter(recorder, from, `click ${i}`, (e) => e.kind === 'buttonPress' && e.button === 1);
    delays.push(press.at - released);
    await waitFor('the click released', async () =>
      recorder.events.slice(from).some((e) => e.kind === 'buttonRelease' && e.button === 1));
    await new Promise((r) => setTimeout(r, 500));  // apart: no double clicks
  }
  const sorted = delays.slice().sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`click delays at the X client in ${browserName} (ms): ${delays.join(' ')}; median ${median}, max ${sorted[sorted.length - 1]}`);
  // The target is below 50 ms (the figure above); a click held back to wait for a second one took 250 ms.
  check(median < 200, `a click goes out at once (median ${median} ms)`);

  let p = at(0.5, 0.5);
  let from = recorder.events.length;
  await page.keyboard.down('Shift');
  await page.mouse.click(p.x, p.y);
  await page.keyboard.up('Shift');
  let press = await eventAfter(recorder, from, 'shift+click', (e) => e.kind === 'buttonPress');
  check(press.button === 1 && (press.state & ShiftMask) !== 0, 'Shift+click arrives with Shift held', JSON.stringify(press));

  from = recorder.events.length;
  await page.mouse.click(p.x, p.y, { button: 'middle' });
  press = await eventAfter(recorder, from, 'middle click', (e) => e.kind === 'buttonPress');
  const release = await eventAfter(recorder, from, 'middle release', (e) => e.kind === 'buttonRelease');
  check(press.button === 2 && release.button === 2 && Math.abs(press.x - 960) <= 1 && Math.abs(press.y - 540) <= 1,
    'the middle button arrives as button 2', JSON.stringify(press));

  await new Promise((r) => setTimeout(r, 600));
  p = at(0.25, 0.75);
  from = recorder.events.length;
  await doubleClick(page, p.x, p.y);
  const presses = await waitFor('two presses of the double click', async () => {
    const list = recorder.events.slice(from).filter((e) => e.kind === 'buttonPress' && e.button === 1);
    return list.length >= 2 ? list : null;
  });
  await new Promise((r) => setTimeout(r, 600));
  const all = recorder.events.slice(from).filter((e) => e.kind === 'buttonPress');
  check(all.length === 2 && presses[0].x === presses[1].x && presses[0].y === presses[1].y &&
        presses[1].time - presses[0].time < DOUBLE_CLICK_MS,
    `a double click is two presses at one place ${presses[1].time - presses[0].time} ms apart (a double click to X clients)`,
    JSON.stringify(all));
}

async function views(page, recorder) {
  await page.click('[data-view="actual"]');
  let view = await waitFor('1:1 view', async () => {
    const v = await consoleView(page);
    return v.mode === 'scaled' && v.scale === 1 ? v : null;
  });
  const scroll = await page.evaluate(() => {
    const stage = document.getElementById('stage');
    stage.scrollLeft = 600;
    stage.scrollTop = 300;
    const box = stage.getBoundingClientRect();
    return { left: stage.scrollLeft, top: stage.scrollTop, width: stage.scrollWidth, height: stage.scrollHeight,
      box: { right: box.left + stage.clientWidth, bottom: box.top + stage.clientHeight, width: stage.clientWidth } };
  });
  check(scroll.left === 600 && scroll.top === 300 && scroll.width >= 1920 && scroll.height >= 1080,
    'the 1:1 view shows the picture at its own size and scrolls', JSON.stringify(scroll));
  const rect = await page.evaluate(() => window.korventaConsole.contentRect());
  check(Math.abs(rect.width - 1920) < 0.5 && Math.abs(rect.height - 1080) < 0.5, 'one picture pixel per page pixel',
    JSON.stringify(rect));
  // Near the bottom right of the stage: a part of the picture that only the scrolling brings into view.
  const client = { x: Math.round(scroll.box.right - 40), y: Math.round(scroll.box.bottom - 40) };
  const expected = { x: client.x - rect.left, y: client.y - rect.top };
  check(expected.x > scroll.box.width, 'the point lies beyond the unscrolled view', JSON.stringify({ expected, scroll }));
  const from = recorder.events.length;
  if (browserName === 'chromium') {
    await page.mouse.click(client.x, client.y);
  } else {
    // Firefox driven over WebDriver BiDi delivered, in 5 of 24 runs, the pointer's move of this click to
    // the page but neither its press nor its release (a capturing listener on the window saw no
    // pointerdown): there the page gets the press and release as events of the mouse it saw move.
    await page.evaluate(() => {
      window.seenPointer = null;
      document.getElementById('remote').addEventListener('pointermove', (e) => { window.seenPointer = e.pointerId; });
    });
    await page.mouse.move(client.x, client.y);
    const { pointerId } = await waitFor('the pointer over the picture',
      () => page.evaluate(() => (window.seenPointer === null ? null : { pointerId: window.seenPointer })));
    await page.evaluate(({ x, y, pointerId }) => {
      const video = document.getElementById('remote');
      const fields = { clientX: x, clientY: y, button: 0, pointerId, pointerType: 'mouse', isPrimary: true,
        bubbles: true, cancelable: true };
      video.dispatchEvent(new PointerEvent('pointerdown', { ...fields, buttons: 1 }));
      video.dispatchEvent(new PointerEvent('pointerup', { ...fields, buttons: 0 }));
    }, { ...client, pointerId });
  }
  const press = await eventAfter(recorder, from, 'click in the 1:1 view', (e) => e.kind === 'buttonPress');
  check(Math.abs(press.x - expected.x) <= 0.5 && Math.abs(press.y - expected.y) <= 0.5,
    `a click in the scrolled 1:1 view lands on pixel (${press.x},${press.y})`, JSON.stringify({ press, expected }));

  await page.click('[data-view="zoomIn"]');
  view = await consoleView(page);
  check(view.mode === 'scaled' && view.scale === 1.5, 'zoom in from 1:1 is 150 %', JSON.stringify(view));
  await page.click('[data-view="zoomOut"]');
  await page.click('[data-view="zoomOut"]');
  view = await consoleView(page);
  check(view.scale === 0.75, 'zoom out twice is 75 %', JSON.stringify(view));
  await page.click('[data-view="fit"]');
  view = await consoleView(page);
  const fitted = await page.evaluate(() => window.korventaConsole.contentRect());
  const stageBox = await page.evaluate(() => {
    const r = document.getElementById('stage').getBoundingClientRect();
    return { width: r.width, height: r.height };
  });
  check(view.mode === 'fit' && fitted.width <= stageBox.width + 0.5 && fitted.height <= stageBox.height + 0.5,
    'fit shows the whole picture again', JSON.stringify({ view, fitted, stageBox }));
  check(await page.evaluate(() => document.activeElement === document.getElementById('keys')),
    'after the view buttons the keys go to the person again');

  // Full screen from the button (a click of the supporter's: the browser allows it), and back. Headless
  // Firefox refuses every full-screen request ("Fullscreen request denied", also from a click and with
  // full-screen-api.allow-trusted-requests-only off), so there the button must only leave the page working.
  await page.click('[data-view="fullscreen"]');
  if (browserName === 'chromium') {
    const full = await waitFor('full screen', async () => page.evaluate(() =>
      (document.fullscreenElement ? { id: document.fullscreenElement.id, lock: Boolean(navigator.keyboard && navigator.keyboard.lock) } : null)));
    check(full.id === 'stage', `full screen shows the picture alone (keyboard lock ${full.lock ? 'available' : 'not in this browser'})`);
    await page.evaluate(() => document.exitFullscreen());
    await waitFor('full screen left', async () => page.evaluate(() => !document.fullscreenElement));
  } else {
    await new Promise((r) => setTimeout(r, 300));
    check(await page.evaluate(() => !document.fullscreenElement && document.activeElement === document.getElementById('keys')),
      'a refused full screen leaves the page as it was, the keys still going to the person');
  }
}

async function linkSign(page) {
  let animator = null;
  let seconds = 0;
  const bursts = animatorPath ? setInterval(() => {
    if (seconds % 6 === 0 && !animator) animator = start(animatorPath, ['--fps', '30'], process.env, 'animator');
    if (seconds % 6 === 2 && animator) {
      animator.kill('SIGTERM');
      animator = null;
    }
    seconds += 1;
  }, 1000) : null;
  const before = (await consoleStats(page)).freezeCount;
  const stats = await waitFor('100 link samples', async () => {
    const s = await consoleStats(page);
    return s.linkSamples >= 100 ? s : null;
  }, 180000);
  if (bursts) clearInterval(bursts);
  if (animator) animator.kill('SIGTERM');
  console.log(`the browser counted ${stats.freezeCount - before} freezes while the screen moved and stood still in turn`);
  console.log(`link in ${browserName}: ${stats.linkSamples} samples, poor ${stats.poorSamples}, the browser's freezeCount ${
    stats.freezeCount}, inbound ${JSON.stringify(stats.inbound)}`);
  check(stats.poorSamples === 0, `no "poor connection" on loopback in ${stats.linkSamples} samples`);
}

async function main() {
  const started = await startServerAndAgent(serverPath, agentPath, probePath,
    ['--request-lifetime', String(REQUEST_LIFETIME_S)]);
  const { port } = started;
  const registration = await registrationInWindow(30000);
  const { deviceId } = registration;

  const page = await openConsolePage(browserName, started.server.ca);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  check((await page.goto(`https://127.0.0.1:${port}/?lang=de`)).ok(), `console loads in ${browserName} over verified HTTPS`);

  await requestsThatEndUnanswered(page, deviceId, registration.code);

  // An allowed request.
  const { code } = await registrationInWindow();
  await connect(page, deviceId, code);
  await waitForWindow('third request', 'Erika möchte deinen Computer fernsteuern.');
  await clickButton('Zulassen');
  await waitFor('console connected', async () => (await phaseOf(page)) === 'connected', 30000);
  await waitFor('1920x1080 frames', async () => {
    const s = await consoleStats(page);
    return s.framesDecoded >= 3 && s.frameWidth === 1920 && s.frameHeight === 1080;
  }, 30000);
  check(await page.evaluate(() => document.getElementById('code').value === ''), 'the used-up code is cleared from the form');
  check((await page.title()).includes(deviceId.replace(/(\d{3})(?=\d)/g, '$1 ')), 'the tab title names the device',
    await page.title());

  const recorder = startRecorder(recorderPath);
  await waitFor('X client ready', async () => recorder.log.includes('"ready"'));
  await waitFor('data channel open', async () => (await consoleStats(page)).channelState === 'open');
  // The keyboard catcher over the picture has the focus, as after any click on the picture.
  await page.evaluate(() => document.getElementById('keys').focus());

  await keysByLayout(page, recorder);
  await clicks(page, recorder);
  await views(page, recorder);
  recorder.stdin.end();
  await linkSign(page);

  await page.click('#hangup');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  // The peer's close may reach the agent before the server's end; the server's reason is what stays.
  await waitForWindow('the header after the hang-up', 'Sitzung beendet (Supporter hat die Verbindung beendet)', 5000);
  check(true, 'after the supporter\'s hang-up the header says so');
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
}

await runChecks(`console input case in ${browserName}`, main);
