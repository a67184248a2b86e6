// The supporter console in headless Chromium or Firefox ESR against the real signalling server, with a
// second page of the same browser playing the agent (its own WebSocket, an answering RTCPeerConnection
// sending a 1920x1080 canvas, and a recorder of the input data channel).
//
//   node console-test.mjs <path of korventa-server> [chromium|firefox]
//
// Exits 0 when every check passed; prints one line per check.
import { join } from 'node:path';
import { createHarness, installAgent, trustCa } from './console-harness.mjs';
import { launchFirefox } from './headless-firefox.mjs';

const browserName = process.argv[3] || 'chromium';
if (!['chromium', 'firefox'].includes(browserName)) {
  console.error('usage: node console-test.mjs <korventa-server> [chromium|firefox]');
  process.exit(2);
}

const { work, check, waitFor, startServer, launchChromium, closeAtEnd, openPages, acceptRequest, run } =
  createHarness({ name: `console test in ${browserName}`, usage: '<korventa-server> [chromium|firefox]' });

const viewport = { width: 1280, height: 1000 };  // taller than 16:9: black bars above and below

// The browser, and the few page operations whose calls differ between playwright (Chromium) and
// puppeteer (Firefox over WebDriver BiDi).
async function launchBrowser(caPath) {
  if (browserName === 'chromium') {
    const chromiumContext = await launchChromium(caPath, { viewport });
    return {
      newPage: () => chromiumContext.newPage(),
      ui: (page) => ({
        fill: (selector, value) => page.fill(selector, value),
        text: (selector) => page.textContent(selector),
        box: (selector) => page.locator(selector).boundingBox(),
        doubleClick: (x, y) => page.mouse.dblclick(x, y),
        wheel: (dx, dy) => page.mouse.wheel(dx, dy),
        press: (keys) => page.keyboard.press(keys),
      }),
    };
  }
  const profile = join(work, 'profile');
  trustCa(profile, caPath);
  // The agent page sends the canvas at its full size: Firefox would scale it down while its encoder and
  // bandwidth estimate warm up.
  const firefox = await launchFirefox(profile, { prefs: { 'media.peerconnection.video.lock_scaling': true } });
  closeAtEnd(firefox);
  return {
    newPage: async () => {
      const page = await firefox.newPage();
      await page.setViewport(viewport);
      return page;
    },
    ui: (page) => ({
      fill: async (selector, value) => {
        await page.$eval(selector, (element) => { element.value = ''; });
        await page.type(selector, value);
      },
      text: (selector) => page.$eval(selector, (element) => element.textContent),
      box: async (selector) => (await page.$(selector)).boundingBox(),
      doubleClick: (x, y) => page.mouse.click(x, y, { count: 2 }),
      wheel: (dx, dy) => page.mouse.wheel({ deltaX: dx, deltaY: dy }),
      press: async (keys) => {  // "Control+c": modifiers held around the last key
        const parts = keys.split('+');
        for (const modifier of parts.slice(0, -1)) await page.keyboard.down(modifier);
        await page.keyboard.press(parts[parts.length - 1]);
        for (const modifier of parts.slice(0, -1).reverse()) await page.keyboard.up(modifier);
      },
    }),
  };
}

// The agent's side, run inside a blank page: a 1920x1080 canvas as its screen, and a recorder of the
// input data channel.
const startAgent = (page, port) => installAgent(page, port, async (port) => {
  const agent = { inputs: [], channelOpen: false };
  window.agent = agent;

  const canvas = document.createElement('canvas');
  canvas.width = 1920;
  canvas.height = 1080;
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => {
    frame += 1;
    g.fillStyle = `hsl(${frame % 360}, 60%, 40%)`;
    g.fillRect(0, 0, 1920, 1080);
    g.fillStyle = '#fff';
    g.font = '120px sans-serif';
    g.fillText(String(frame), 100, 300);
  }, 33);
  const track = canvas.captureStream(30).getVideoTracks()[0];
  track.contentHint = 'detail';

  await window.startTestAgent(agent, port, {
    track,
    onDataChannel: (channel) => {
      agent.channelLabel = channel.label;
      channel.onopen = () => { agent.channelOpen = true; };
      channel.onmessage = (msg) => agent.inputs.push(msg.data);
    },
  });
});

const agentState = (page) => page.evaluate(() => ({
  requests: window.agent.requests, ends: window.agent.ends, inputs: window.agent.inputs.map((t) => JSON.parse(t)),
  raw: window.agent.inputs, offer: window.agent.offer, channelLabel: window.agent.channelLabel,
  channelOpen: window.agent.channelOpen, code: window.agent.registered.code, deviceId: window.agent.registered.deviceId,
}));
const status = (page) => page.evaluate(() => window.korventaConsole.statusText());
const consoleState = (page) => page.evaluate(() => window.korventaConsole.state);

