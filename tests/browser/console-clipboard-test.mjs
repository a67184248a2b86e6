// The supporter console's clipboard in headless Chromium against the real signalling server, with a
// second page playing the agent (no video: the console needs only the data channel for this). Checks
// what the clipboard panel sends — a short and a long text in pieces, a text over 1 MiB refused before
// sending, "paste as typing" as "text" input — and what it does with the agent's messages: a copied text
// in pieces shown and copied to the supporter's own clipboard, a refusal, unknown kinds ignored.
//
//   node console-clipboard-test.mjs <path of korventa-server>
//
// Exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';
import { createHarness, fillConnectForm, installAgent } from './console-harness.mjs';

const require = createRequire(import.meta.url);
const { clipboardMessages, readPiece, Reassembly, MAX_TEXT_BYTES } = require('../../console/clipboard.js');

const { check, waitFor, startServer, launchChromium, openPages, acceptRequest, run } =
  createHarness({ name: 'console clipboard test' });

// The agent's side in a blank page (no video): keeps what arrives on the data channel;
// agent.sendOnChannel(text) sends to the console.
const startAgent = (page, port) => installAgent(page, port, async (port) => {
  const agent = { received: [], channel: null };
  window.agent = agent;
  agent.sendOnChannel = (text) => agent.channel.send(text);
  await window.startTestAgent(agent, port, {
    onDataChannel: (channel) => {
      channel.onopen = () => { agent.channel = channel; };
      channel.onmessage = (msg) => agent.received.push(msg.data);
    },
  });
});

// Messages the agent page received since `from`, parsed.
const agentReceived = (page, from = 0) => page.evaluate((from) => window.agent.received.slice(from).map((t) => JSON.parse(t)), from);
const agentReceivedCount = (page) => page.evaluate(() => window.agent.received.length);
const clipboardStatus = (page) => page.textContent('[data-clipboard="status"]');

function reassemble(messages) {
  const reassembly = new Reassembly();
  const texts = [];
  for (const message of messages) {
    const piece = readPiece(message);
    if (!piece) continue;
    const result = reassembly.add(piece);
    if (result.outcome === 'complete') texts.push(result.text);
  }
  return texts;
}

