// Files from the supporter to the person end to end: the signalling server, the real agent on the test's
// X display (its window operated through AT-SPI), headless Chromium on the console page, and a download
// folder on a small tmpfs of the test's own mount namespace (CMake runs this under `unshare --mount`).
//   - a file dropped on the picture, offered as "../…": saved under its base name, hash checked, nothing
//     overwritten, no temporary file left;
//   - refused by the person; cancelled by the supporter and by the person (the partial file is deleted);
//   - the disk filling up during a transfer: the partial file is deleted, both sides are told, the session
//     goes on;
//   - a file the person never answers: refused after 60 s on both sides, nothing written;
//   - the supporter asks for a file with a reason; the person picks one in Qt's file dialog (in their home
//     folder; German, operated through AT-SPI only) and the console offers it as a download with its hash
//     checked.
//
//   node files-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { check, waitFor, runningSession, waitForWindow, clickButton, phaseOf, runChecks } from './harness.mjs';
import {
  downloads, home, prepareDownloads, entries, press, files, last, dropFile, dropLargeFile, settled, pickInFileDialog,
  receivedBySupporter,
} from './files-harness.mjs';

const [serverPath, agentPath, probePath] = process.argv.slice(2);
if (!probePath || !process.env.DISPLAY) {
  console.error('usage (under scripts/with-xvfb.sh and unshare --mount): node files-case.mjs <korventa-server> <korventa-support> <atspi_probe.py>');
  process.exit(2);
}

const TMPFS_MIB = 64;

