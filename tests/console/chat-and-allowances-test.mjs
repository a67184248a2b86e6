// Which messages of the device the console takes as chat messages and as the person's switches.
//   node chat-and-allowances-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { checkText, decodeChat, MAX_TEXT_BYTES } = require('../../console/chat.js');
const { decodeAllowed } = require('../../console/allowances.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

const euros = '€'.repeat(1365);  // 4095 bytes
const chatRows = [
  { what: 'plain text', message: { kind: 'chat', text: 'Grüße € 你好' }, expected: 'Grüße € 你好' },
  { what: 'markup is text', message: { kind: 'chat', text: '<b>x</b>' }, expected: '<b>x</b>' },
  { what: 'at the limit in UTF-8', message: { kind: 'chat', text: `${euros}a` }, expected: `${euros}a` },
  { what: 'one byte over in UTF-8', message: { kind: 'chat', text: `${euros}aa` }, expected: null },
  { what: 'only white space', message: { kind: 'chat', text: ' \n ' }, expected: null },
  { what: 'text not a string', message: { kind: 'chat', text: 5 }, expected: null },
  { what: 'another kind', message: { kind: 'clipboard', text: 'a' }, expected: null },
];
for (const row of chatRows) {
  const got = decodeChat(row.message);
  check(got === row.expected, `chat: ${row.what}`, JSON.stringify(got)?.slice(0, 80));
}
check(MAX_TEXT_BYTES === 4096, 'the limit is the agent\'s (chat/ChatMessage.h)');
check(checkText('a'.repeat(4097)) === 'tooLarge' && checkText('') === 'empty' && checkText('ok') === null,
  'what the supporter may send');

const allowedRows = [
  { what: 'all three', message: { kind: 'allowed', control: false, clipboard: true, files: true },
    expected: { control: false, clipboard: true, files: true } },
  { what: 'extra keys ignored', message: { kind: 'allowed', control: true, clipboard: false, files: false, chat: 1 },
    expected: { control: true, clipboard: false, files: false } },
  { what: 'a switch missing', message: { kind: 'allowed', control: true, clipboard: true }, expected: null },
  { what: 'a switch as a string', message: { kind: 'allowed', control: 'false', clipboard: true, files: true }, expected: null },
  { what: 'another kind', message: { kind: 'notice', control: true, clipboard: true, files: true }, expected: null },
];
for (const row of allowedRows) {
  const got = decodeAllowed(row.message);
  check(JSON.stringify(got) === JSON.stringify(row.expected), `allowed: ${row.what}`, JSON.stringify(got));
}

console.log(failures === 0 ? 'chat and allowances test passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
