// The supporter console's display picker in headless Chromium against the real signalling server, with a
// second page playing an agent of two displays: the announcement shown as buttons, a press sending
// selectDisplay, the picture switching to the chosen display's size (the agent page resizes the canvas it
// sends), the pointer still sent as fractions of the new picture, and the picker following later
// announcements (a malformed one changes nothing, a single display hides it).
//
//   node console-displays-test.mjs <path of korventa-server>
//
// Exits 0 when every check passed; prints one line per check.
import { createHarness, fillConnectForm, installAgent } from './console-harness.mjs';

const { check, waitFor, startServer, launchChromium, openPages, acceptRequest, run } =
  createHarness({ name: 'console display test', waitTimeoutMs: 15000 });

// An agent of two displays, run inside a blank page: it answers the console's offer with a canvas the size
// of the shown display, announces its displays when the channel opens, and switches on "selectDisplay".
const startAgent = (page, port) => installAgent(page, port, async (port) => {
  const displays = [
    { id: 'left', name: 'left', x: 0, y: 0, width: 1920, height: 1080, primary: true, colour: '#0000ff' },
    { id: 'right', name: 'right', x: 1920, y: 0, width: 1280, height: 1024, primary: false, colour: '#ff0000' },
  ];
  const agent = { received: [], channel: null, current: 'left', displays };
  window.agent = agent;

  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d');
  const show = (id) => {
    const shown = displays.find((d) => d.id === id);
    agent.current = id;
    canvas.width = shown.width;
    canvas.height = shown.height;
  };
  show('left');
  let frame = 0;
  setInterval(() => {
    frame += 1;
    g.fillStyle = displays.find((d) => d.id === agent.current).colour;
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#fff';
    g.fillRect(frame % 200, 0, 8, 8);  // keeps frames coming
  }, 33);
  const track = canvas.captureStream(30).getVideoTracks()[0];
  track.contentHint = 'detail';
  agent.announce = (list = displays, current = agent.current) => {
    agent.channel.send(JSON.stringify({
      kind: 'displays', current,
      displays: list.map(({ id, name, x, y, width, height, primary }) => ({ id, name, x, y, width, height, primary })),
    }));
  };
  agent.sendRaw = (text) => agent.channel.send(text);

  await window.startTestAgent(agent, port, {
    track,
    onDataChannel: (channel) => {
      channel.onopen = () => { agent.channel = channel; agent.announce(); };
      channel.onmessage = (msg) => {
        const message = JSON.parse(msg.data);
        agent.received.push(message);
        if (message.kind === 'selectDisplay' && displays.some((d) => d.id === message.id)) {
          show(message.id);
          agent.announce();
        }
      };
    },
  });
});

// The picker as the supporter sees it: its buttons' ids, texts and pressed state, and whether it shows.
const picker = (page) => page.evaluate(() => {
  const box = document.getElementById('displays');
  return {
    hidden: box.hidden,
    label: box.getAttribute('aria-label'),
    buttons: Array.from(box.querySelectorAll('button')).map((b) => ({
      id: b.dataset.displayId, text: b.textContent, pressed: b.getAttribute('aria-pressed') === 'true' })),
  };
});
const received = (page) => page.evaluate(() => window.agent.received);
const consoleStats = (page) => page.evaluate(() => window.korventaConsole.stats);

