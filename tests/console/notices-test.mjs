// Which data channel messages the console takes as notices from the device, and what it keeps of them.
//   node notices-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { decodeNotice, noticeText } = require('../../console/notices.js');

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
const long = 'x'.repeat(600);
const rows = [
  { what: 'untypable characters', message: JSON.stringify(untypable),
    expected: { code: 'untypable', texts: { de: untypable.de, en: untypable.en }, count: 2, characters: 'üß' } },
  { what: 'watch only, by the person', message: JSON.stringify(watchOnly),
    expected: { code: 'watchOnly', texts: { de: watchOnly.de, en: watchOnly.en }, reason: 'person' } },
  { what: 'watch only, by the desktop (an object, not text)', message: { ...watchOnly, reason: 'desktop' },
    expected: { code: 'watchOnly', texts: { de: watchOnly.de, en: watchOnly.en }, reason: 'desktop' } },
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

console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
