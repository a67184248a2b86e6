// Files both ways and the chat both ways end to end in one browser (made for Firefox ESR; the Chromium
// cases go further): the signalling server, the real agent on the test's X display (its window and Qt's
// file dialog operated through AT-SPI), the console in the browser.
//   - a file from the supporter, offered as "../…", accepted by the person: saved under its base name,
//     byte for byte;
//   - a file the person picks in the file dialog ("Datei senden…"): the console offers it and the browser
//     downloads it, byte for byte;
//   - a chat message each way, "Grüße € 你好" and markup shown as text.
//
//   node files-and-chat-case.mjs <korventa-server> <korventa-support> <atspi_probe.py> [firefox|chromium]
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  work, check, waitFor, runningSession, waitForWindow, clickButton, fillField, probe, runChecks,
} from './harness.mjs';
import {
  downloads, home, prepareDownloads, entries, press, last, dropFile, settled, pickInFileDialog, receivedBySupporter,
} from './files-harness.mjs';

const [serverPath, agentPath, probePath, browserName = 'firefox'] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY || !['chromium', 'firefox'].includes(browserName)) {
  console.error('usage (under scripts/with-xvfb.sh): node files-and-chat-case.mjs <korventa-server> <korventa-support> <atspi_probe.py> [firefox|chromium]');
  process.exit(2);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The browser saves its downloads here without asking.
const browserDownloads = join(work, 'browser-downloads');
const downloadPrefs = {
  'browser.download.folderList': 2,
  'browser.download.dir': browserDownloads,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
};

// The supporter clicks the download link of the person's file; its bytes as the browser saved them.
async function download(page, name) {
  mkdirSync(browserDownloads, { recursive: true });
  if (browserName === 'chromium') {
    const [item] = await Promise.all([page.waitForEvent('download'), page.click('[data-files="incoming"] a')]);
    return { name: item.suggestedFilename(), bytes: readFileSync(await item.path()) };
  }
  await page.click('[data-files="incoming"] a');
  const path = join(browserDownloads, name);
  await waitFor(`${name} downloaded`, async () => existsSync(path) && readdirSync(browserDownloads).every((f) => !f.endsWith('.part')));
  return { name, bytes: readFileSync(path) };
}

async function supporterWrites(page, text) {
  await fillField(page, '[data-chat="input"]', text);
  await page.keyboard.press('Enter');
}

async function main() {
  prepareDownloads();
  const { server, agent, page, pageErrors } = await runningSession(serverPath, agentPath, probePath,
    { browserName, firefoxPrefs: downloadPrefs });

  // Supporter → person.
  const content = randomBytes(2 * 1024 * 1024 + 33);
  await dropFile(page, '../Notiz Grüße.txt', content);
  await waitForWindow('the question', 'Notiz Grüße.txt (2,0 MB) von Erika');
  press('Annehmen');
  const sent = await settled(page, (await last(page)).id);
  check(sent.state === 'saved' && sent.savedAs === 'Notiz Grüße.txt', `${browserName}: the console says it is saved`, JSON.stringify(sent));
  check(sha256(readFileSync(join(downloads, 'Notiz Grüße.txt'))) === sha256(content), 'saved byte for byte under its base name');
  check(JSON.stringify(entries()) === JSON.stringify(['Notiz Grüße.txt']), 'nothing else in the folder', JSON.stringify(entries()));
  await waitForWindow('saved in the window', 'Datei gespeichert');
  press('OK');

  // Person → supporter, picked in the dialog.
  const log = randomBytes(1024 * 1024 + 7);
  writeFileSync(join(home, 'protokoll.log'), log);
  press('Datei senden…');
  await pickInFileDialog('protokoll.log');
  const got = await receivedBySupporter(page, 'protokoll.log');
  check(got.size === log.length, `${browserName}: the person's file arrives at the console`, JSON.stringify(got));
  const downloaded = await download(page, 'protokoll.log');
  check(downloaded.name === 'protokoll.log' && sha256(downloaded.bytes) === sha256(log),
    'the browser downloads the person\'s file, byte for byte', `${downloaded.name}, ${downloaded.bytes.length} bytes`);
  await waitForWindow('sent in the window', 'Gesendet: protokoll.log');

  // Chat, both ways.
  await page.click('#chat summary');
  await supporterWrites(page, 'Grüße € 你好 <b>x</b>');
  await waitForWindow('the supporter\'s message', 'Erika: Grüße € 你好 <b>x</b>');
  check(true, `${browserName}: the supporter's message shows in the window, as text`);
  const field = await waitForWindow('the chat field', 'Nachricht an den Supporter');
  probe('click', String(field.extents[0] + 20), String(field.extents[1] + field.extents[3] / 2));
  probe('type', 'Danke <i>y</i>');
  press('Senden');
  const chat = await waitFor('the person\'s message in the console', async () => {
    const record = await page.evaluate(() => window.korventaConsole.chat);
    return record.find((m) => !m.mine) ? record : null;
  });
  check(chat.find((m) => !m.mine).text === 'Danke <i>y</i>', `${browserName}: the person's message arrives`, JSON.stringify(chat));
  const markup = await page.evaluate(() => document.querySelectorAll('[data-chat="messages"] span *').length);
  check(markup === 0, 'both messages show as plain text in the console');

  await clickButton('Verbindung beenden');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  check(!agent.log.includes('Notiz') && !server.log.includes('Grüße'), 'no file name or message in any log');
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
  check(agent.exitCode === null, 'the agent is still running');
}

await runChecks(`files and chat case in ${browserName}`, main);