async function main() {
  const { port, ca } = await startServer();
  const context = await launchChromium(ca);
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `https://127.0.0.1:${port}` });
  const { agentPage, consolePage, pageErrors } = await openPages(() => context.newPage());

  const registered = await startAgent(agentPage, port);
  await consolePage.goto(`https://127.0.0.1:${port}/?lang=de`);
  await fillConnectForm(consolePage, { deviceId: registered.deviceId, code: registered.code, name: 'Erika' });
  await acceptRequest(agentPage);
  await waitFor('agent channel open', () => agentPage.evaluate(() => window.agent.channel !== null), 20000);

  check((await consolePage.textContent('#clipboard summary')).includes('Zwischenablage'), 'clipboard panel in German');
  await consolePage.click('#clipboard summary');

  // A short text with characters beyond ASCII: one message.
  let seen = await agentReceivedCount(agentPage);
  const short = 'sudo apt install ./paket.deb # Grüße € 😀\nzweite Zeile';
  await consolePage.fill('[data-clipboard="outgoing"]', short);
  await consolePage.click('[data-clipboard="send"]');
  let got = await waitFor('the short text', async () => { const m = await agentReceived(agentPage, seen); return m.length ? m : null; });
  check(got.length === 1 && got[0].kind === 'clipboard' && got[0].text === short && !('transfer' in got[0]),
    'a short text goes as one "clipboard" message', JSON.stringify(got));
  check((await clipboardStatus(consolePage)) === 'Der Text liegt in der Zwischenablage der Person.', 'the console says it was sent');

  // A long text: pieces in order, each small enough for every peer's data channel.
  seen = await agentReceivedCount(agentPage);
  const long = 'Zeile mit Ümlaut und 😀 '.repeat(12000);  // 288,000 UTF-16 units
  await consolePage.evaluate((text) => { document.querySelector('[data-clipboard="outgoing"]').value = text; }, long);
  await consolePage.click('[data-clipboard="send"]');
  const expectedPieces = clipboardMessages(long, 1).length;
  got = await waitFor('the long text', async () => {
    const m = await agentReceived(agentPage, seen);
    return m.length >= expectedPieces ? m : null;
  }, 20000);
  const sizes = await agentPage.evaluate((from) => window.agent.received.slice(from).map((t) => new TextEncoder().encode(t).length), seen);
  check(got.every((m, i) => m.part === i && m.parts === expectedPieces) && reassemble(got)[0] === long,
    `a long text arrives whole in ${expectedPieces} pieces in order`);
  check(Math.max(...sizes) <= 64 * 1024, `each piece is at most 64 KiB of UTF-8 on the wire (largest ${Math.max(...sizes)} bytes)`);

  // Over 1 MiB of UTF-8: refused in the console, nothing sent.
  seen = await agentReceivedCount(agentPage);
  await consolePage.evaluate((n) => { document.querySelector('[data-clipboard="outgoing"]').value = 'ä'.repeat(n); }, MAX_TEXT_BYTES / 2 + 1);
  await consolePage.click('[data-clipboard="send"]');
  check((await clipboardStatus(consolePage)) === 'Der Text ist zu groß für die Zwischenablage (höchstens 1 MiB).', 'a text over 1 MiB is refused in the console');
  await new Promise((resolve) => setTimeout(resolve, 300));
  check((await agentReceivedCount(agentPage)) === seen, 'and nothing of it is sent');

  // Paste as typing: the existing "text" input message.
  seen = await agentReceivedCount(agentPage);
  await consolePage.fill('[data-clipboard="outgoing"]', 'ls -la ~/Dokumente\r\nexit');
  await consolePage.click('[data-clipboard="type"]');
  got = await waitFor('typed text', async () => { const m = await agentReceived(agentPage, seen); return m.length ? m : null; });
  check(got.length === 1 && got[0].kind === 'text' && got[0].text === 'ls -la ~/Dokumente\nexit' && got[0].x === 0,
    '"paste as typing" sends the text as a "text" input message', JSON.stringify(got));

  // The person copied a text: pieces from the agent, shown with a sign while the panel is closed.
  await consolePage.click('#clipboard summary');  // closes the panel
  const copied = 'https://example.org/ä?q=1 — ' + 'x'.repeat(20000);
  await agentPage.evaluate((messages) => { for (const m of messages) window.agent.sendOnChannel(JSON.stringify(m)); },
    clipboardMessages(copied, 9));
  await waitFor('copied text shown', async () => (await consolePage.inputValue('[data-clipboard="incoming"]')) === copied);
  check(true, "the person's copied text is shown");
  check(await consolePage.isVisible('[data-clipboard="news"]'), 'a "neu" sign shows while the panel is closed');
  await consolePage.click('#clipboard summary');
  // The panel's toggle event comes as a task of its own after the click.
  check(await waitFor('the sign cleared', async () => !(await consolePage.isVisible('[data-clipboard="news"]'))),
    'opening the panel clears the sign');
  await consolePage.click('[data-clipboard="copy"]');
  const inSupporterClipboard = await waitFor('supporter clipboard', async () => {
    const text = await consolePage.evaluate(() => navigator.clipboard.readText());
    return text === copied ? text : null;
  });
  check(inSupporterClipboard === copied, '"Hier kopieren" puts it on the supporter\'s own clipboard');

  // Refusals and junk from the agent.
  await agentPage.evaluate(() => {
    const send = (m) => window.agent.sendOnChannel(typeof m === 'string' ? m : JSON.stringify(m));
    send({ kind: 'someFutureKind', value: 1 });
    send('not json');
    send({ kind: 'clipboard', text: 5 });
    send({ kind: 'clipboard', text: 'b', transfer: 4, part: 1, parts: 2 });  // no first piece
    send({ kind: 'clipboardRefused', reason: 'copiedTooLarge', limit: 1048576, bytes: 3 * 1048576 });
  });
  await waitFor('refusal shown', async () => (await clipboardStatus(consolePage)).startsWith('Die Person hat einen Text kopiert, der zu groß ist'));
  check((await clipboardStatus(consolePage)) ===
    'Die Person hat einen Text kopiert, der zu groß ist (3.0 MiB; höchstens 1 MiB). Er wurde nicht übertragen.', 'a copy over the limit is explained');
  check((await consolePage.inputValue('[data-clipboard="incoming"]')) === copied, 'junk and unknown kinds change nothing');
  await agentPage.evaluate(() => window.agent.sendOnChannel(JSON.stringify({ kind: 'clipboardRefused', reason: 'tooLarge', limit: 1048576 })));
  await waitFor('agent refusal shown', async () => (await clipboardStatus(consolePage)) === 'Die Person hat den Text nicht bekommen: er ist zu groß (höchstens 1 MiB).');
  check(true, "the agent's refusal of a sent text is explained");

  await consolePage.click('[data-lang="en"]');
  check((await consolePage.textContent('[data-clipboard="send"]')) === 'To their clipboard' &&
        (await clipboardStatus(consolePage)) === 'The person did not get the text: it is too large (1 MiB at most).', 'the panel follows the language');
  const record = await consolePage.evaluate(() => window.korventaConsole.clipboard);
  check(record.sentTransfers === 2 && record.received.length === 1 && record.refusals.length === 2,
    'the console counts two texts sent, one received, two refusals', JSON.stringify({ ...record, received: record.received.length }));
  check(pageErrors.length === 0, 'no script errors in the console page', pageErrors.join('; '));
}

await run(main);
