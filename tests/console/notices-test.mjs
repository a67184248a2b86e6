// Which data channel messages the console takes as notices from the device, and what it keeps of them.
//   node notices-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { decodeNotice, noticeText, NoticeBoard } = require('../../console/notices.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

const untypable = {
  kind: 'notice', code: 'untypable', count: 2, characters: 'üß',
  de: '2 Zeichen konnten auf dem Gerät nicht getippt werden: üß', en: '2 characters could not be typed on the device: üß',
};
const watchOnly = {
  kind: 'notice', code: 'watchOnly', reason: 'person',
  de: 'Die Person am Gerät hat nur das Zusehen erlaubt: Maus und Tastatur werden nicht ausgeführt.',
  en: 'The person at the device allowed watching only: mouse and keyboard are not carried out.',
};
const locked = { kind: 'notice', code: 'screenLocked', locked: true, de: 'Bildschirm gesperrt — Freigabe pausiert.', en: 'Screen locked — sharing paused.' };
const unlocked = { kind: 'notice', code: 'screenLocked', locked: false, de: 'Bildschirm entsperrt — die Freigabe geht weiter.', en: 'Screen unlocked — sharing goes on.' };
const long = 'x'.repeat(600);
const rows = [
  { what: 'untypable characters', message: JSON.stringify(untypable),
    expected: { code: 'untypable', texts: { de: untypable.de, en: untypable.en }, count: 2, characters: 'üß' } },
  { what: 'watch only, by the person', message: JSON.stringify(watchOnly),
    expected: { code: 'watchOnly', texts: { de: watchOnly.de, en: watchOnly.en }, reason: 'person' } },
  { what: 'watch only, by the desktop (an object, not text)', message: { ...watchOnly, reason: 'desktop' },
    expected: { code: 'watchOnly', texts: { de: watchOnly.de, en: watchOnly.en }, reason: 'desktop' } },
  { what: 'the screen locked', message: locked,
    expected: { code: 'screenLocked', texts: { de: locked.de, en: locked.en }, locked: true } },
  { what: 'the screen unlocked; anything but true is not locked', message: { ...unlocked, locked: 'yes' },
    expected: { code: 'screenLocked', texts: { de: unlocked.de, en: unlocked.en }, locked: false } },
  { what: 'a code this console does not know, with texts', message: { kind: 'notice', code: 'later', en: 'Later' },
    expected: { code: 'later', texts: { de: '', en: 'Later' } } },
  { what: 'a bad count becomes 0', message: { ...untypable, count: -3 },
    expected: { code: 'untypable', texts: { de: untypable.de, en: untypable.en }, count: 0, characters: 'üß' } },
  { what: 'a long text is cut', message: { kind: 'notice', code: 'later', de: long, en: 5 },
    expected: { code: 'later', texts: { de: `${'x'.repeat(500)}…`, en: '' } } },
  { what: 'an emoji is not cut in half', message: { kind: 'notice', code: 'later', de: '😀'.repeat(501) },
    expected: { code: 'later', texts: { de: `${'😀'.repeat(500)}…`, en: '' } } },
  { what: 'another kind', message: JSON.stringify({ kind: 'clipboard', text: 'a' }), expected: null },
  { what: 'input messages have no kind notice', message: JSON.stringify({ kind: 'click', x: 0.5, y: 0.5 }), expected: null },
  { what: 'not JSON', message: 'notice', expected: null },
  { what: 'JSON but no object', message: '[1,2]', expected: null },
  { what: 'null', message: 'null', expected: null },
  { what: 'no code', message: { kind: 'notice', de: 'Hallo' }, expected: null },
  { what: 'a code too long', message: { kind: 'notice', code: 'c'.repeat(65), de: 'Hallo' }, expected: null },
  { what: 'no text at all', message: { kind: 'notice', code: 'watchOnly' }, expected: null },
];
for (const row of rows) {
  const got = decodeNotice(row.message);
  check(JSON.stringify(got) === JSON.stringify(row.expected), row.what, JSON.stringify(got));
}

const both = decodeNotice(untypable);
const onlyEnglish = decodeNotice({ kind: 'notice', code: 'later', en: 'Later' });
check(noticeText(both, 'de') === untypable.de && noticeText(both, 'en') === untypable.en, 'text in the chosen language');
check(noticeText(onlyEnglish, 'de') === 'Later', 'the other language when one is missing');

// The board keeps the lock notice while the screen is locked, however many passing notices come, and
// replaces it with the passing unlock notice. A small stand-in for the page's elements is enough here.
function element() {
  return {
    children: [], dataset: {}, attributes: {}, hidden: false, textContent: '',
    ownerDocument: { createElement: () => element() },
    append(...items) { this.children.push(...items); },
    replaceChildren() { this.children = []; },
    setAttribute(name, value) { this.attributes[name] = value; },
    addEventListener() {},
  };
}
const board = new NoticeBoard(element(), 'en');
board.receive(locked);
for (let i = 0; i < 5; i += 1) board.receive(untypable);
check(board.texts()[0] === locked.en && board.texts().length === 4, 'the lock notice stays while locked', JSON.stringify(board.texts()));
check(!board.container.hidden && board.container.children[0].className === 'notice notice-watch-only',
  'the lock notice is shown like the watch-only one, without a close button', board.container.children[0].className);
board.receive(unlocked);
check(!board.texts().includes(locked.en) && board.texts()[0] === unlocked.en, 'unlocking replaces it with a passing notice',
  JSON.stringify(board.texts()));

console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