let ui = null;  // the console page's operations

async function connectFromConsole(page, deviceId, code, name = 'Erika') {
  await ui.fill('#device-id', deviceId.replace(/(\d{3})(?=\d)/g, '$1 '));
  await ui.fill('#code', code);
  await ui.fill('#name', name);
  await page.click('#connect');
}

async function main() {
  const { port, ca } = await startServer();
  const browser = await launchBrowser(ca);
  const { agentPage, consolePage, pageErrors } = await openPages(browser.newPage);
  ui = browser.ui(consolePage);

  const registered = await startAgent(agentPage, port);
  check(/^\d{9}$/.test(registered.deviceId) && /^\d{6}$/.test(registered.code), 'agent page registered', JSON.stringify(registered));

  // The page comes over HTTPS with a certificate the browser verified.
  const response = await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  check(response.ok(), 'console page loads over verified HTTPS');
  check((await ui.text('#connect')) === 'Verbinden', 'German labels');

  // Wrong code, then refused, then accepted.
  const wrong = registered.code === '000000' ? '000001' : '000000';
  await connectFromConsole(consolePage, registered.deviceId, wrong);
  await waitFor('refusal text', async () => (await status(consolePage)) === 'Geräte-ID oder Sicherheitscode ist falsch.');
  check(true, 'wrong code refused with a German text');

  let code = (await agentState(agentPage)).code;
  await connectFromConsole(consolePage, registered.deviceId, code);
  await waitFor('waiting text', async () => (await status(consolePage)).startsWith('Warte auf die Bestätigung'));
  const request = await waitFor('request at the agent', async () => (await agentState(agentPage)).requests[0]);
  check(request.supporter === 'Erika' && request.sessionId.length >= 32, 'request reaches the agent with the name', JSON.stringify(request));
  await agentPage.evaluate((id) => window.agent.send({ type: 'reject', sessionId: id }), request.sessionId);
  await waitFor('rejected text', async () => (await status(consolePage)) === 'Die Person am Gerät hat die Anfrage abgelehnt.');
  check(true, 'refused request shown');

  // The refusal renewed the code: the refused one no longer reaches the person.
  const refusedCode = code;
  code = await waitFor('a new code after the refusal', async () => {
    const current = (await agentState(agentPage)).code;
    return current !== refusedCode ? current : null;
  });
  await connectFromConsole(consolePage, registered.deviceId, refusedCode);
  await waitFor('the refused code refused', async () => (await status(consolePage)) === 'Geräte-ID oder Sicherheitscode ist falsch.');
  check((await agentState(agentPage)).requests.length === 1, 'after a refusal the old code is refused');

  await connectFromConsole(consolePage, registered.deviceId, code);
  await acceptRequest(agentPage, { index: 1, what: 'second request' });
  await waitFor('connected phase', async () => (await consoleState(consolePage)).phase === 'connected', 20000);
  const agentSide = await agentState(agentPage);
  check(/m=video[^\n]*\n(?:[^m].*\n)*a=recvonly/m.test(agentSide.offer.sdp.replace(/\r/g, '')), 'offer has a receive-only video line');
  check(agentSide.offer.type === 'offer', 'offer travels as {"sdp":{"type","sdp"}}');
  // The agent page learns of the channel on its own schedule, possibly after the console says connected.
  const channelLabel = await waitFor('data channel at the agent', async () => (await agentState(agentPage)).channelLabel || null);
  check(channelLabel === 'input', 'data channel "input"', channelLabel);
  const video = await waitFor('decoded 1920x1080 frames', async () => {
    const s = await consolePage.evaluate(() => window.korventaConsole.stats);
    return s.framesDecoded > 10 && s.frameWidth === 1920 && s.frameHeight === 1080 ? s : null;
  }, 20000);
  check(true, `video decodes at ${video.frameWidth}x${video.frameHeight} (${video.framesDecoded} frames)`);
  await waitFor('agent channel open', async () => (await agentState(agentPage)).channelOpen);

  // Input: positions are fractions of the picture inside the letterboxed video element.
  const rect = await consolePage.evaluate(() => window.korventaConsole.contentRect());
  check(Math.abs(rect.width / rect.height - 16 / 9) < 0.01, 'content rect keeps the aspect ratio', JSON.stringify(rect));
  const at = (fx, fy) => ({ x: rect.left + fx * rect.width, y: rect.top + fy * rect.height });
  const inputsFrom = async (start) => (await agentState(agentPage)).inputs.slice(start);
  const count = async () => (await agentState(agentPage)).inputs.length;

  let mark = await count();
  let p = at(0.25, 0.5);
  await consolePage.mouse.move(p.x, p.y);
  await consolePage.mouse.click(p.x, p.y);
  let got = await waitFor('click', async () => {
    const list = await inputsFrom(mark);
    return list.find((m) => m.kind === 'click') ? list : null;
  });
  const click = got.find((m) => m.kind === 'click');
  check(got.some((m) => m.kind === 'move'), 'mouse move sent');
  check(Math.abs(click.x - 0.25) < 0.005 && Math.abs(click.y - 0.5) < 0.005, 'click at the right fraction', JSON.stringify(click));

  // A double click goes out as two clicks at once (the person's desktop tells them by their timing).
  mark = await count();
  p = at(0.75, 0.25);
  await ui.doubleClick(p.x, p.y);
  await new Promise((r) => setTimeout(r, 600));
  got = (await inputsFrom(mark)).filter((m) => m.kind !== 'move');
  check(got.length === 2 && got.every((m) => m.kind === 'click' && Math.abs(m.x - 0.75) < 0.005),
    'double click is two clicks at the same place', JSON.stringify(got));

  // Modifiers held with the mouse travel with the click; the middle button has a kind of its own.
  mark = await count();
  await consolePage.keyboard.down('Shift');
  await consolePage.mouse.click(p.x, p.y);
  await consolePage.keyboard.up('Shift');
  await consolePage.mouse.click(p.x, p.y, { button: 'middle' });
  got = await waitFor('shift+click and middle click', async () => {
    const list = (await inputsFrom(mark)).filter((m) => m.kind !== 'move');
    return list.length >= 2 ? list : null;
  });
  check(got[0].kind === 'click' && got[0].shift && !got[0].controlKey && got[1].kind === 'middleClick' && !got[1].shift &&
    Math.abs(got[1].x - 0.75) < 0.005, 'shift+click carries shift; middle click', JSON.stringify(got));

  mark = await count();
  await consolePage.mouse.click(p.x, p.y, { button: 'right' });
  got = await waitFor('right click', async () => (await inputsFrom(mark)).find((m) => m.kind === 'rightClick'));
  check(Math.abs(got.x - 0.75) < 0.005, 'right click');

  mark = await count();
  const from = at(0.1, 0.1);
  const to = at(0.4, 0.3);
  await consolePage.mouse.move(from.x, from.y);
  await consolePage.mouse.down();
  await consolePage.mouse.move(to.x, to.y, { steps: 8 });
  await consolePage.mouse.up();
  got = await waitFor('drag', async () => {
    const list = (await inputsFrom(mark)).filter((m) => m.kind.startsWith('drag'));
    return list.some((m) => m.kind === 'dragEnd') ? list : null;
  });
  check(got[0].kind === 'dragStart' && Math.abs(got[0].x - 0.1) < 0.005 && got.some((m) => m.kind === 'dragMove') &&
        Math.abs(got[got.length - 1].x - 0.4) < 0.005, 'drag: start, moves, end', JSON.stringify(got));
  await new Promise((r) => setTimeout(r, 400));
  check(!(await inputsFrom(mark)).some((m) => m.kind === 'click'), 'a drag makes no click');

  mark = await count();
  await consolePage.mouse.move(p.x, p.y);
  await ui.wheel(30, 120);
  got = await waitFor('scroll', async () => (await inputsFrom(mark)).find((m) => m.kind === 'scroll'));
  check(got.dy === -120 && got.dx === -30, 'wheel pixels (down/right are negative)', JSON.stringify(got));

  // Outside the picture (the black bar around it) nothing is sent.
  const box = await ui.box('#remote');
  const bar = rect.left - box.x > 4 ? { x: box.x + 2, y: box.y + box.height / 2 }
    : rect.top - box.y > 4 ? { x: box.x + box.width / 2, y: box.y + 2 } : null;
  if (check(bar !== null, 'the picture is letterboxed in this viewport', JSON.stringify({ rect, box }))) {
    mark = await count();
    await consolePage.mouse.move(bar.x, bar.y);
    await consolePage.mouse.click(bar.x, bar.y);
    await new Promise((r) => setTimeout(r, 400));
    check((await inputsFrom(mark)).length === 0, 'moves and clicks on the black bar are not sent');
  }

  mark = await count();
  await ui.press('Enter');
  await ui.press('Control+c');
  await ui.press('Shift+Tab');
  await ui.press('ArrowLeft');
  await ui.press('PageDown');
  await ui.press('Insert');
  await consolePage.keyboard.type('aB 1ä€');
  await ui.press('Backspace');
  got = await waitFor('keys and text', async () => {
    const list = await inputsFrom(mark);
    return list.some((m) => m.kind === 'key' && m.keyName === 'backspace') ? list : null;
  });
  const keysSent = got.filter((m) => m.kind === 'key').map((m) => `${m.controlKey ? 'ctrl+' : ''}${m.shift ? 'shift+' : ''}${m.keyName}`);
  check(JSON.stringify(keysSent) === JSON.stringify(['return', 'ctrl+c', 'shift+tab', 'left', 'pagedown', 'insert', 'backspace']), 'named keys with modifiers', JSON.stringify(keysSent));
  const typed = got.filter((m) => m.kind === 'text').map((m) => m.text).join('');
  check(typed === 'aB 1ä€', 'typed text including ä€', JSON.stringify(typed));

  // The shortcut buttons send the keys the supporter's own browser keeps, with their modifiers held.
  mark = await count();
  for (const key of ['delete', 't', 'tab', 'super', 'print']) await consolePage.click(`#shortcuts [data-key="${key}"]`);
  got = await waitFor('shortcut keys', async () => {
    const list = (await inputsFrom(mark)).filter((m) => m.kind === 'key');
    return list.length >= 5 ? list : null;
  });
  const shortcutsSent = got.map((m) =>
    `${m.command ? 'super+' : ''}${m.controlKey ? 'ctrl+' : ''}${m.option ? 'alt+' : ''}${m.shift ? 'shift+' : ''}${m.keyName}`);
  check(JSON.stringify(shortcutsSent) === JSON.stringify(['ctrl+alt+delete', 'ctrl+alt+t', 'alt+tab', 'super', 'print']),
    'shortcut buttons: Strg+Alt+Entf, Strg+Alt+T, Alt+Tab, Super, Druck', JSON.stringify(shortcutsSent));

  // Every message carries the nine required keys with the right JSON types.
  const all = (await agentState(agentPage)).inputs;
  const wellFormed = all.every((m) => typeof m.kind === 'string' &&
    ['x', 'y', 'dx', 'dy'].every((k) => typeof m[k] === 'number') &&
    ['command', 'option', 'controlKey', 'shift'].every((k) => typeof m[k] === 'boolean') &&
    (m.text === undefined || typeof m.text === 'string') && (m.keyName === undefined || typeof m.keyName === 'string'));
  check(all.length > 10 && wellFormed, `all ${all.length} input messages carry the nine keys`);

  // English texts, then hang-up from the console.
  await consolePage.click('[data-lang="en"]');
  check((await ui.text('#hangup')) === 'Hang up', 'English labels');
  await consolePage.click('#hangup');
  const end = await waitFor('session-end at the agent', async () => (await agentState(agentPage)).ends[0]);
  check(end.reason === 'Supporter hat die Verbindung beendet', 'agent learns the supporter hung up', JSON.stringify(end));
  check((await status(consolePage)) === 'You ended the session.', 'console shows the end');

  // A session that the agent ends.
  await consolePage.click('[data-lang="de"]');
  code = (await agentState(agentPage)).code;
  await connectFromConsole(consolePage, registered.deviceId, code);
  const third = await acceptRequest(agentPage, { index: 2, what: 'third request' });
  await waitFor('negotiating', async () => ['negotiating', 'connected'].includes((await consoleState(consolePage)).phase), 10000);
  await agentPage.evaluate((id) => window.agent.send({ type: 'hangup', sessionId: id }), third.sessionId);
  await waitFor('agent hang-up text', async () => (await status(consolePage)) === 'Die Person am Gerät hat die Verbindung beendet.');
  check(true, 'console shows that the person at the device ended the session');

  // Wrong codes until this address must wait: the wait is told as a duration a person reads.
  const wrongCode = (await agentState(agentPage)).code === '000000' ? '000001' : '000000';
  await waitFor('the session ended', async () => (await consoleState(consolePage)).phase === 'ended');
  for (let i = 0; i < 6 && !(await status(consolePage)).startsWith('Zu viele'); i += 1) {
    await connectFromConsole(consolePage, registered.deviceId, wrongCode);
    await waitFor('an answer to the wrong code', async () => (await consoleState(consolePage)).phase === 'ended');
  }
  check(/^Zu viele Fehlversuche\. Bitte in (1 Sekunde|[2-9] Sekunden) erneut versuchen\.$/.test(await status(consolePage)),
    'the wait names its duration in seconds', await status(consolePage));

  check(pageErrors.length === 0, 'no script errors in the console page', pageErrors.join('; '));
}

await run(main);
