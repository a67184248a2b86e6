// The audit trail end to end: the signalling server, the real agent on the test's X display (its window
// operated through AT-SPI) and headless Chromium on the console page. One session with a file from the
// supporter, chat both ways and a clipboard text, ended by the person; then `korventa-server audit`
// lists the request, the decision, the start, the end and the file with its name, size and SHA-256,
// the person's "Verlauf" shows the session, and the marker written in the chat and the clipboard is in
// no file of the server's state or of the agent's data.
//
//   node audit-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  work, check, waitFor, runningSession, waitForWindow, clickButton, statusOf, probe, runChecks,
} from './harness.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh): node audit-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}

const MARKER = `Kennwort-${randomBytes(6).toString('hex')}`;
const downloads = join(work, 'downloads');
const press = (name) => probe('act', 'korventa-support', 'push button', name);

// Every file below `dir`, with its bytes.
function filesBelow(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...filesBelow(path));
    else if (entry.isFile()) out.push(path);
  }
  return out;
}

async function main() {
  mkdirSync(downloads, { recursive: true });
  const configHome = join(work, 'agent-config');
  mkdirSync(configHome, { recursive: true });
  writeFileSync(join(configHome, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const { server, agent, page, pageErrors } = await runningSession(serverPath, agentPath, probePath);
  const stateDir = join(work, 'server-state');

  // A file from the supporter.
  const content = randomBytes(200 * 1024 + 3);
  await page.evaluate(({ data }) => {
    const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([raw], 'Protokoll.bin'));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, { data: content.toString('base64') });
  await waitForWindow('the question', 'Datei empfangen?');
  press('Annehmen');
  await waitForWindow('saved', 'Datei gespeichert');
  press('OK');

  // Chat both ways and a clipboard text to the person, all with the marker.
  await page.click('#chat summary');
  await page.fill('[data-chat="input"]', `Chat ${MARKER}`);
  await page.press('[data-chat="input"]', 'Enter');
  await waitForWindow('the chat message', `Erika: Chat ${MARKER}`);
  const field = await waitForWindow('the chat field', 'Nachricht an den Supporter');
  probe('click', String(field.extents[0] + 20), String(field.extents[1] + field.extents[3] / 2));
  probe('type', `Antwort ${MARKER}`);
  press('Senden');
  await waitFor('the answer in the console', async () =>
    (await page.evaluate(() => window.korventaConsole.chat)).some((m) => !m.mine && m.text.includes('Antwort')));
  await page.click('#clipboard summary');
  await page.fill('[data-clipboard="outgoing"]', `Zwischenablage ${MARKER}`);
  await page.click('[data-clipboard="send"]');
  await waitFor('the clipboard text at the person', async () => {
    try {
      return execFileSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 5000 }).toString().includes(MARKER);
    } catch { return false; }
  });

  // The person ends it.
  await clickButton('Verbindung beenden');
  await waitFor('end in the console', async () => (await statusOf(page)) === 'Die Person am Gerät hat die Verbindung beendet.');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);

  // The audit as the operator lists it (the report follows the end within moments).
  const listed = await waitFor('the report in the audit', async () => {
    const out = execFileSync(serverPath, ['audit', '--state-dir', stateDir, '--format', 'jsonl']).toString();
    const records = out.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    return records.some((r) => r.kind === 'report') ? records : null;
  }, 20000);
  const steps = listed.map((r) => (r.outcome ? `${r.kind} ${r.outcome}` : r.kind));
  check(JSON.stringify(steps) === JSON.stringify(['request', 'decision accepted', 'session-start', 'session-end agent-hangup', 'report']),
    'the audit lists the request, the decision, the start, the end and the report', JSON.stringify(steps));
  check(listed.every((r) => r.sessionId === listed[0].sessionId && r.typedName === 'Erika' && r.address === '127.0.0.1' && !r.verified),
    'each record names the session, who asked (not verified) and from where');
  const end = listed.find((r) => r.kind === 'session-end');
  check(end && end.durationMs > 0, 'the end says how long the session ran', JSON.stringify(end));
  const moved = listed.find((r) => r.kind === 'report').moved;
  const sha = createHash('sha256').update(content).digest('hex');
  check(moved.files.length === 1 && moved.files[0].name === 'Protokoll.bin' && moved.files[0].size === content.length &&
        moved.files[0].sha256 === sha && moved.files[0].direction === 'toPerson',
    'the file with its name, size and SHA-256', JSON.stringify(moved.files));
  check(moved.chat.toPerson === 1 && moved.chat.fromPerson === 1, 'the chat as counts', JSON.stringify(moved.chat));
  check(moved.clipboard.toPerson.count === 1 && moved.clipboard.toPerson.bytes === Buffer.byteLength(`Zwischenablage ${MARKER}`),
    'the clipboard as a count and a size', JSON.stringify(moved.clipboard));

  // The person's "Verlauf".
  await clickButton('Verlauf');
  await waitForWindow('the history', 'Erika (nicht geprüft)');
  await waitForWindow('what moved', '1 Datei empfangen · 1 Text über die Zwischenablage · 2 Chat-Nachrichten');
  check(true, 'the person\'s "Verlauf" shows the session, unverified, with what moved');
  await clickButton('Zurück');

  // No file of the server's state or the agent's data holds the marker (the database with its WAL).
  const stored = [...filesBelow(stateDir), ...filesBelow(join(work, 'agent-data'))];
  check(stored.some((f) => f.endsWith('korventa.sqlite')) && stored.some((f) => f.endsWith('history.json')),
    'the store and the history are there', JSON.stringify(stored));
  const holding = stored.filter((f) => readFileSync(f).includes(MARKER));
  check(holding.length === 0, 'the chat\'s and the clipboard\'s words are in no stored file', JSON.stringify(holding));
  check(!server.log.includes(MARKER) && !agent.log.includes(MARKER), 'nor in a log');
  check(stored.filter((f) => f.endsWith('korventa.sqlite')).every((f) => statSync(f).size > 0), 'the store is not empty');

  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
}

await runChecks('audit case', main);