async function main() {
  prepareDownloads({ tmpfsMib: TMPFS_MIB });
  const { server, agent, page, pageErrors } = await runningSession(serverPath, agentPath, probePath);

  // 1. A file with a path in its name, next to a file of that name already there.
  writeFileSync(join(downloads, 'Bericht Grüße.txt'), 'schon da');
  const content = randomBytes(3 * 1024 * 1024 + 17);
  await dropFile(page, '../../Bericht Grüße.txt', content);
  await waitForWindow('the question', 'Datei empfangen?');
  await waitForWindow('name, size and supporter', 'Bericht Grüße (1).txt (3,0 MB) von Erika');
  check(true, 'the window asks with the name it will be saved under, its size and the supporter');
  press('Annehmen');
  let done = await settled(page, 1);
  check(done.state === 'saved' && done.savedAs === 'Bericht Grüße (1).txt', 'the console says it is saved', JSON.stringify(done));
  const saved = readFileSync(join(downloads, 'Bericht Grüße (1).txt'));
  check(createHash('sha256').update(saved).digest('hex') === createHash('sha256').update(content).digest('hex'),
    'the saved file is the sent one, byte for byte');
  check(readFileSync(join(downloads, 'Bericht Grüße.txt'), 'utf8') === 'schon da', 'the file already there is untouched');
  check(JSON.stringify(entries()) === JSON.stringify(['Bericht Grüße (1).txt', 'Bericht Grüße.txt']),
    'nothing else in the folder (no temporary file, nothing outside it)', JSON.stringify(entries()));
  await waitForWindow('done in the window', 'Datei gespeichert');
  await waitForWindow('the session\'s activity list', 'Datei empfangen: Bericht Grüße (1).txt, 3,0 MB');
  press('OK');
  rmSync(join(downloads, 'Bericht Grüße (1).txt'));

  // 2. Refused by the person.
  await dropFile(page, 'abgelehnt.txt', Buffer.from('nein'));
  await waitForWindow('the second question', 'abgelehnt.txt (4 Byte) von Erika');
  press('Ablehnen');
  done = await settled(page, 2);
  check(done.state === 'failed' && done.status === 'person', 'refused by the person, the console says so', JSON.stringify(done));
  press('OK');

  // 3. Cancelled by the supporter, then by the person, while the bytes flow.
  for (const [id, who] of [[3, 'supporter'], [4, 'person']]) {
    await dropLargeFile(page, `gross-${who}.bin`, 40);
    await waitForWindow(`question ${id}`, 'Datei empfangen?');
    press('Annehmen');
    await waitFor('bytes on their way', async () => ((await last(page))?.acknowledged || 0) > 0, 20000);
    if (who === 'supporter') await page.click('.file-list li[data-state="sending"] button');
    else press('Abbrechen');
    done = await settled(page, id);
    check(done.state === 'cancelled', `cancelled by the ${who}`, JSON.stringify(done));
    const gone = await waitFor('the partial file gone', async () => entries().length === 1 && entries()[0] === 'Bericht Grüße.txt', 10000);
    check(gone, `the partial file is deleted (${who})`);
    await waitForWindow(`cancel shown ${id}`, who === 'person' ? 'Du hast die Übertragung abgebrochen.' : 'Der Supporter hat die Übertragung abgebrochen.');
    press('OK');
  }

  // 4. The disk fills up while the file comes: another program takes the room after the question.
  await dropLargeFile(page, 'voll.bin', 6);
  await waitForWindow('question 5', 'Datei empfangen?');
  writeFileSync(join(downloads, 'fuellt-die-platte.bin'), Buffer.alloc(60 * 1024 * 1024));
  press('Annehmen');
  done = await settled(page, 5);
  check(done.state === 'failed' && done.status === 'diskFull', 'the console is told the disk is full', JSON.stringify(done));
  await waitForWindow('disk full in the window', 'Der Speicherplatz reicht nicht — die Datei wurde gelöscht.');
  check(JSON.stringify(entries()) === JSON.stringify(['Bericht Grüße.txt', 'fuellt-die-platte.bin']),
    'the partial file is deleted', JSON.stringify(entries()));
  check((await phaseOf(page)) === 'connected', 'the session goes on');
  press('OK');
  rmSync(join(downloads, 'fuellt-die-platte.bin'));

  // 5. A file the person never answers: refused after the real 60 s on both sides, nothing written. The
  //    wait runs while the person sends the supporter a file (6.), which goes the other way.
  await dropFile(page, 'ohne-antwort.txt', Buffer.from('keiner antwortet'));
  const unansweredSince = Date.now();
  await waitForWindow('the unanswered question', 'ohne-antwort.txt (16 Byte) von Erika');
  const unanswered = (await last(page)).id;

  // 6. The supporter asks for a file; the person picks it in the file dialog.
  const log = randomBytes(2 * 1024 * 1024 + 5);
  writeFileSync(join(home, 'protokoll.log'), log);
  await page.fill('[data-files="reason"]', 'Bitte das Protokoll <b>jetzt</b>');
  await page.click('[data-files="request"]');
  await waitForWindow('the request', 'Der Supporter bittet um eine Datei');
  await waitForWindow('its reason, as text', 'Bitte das Protokoll <b>jetzt</b>');
  press('Datei auswählen…');
  await pickInFileDialog('protokoll.log');
  const got = await receivedBySupporter(page, 'protokoll.log');
  check(got.name === 'protokoll.log' && got.size === log.length, 'the person\'s file arrives at the console', JSON.stringify(got));
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-files="incoming"] a')]);
  check(download.suggestedFilename() === 'protokoll.log', 'offered as a browser download', download.suggestedFilename());
  const downloaded = readFileSync(await download.path());
  check(createHash('sha256').update(downloaded).digest('hex') === createHash('sha256').update(log).digest('hex'),
    'the download is the person\'s file, byte for byte');
  await waitForWindow('sent in the window', 'Gesendet: protokoll.log');
  await waitForWindow('the activity list', 'Datei gesendet: protokoll.log, 2,0 MB');

  done = await settled(page, unanswered, 80000);
  const waited = (Date.now() - unansweredSince) / 1000;
  check(done.state === 'failed' && done.status === 'noAnswer', 'no answer: the console is told it was refused', JSON.stringify(done));
  check(waited >= 59 && waited < 75, 'after the 60 s the person had to answer', `${waited.toFixed(1)} s`);
  await waitForWindow('no answer in the window', 'Keine Antwort — die Datei wurde abgelehnt.');
  check(JSON.stringify(entries()) === JSON.stringify(['Bericht Grüße.txt']), 'nothing written for the unanswered file',
    JSON.stringify(entries()));
  press('OK');

  // …and the chat still works after it.
  await page.click('#chat summary');
  await page.fill('[data-chat="input"]', 'noch da?');
  await page.press('[data-chat="input"]', 'Enter');
  await waitForWindow('chat after the full disk', 'Erika: noch da?');

  await clickButton('Verbindung beenden');
  await waitForWindow('ready after the session', /^Sicherheitscode \d{6}$/);
  await waitForWindow('the activity list on the ready screen', 'Datei empfangen: Bericht Grüße (1).txt, 3,0 MB');
  check(true, 'what was received stays listed after the session');
  check(!agent.log.includes('Bericht') && !server.log.includes('Bericht'), 'no file name in any log');
  check(pageErrors.length === 0, 'no script errors in the console', pageErrors.join('; '));
  check(agent.exitCode === null, 'the agent is still running');
}

await runChecks('files case', async () => {
  try {
    await main();
  } finally {
    try { execFileSync('umount', ['-l', downloads]); } catch { /* never mounted */ }
  }
});
