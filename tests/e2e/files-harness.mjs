// What the end-to-end file cases share: the person's download folder and home, the supporter's files
// dropped on the console's picture, the console's view of its transfers, and Qt's file dialog in the
// agent's window operated through AT-SPI alone. The page calls work with playwright (Chromium) and
// puppeteer (Firefox) alike.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { work, check, waitFor, waitForWindow, probe } from './harness.mjs';

export const downloads = join(work, 'downloads');
export const home = join(work, 'home');

// The person's download folder (XDG user dirs of the agent's configuration), on a tmpfs of `tmpfsMib`
// when given (the script then runs in a mount namespace of its own), and their home, where the file
// dialog opens.
export function prepareDownloads({ tmpfsMib = 0 } = {}) {
  mkdirSync(downloads, { recursive: true });
  mkdirSync(home, { recursive: true });
  process.env.HOME = home;
  if (tmpfsMib > 0) {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${tmpfsMib}m,mode=0700`, 'korventa-test', downloads]);
  }
  const configHome = join(work, 'agent-config');
  mkdirSync(configHome, { recursive: true });
  writeFileSync(join(configHome, 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
}

export const entries = () => readdirSync(downloads).sort();
export const press = (name) => probe('act', 'korventa-support', 'push button', name);
export const files = (page) => page.evaluate(() => window.korventaConsole.files);
export const last = async (page) => (await files(page)).at(-1);

// The supporter drops a file with this name and content on the picture.
export async function dropFile(page, name, bytes) {
  await page.evaluate(({ name, data }) => {
    const raw = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([raw], name));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, { name, data: bytes.toString('base64') });
}

// A large file made in the page from one repeated random piece (no need to send it through the harness).
export async function dropLargeFile(page, name, mib) {
  await page.evaluate(({ name, mib }) => {
    const piece = crypto.getRandomValues(new Uint8Array(1024 * 1024 / 16)).slice();
    const parts = [];
    for (let i = 0; i < mib * 16; i += 1) parts.push(piece);
    const transfer = new DataTransfer();
    transfer.items.add(new File(parts, name));
    document.getElementById('stage').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, { name, mib });
}

export async function settled(page, id, timeoutMs = 60000) {
  return waitFor(`transfer ${id} settled`, async () => {
    const t = (await files(page)).find((f) => f.id === id);
    return t && ['saved', 'failed', 'cancelled'].includes(t.state) ? t : null;
  }, timeoutMs);
}

// The person picks the file of this name (in their home) in Qt's file dialog, which a button of the window
// opened: German, its file name field filled and its "Öffnen" pressed through AT-SPI, as a screen reader does.
export async function pickInFileDialog(name) {
  await waitForWindow('the German file dialog', 'Datei an den Supporter senden');
  await waitForWindow('the file in the dialog', name);
  const typed = probe('settext', 'korventa-support', 'Dateiname:', name);
  check(typed.text === name, 'the name is in the dialog\'s file name field', JSON.stringify(typed));
  press('Öffnen');
}

// The person's file as the console got it, once its hash matched.
export async function receivedBySupporter(page, name) {
  return waitFor(`${name} in the console`, async () => {
    const list = await page.evaluate(() => window.korventaConsole.filesReceived);
    return list.find((f) => f.state === 'saved' && f.name === name) || null;
  }, 30000);
}