async function main() {
  const { port, ca } = await startServer();
  const context = await launchChromium(ca);
  const { agentPage, consolePage, pageErrors } = await openPages(() => context.newPage());

  const registered = await startAgent(agentPage, port);
  await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  check(await consolePage.evaluate(() => document.getElementById('displays').hidden), 'no picker before a session');
  await fillConnectForm(consolePage, {
    deviceId: registered.deviceId, code: await agentPage.evaluate(() => window.agent.registered.code), name: 'Erika' });
  await acceptRequest(agentPage);
  await waitFor('decoded 1920x1080', async () => {
    const s = await consoleStats(consolePage);
    return s.framesDecoded > 5 && s.frameWidth === 1920 && s.frameHeight === 1080;
  }, 30000);

  // The announcement: one button per display and one for all; the shown one pressed.
  let seen = await waitFor('picker shown', async () => {
    const p = await picker(consolePage);
    return !p.hidden && p.buttons.length === 3 ? p : null;
  });
  check(JSON.stringify(seen.buttons) === JSON.stringify([
    { id: 'left', text: 'left (1920×1080, Hauptbildschirm)', pressed: true },
    { id: 'right', text: 'right (1280×1024)', pressed: false },
    { id: 'all', text: 'Alle nebeneinander', pressed: false }]), 'the displays as buttons, the first pressed', JSON.stringify(seen));
  check(seen.label === 'Bildschirme', 'the picker is labelled', seen.label);

  // A press asks for the display; the agent switches, the picture follows.
  await consolePage.click('#displays [data-display-id="right"]');
  const asked = await waitFor('selectDisplay at the agent', async () => (await received(agentPage)).find((m) => m.kind === 'selectDisplay'));
  check(JSON.stringify(asked) === JSON.stringify({ kind: 'selectDisplay', id: 'right' }), 'selectDisplay sent', JSON.stringify(asked));
  const switched = await waitFor('decoded 1280x1024', async () => {
    const s = await consoleStats(consolePage);
    return s.frameWidth === 1280 && s.frameHeight === 1024 ? s : null;
  }, 30000);
  check(true, `the picture switched to ${switched.frameWidth}x${switched.frameHeight}`);
  seen = await waitFor('right pressed', async () => {
    const p = await picker(consolePage);
    return p.buttons.find((b) => b.id === 'right')?.pressed ? p : null;
  });
  check(seen.buttons.filter((b) => b.pressed).length === 1, 'only the shown display is pressed', JSON.stringify(seen));
  check(JSON.stringify(await consolePage.evaluate(() => window.korventaConsole.displays.current)) === '"right"', 'state: current display');

  // Pointer positions stay fractions of the new picture.
  const rect = await waitFor('picture of the new shape', async () => {
    const r = await consolePage.evaluate(() => window.korventaConsole.contentRect());
    return Math.abs(r.width / r.height - 1280 / 1024) < 0.01 ? r : null;
  });
  await consolePage.mouse.click(rect.left + rect.width * 0.25, rect.top + rect.height * 0.75);
  const click = await waitFor('click at the agent', async () => (await received(agentPage)).find((m) => m.kind === 'click'));
  check(Math.abs(click.x - 0.25) < 0.005 && Math.abs(click.y - 0.75) < 0.005, 'click at the right fraction of the second display', JSON.stringify(click));

  // Pressing the shown display again sends nothing.
  const before = (await received(agentPage)).length;
  await consolePage.click('#displays [data-display-id="right"]');
  await new Promise((r) => setTimeout(r, 400));
  check((await received(agentPage)).filter((m) => m.kind === 'selectDisplay').length === 1 &&
        (await received(agentPage)).length === before, 'the shown display is not asked for again');

  // A malformed announcement changes nothing; a single display hides the picker; English texts.
  await agentPage.evaluate(() => window.agent.sendRaw(JSON.stringify({ kind: 'displays', displays: [{ id: 7 }], current: 7 })));
  await agentPage.evaluate(() => window.agent.sendRaw('{"kind":"somethingNew","x":1}'));
  await new Promise((r) => setTimeout(r, 300));
  check((await picker(consolePage)).buttons.length === 3, 'malformed announcements and unknown kinds are ignored');
  await consolePage.click('[data-lang="en"]');
  seen = await picker(consolePage);
  check(seen.label === 'Displays' && seen.buttons[2].text === 'All side by side', 'English texts', JSON.stringify(seen));
  await agentPage.evaluate(() => window.agent.announce([window.agent.displays[0]], 'left'));
  await waitFor('picker hidden', async () => (await picker(consolePage)).hidden);
  check(true, 'one display left: the picker hides');

  await consolePage.click('#hangup');
  check((await picker(consolePage)).hidden, 'no picker after the session');
  check(pageErrors.length === 0, 'no script errors in the console page', pageErrors.join('; '));
}

await run(main);
