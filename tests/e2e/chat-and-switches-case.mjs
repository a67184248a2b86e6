// The chat and the person's switches end to end: the signalling server, the real agent on the test's X
// display (its window read and operated through AT-SPI, as a screen reader would), headless Chromium on
// the console page, and an X client that records what input reaches the desktop.
//   - the console shows what the person allows, and "Steuerung erlauben" off drops the supporter's input
//     and shows the watch-only notice; on again, input arrives at once;
//   - chat both ways with "Grüße € 你好" and "<b>x</b>" shown as text on both sides, an unread mark in
//     the window, nothing of it in any log.
//
//   node chat-and-switches-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>
//
// Prints one line per check; exits 0 when all passed.
import { createInterface } from 'node:readline';
import {
  start, stop, check, waitFor, runningSession, windowNames, hasName, waitForWindow, clickButton, probe, runChecks,
} from './harness.mjs';

const [serverPath, agentPath, recorderPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node chat-and-switches-case.mjs <korventa-server> <korventa-support> <x-recorder> <atspi_probe.py>');
  process.exit(2);
}

function startRecorder() {
  const recorder = start(recorderPath, [], process.env, 'x-recorder');
  recorder.events = [];
  createInterface({ input: recorder.stdout }).on('line', (line) => {
    try { recorder.events.push(JSON.parse(line)); } catch { /* not an event */ }
  });
  return recorder;
}

const consoleState = (page) => page.evaluate(() => ({
  allowed: window.korventaConsole.allowed,
  notices: window.korventaConsole.notices(),
  chat: window.korventaConsole.chat,
  allowedLine: document.getElementById('allowances').textContent,
  markup: document.querySelectorAll('[data-chat="messages"] span *').length,
}));

// The switch with this name, through its accessibility action.
const flipSwitch = (name) => probe('act', 'korventa-support', 'check box', name);

// The supporter writes in the console's chat and sends with Enter.
async function supporterWrites(page, text) {
  await page.fill('[data-chat="input"]', text);
  await page.press('[data-chat="input"]', 'Enter');
}

async function main() {
  const { server, agent, page, pageErrors } = await runningSession(serverPath, agentPath, probePath);

  // What is allowed shows in the console once the channel is open.
  let state = await consoleState(page);
  check(state.allowed.control && state.allowed.clipboard && state.allowed.files, 'the console shows everything allowed',
    JSON.stringify(state.allowed));
  check(state.allowedLine.includes('Steuerung: ja'), 'in German', state.allowedLine);

  // Chat, supporter → person.
  await page.click('#chat summary');
  await supporterWrites(page, 'Grüße € 你好');
  await supporterWrites(page, '<b>x</b>');
  await waitForWindow('the first message', 'Erika: Grüße € 你好');
  await waitForWindow('the second message as text', 'Erika: <b>x</b>');
  check(true, 'the supporter\'s messages show in the window as plain text');
  check(hasName(windowNames(), '2 ungelesene Nachricht(en)') !== undefined, 'the window marks them unread',
    JSON.stringify(windowNames().map((n) => n.name)));

  // Chat, person → supporter: typed into the field and sent with the button's accessibility action.
  const field = await waitForWindow('the chat field', 'Nachricht an den Supporter');
  probe('click', String(field.extents[0] + 20), String(field.extents[1] + field.extents[3] / 2));
  probe('type', 'Danke — Grüße € 你好 <i>y</i>');
  probe('act', 'korventa-support', 'push button', 'Senden');
  state = await waitFor('the person\'s message in the console', async () => {
    const s = await consoleState(page);
    return s.chat.some((m) => !m.mine) && s.chat.length === 3 ? s : null;
  });
  check(state.chat[2].text === 'Danke — Grüße € 你好 <i>y</i>' && state.markup === 0,
    'the person\'s message arrives and shows as plain text', JSON.stringify(state.chat));
  await waitForWindow('own message in the window', 'Du: Danke — Grüße € 你好 <i>y</i>');

  // Control off: the notice shows and the supporter's input never reaches the desktop.
  const recorder = startRecorder();
  await waitFor('X client ready', async () => recorder.events.length > 0 || recorder.log.includes('"ready"'));
  flipSwitch('Steuerung erlauben');
  state = await waitFor('control refused in the console', async () => {
    const s = await consoleState(page);
    return s.allowed && !s.allowed.control ? s : null;
  });
  check(state.notices.some((t) => t.startsWith('Die Person am Gerät hat nur das Zusehen erlaubt')),
    'the watch-only notice shows', JSON.stringify(state.notices));
  check(state.allowedLine.includes('Steuerung: nein'), 'the console shows control refused', state.allowedLine);
  // Where a fraction of the picture is now (the panels above it may have grown).
  const at = async (fx, fy) => {
    const rect = await page.evaluate(() => window.korventaConsole.contentRect());
    return { x: rect.left + fx * rect.width, y: rect.top + fy * rect.height };
  };
  const refused = await at(0.25, 0.5);
  await page.mouse.click(refused.x, refused.y);
  // The console sends a single click once its double-click time has passed.
  await waitFor('the click sent', async () => (await page.evaluate(() => window.korventaConsole.stats.sent.click)) === 1);
  // Input and chat share the channel in order: once this message is in the window, the click was handled.
  await supporterWrites(page, 'nach dem Klick');
  await waitForWindow('the marker message', 'Erika: nach dem Klick');

  flipSwitch('Steuerung erlauben');
  await waitFor('control allowed again', async () => (await consoleState(page)).allowed.control === true);
  state = await consoleState(page);
  check(!state.notices.some((t) => t.startsWith('Die Person am Gerät hat nur das Zusehen erlaubt')),
    'the watch-only notice goes when control is back', JSON.stringify(state.notices));
  const allowed = await at(0.75, 0.25);
  await page.mouse.click(allowed.x, allowed.y);
  const press = await waitFor('a button press at the X client', async () =>
    recorder.events.find((e) => e.kind === 'buttonPress' && e.button === 1), 10000);
  check(Math.abs(press.x - 1920) <= 3 && Math.abs(press.y - 360) <= 3,
    'the first press that arrives is the one after control came back', JSON.stringify(press));
  check(recorder.events.filter((e) => e.kind === 'buttonPress').length === 1, 'the click while control was off never arrived',
    JSON.stringify(recorder.events.filter((e) => e.kind === 'buttonPress')));
  recorder.stdin.end();
  await stop(recorder);

  for (const secret of ['Grüße € 你好', '<b>x</b>', 'Danke', 'nach dem Klick']) {
    check(!agent.log.includes(secret) && !server.log.includes(secret), `"${secret}" is in no log`);
  }
  await clickButton('Verbindung beenden');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  check(hasName(windowNames(), /^Erika: /) === undefined, 'the chat is gone with the session');
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
  check(agent.exitCode === null, 'the agent is still running');
}

await runChecks('chat and switches case', main);
