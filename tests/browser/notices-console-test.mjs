// The supporter console shows the device's notices (console/notices.js) in headless Chromium, against the
// real signalling server, with a second page of the same browser playing the agent: it accepts, answers
// with a canvas stream and sends notices on the console's data channel, as the agent does on GNOME when
// the person allowed watching only or characters could not be typed.
//
//   node notices-console-test.mjs <path of korventa-server>
//
// Exits 0 when every check passed; prints one line per check.
import { createHarness, fillConnectForm, installAgent } from './console-harness.mjs';

const { check, waitFor, startServer, launchChromium, openPages, acceptRequest, run } =
  createHarness({ name: 'notices console test' });

// The agent's side in a blank page: answers with a canvas stream and keeps the console's data channel
// to send on.
const startAgent = (page, port) => installAgent(page, port, async (port) => {
  const agent = { channel: null };
  window.agent = agent;
  agent.tell = (object) => agent.channel.send(JSON.stringify(object));

  const canvas = document.createElement('canvas');
  canvas.width = 640;
  canvas.height = 360;
  const g = canvas.getContext('2d');
  let frame = 0;
  setInterval(() => {
    frame += 1;
    g.fillStyle = `hsl(${frame % 360}, 60%, 40%)`;
    g.fillRect(0, 0, 640, 360);
  }, 50);
  const track = canvas.captureStream(20).getVideoTracks()[0];

  await window.startTestAgent(agent, port, {
    track,
    onDataChannel: (channel) => { channel.onopen = () => { agent.channel = channel; }; },
    onSessionEnd: () => { agent.channel = null; },
  });
});

// What the console shows of its notices: each one's text, code and whether it can be dismissed.
const shown = (page) => page.evaluate(() => {
  const box = document.getElementById('notices');
  const rect = box.getBoundingClientRect();
  return {
    visible: !box.hidden && rect.width > 0 && rect.height > 0,
    items: Array.from(box.querySelectorAll('.notice')).map((p) => ({
      code: p.dataset.code, text: p.querySelector('span').textContent, dismissible: !!p.querySelector('button'),
      markup: p.querySelector('span').children.length,
    })),
  };
});

// The agent's notices, as the agent encodes them (session/SupporterNotice.cpp).
const watchOnly = {
  kind: 'notice', code: 'watchOnly', reason: 'person',
  de: 'Die Person am Gerät hat nur das Zusehen erlaubt: Maus und Tastatur werden nicht ausgeführt.',
  en: 'The person at the device allowed watching only: mouse and keyboard are not carried out.',
};
const untypable = (characters, count) => ({
  kind: 'notice', code: 'untypable', count, characters,
  de: `${count} Zeichen konnten auf dem Gerät nicht getippt werden: ${characters}`,
  en: `${count} characters could not be typed on the device: ${characters}`,
});

async function main() {
  const { port, ca } = await startServer();
  const context = await launchChromium(ca, { viewport: { width: 1280, height: 900 } });
  const { agentPage, consolePage, pageErrors } = await openPages(() => context.newPage());

  const registered = await startAgent(agentPage, port);
  await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  check((await shown(consolePage)).items.length === 0, 'no notices before a session');

  await fillConnectForm(consolePage, { deviceId: registered.deviceId, code: registered.code });
  await acceptRequest(agentPage);
  await waitFor('the console\'s channel open at the agent', () => agentPage.evaluate(() => !!window.agent.channel), 20000);

  // Watch only, as the agent tells it when the channel opens.
  await agentPage.evaluate((m) => window.agent.tell(m), watchOnly);
  let got = await waitFor('watch-only notice', async () => {
    const s = await shown(consolePage);
    return s.items.length === 1 ? s : null;
  });
  check(got.visible, 'the notice is visible');
  check(got.items[0].code === 'watchOnly' && got.items[0].text === watchOnly.de && !got.items[0].dismissible,
    'watch only shown in German, for the whole session', JSON.stringify(got.items));

  // Characters that could not be typed; the characters are the supporter's own text, shown as text.
  await agentPage.evaluate((m) => window.agent.tell(m), untypable('üß', 2));
  await agentPage.evaluate((m) => window.agent.tell(m), untypable('<b>ä</b>', 8));
  got = await waitFor('two untypable notices', async () => {
    const s = await shown(consolePage);
    return s.items.length === 3 ? s : null;
  });
  check(got.items.map((i) => i.code).join() === 'watchOnly,untypable,untypable', 'watch only first, newest notice next',
    JSON.stringify(got.items));
  check(got.items[1].text === untypable('<b>ä</b>', 8).de && got.items[1].markup === 0, 'characters shown as plain text');
  check(got.items[2].text === untypable('üß', 2).de && got.items[2].dismissible, 'untypable notice can be dismissed');

  // Messages that are no notices change nothing.
  await agentPage.evaluate(() => {
    window.agent.channel.send(JSON.stringify({ kind: 'clipboard', text: 'x' }));
    window.agent.channel.send('not json');
    window.agent.channel.send(JSON.stringify({ kind: 'notice', code: 'watchOnly' }));
  });
  await new Promise((r) => setTimeout(r, 300));
  check((await shown(consolePage)).items.length === 3, 'other kinds, broken messages and textless notices ignored');

  // The language switch shows them in English.
  await consolePage.click('[data-lang="en"]');
  got = await shown(consolePage);
  check(got.items[0].text === watchOnly.en && got.items[2].text === untypable('üß', 2).en, 'shown in English after the switch',
    JSON.stringify(got.items));
  check((await consolePage.locator('.notice-passing button').first().getAttribute('aria-label')) === 'Dismiss notice',
    'the dismiss button has a name');

  // Dismissed: the notice goes, watch only stays.
  await consolePage.locator('.notice-passing button').first().click();
  got = await shown(consolePage);
  check(got.items.length === 2 && got.items[1].text === untypable('üß', 2).en, 'dismissed notice gone', JSON.stringify(got.items));

  // The session's end takes its notices along.
  await consolePage.click('#hangup');
  got = await waitFor('notices gone', async () => {
    const s = await shown(consolePage);
    return s.items.length === 0 ? s : null;
  });
  check(!got.visible, 'no notices after the session');
  check(pageErrors.length === 0, 'no script errors in the console page', pageErrors.join('; '));
}

await run(main);
