// The console's clipboard messages without a browser: reading them, cutting texts into pieces, UTF-8
// sizes and the bounded reassembly — the same rules as the agent's (clipboard/ClipboardMessage.h).
//   node clipboard-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { clipboardMessages, readPiece, Reassembly, utf8Bytes, MAX_TEXT_BYTES, MAX_PIECE_UNITS, MAX_PARTS } =
  require('../../console/clipboard.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

const reads = [
  ['single', { kind: 'clipboard', text: 'a' }, { text: 'a', transfer: 0, part: 0, parts: 1 }],
  ['piece', { kind: 'clipboard', text: 'b', transfer: 7, part: 1, parts: 3 }, { text: 'b', transfer: 7, part: 1, parts: 3 }],
  ['longest piece', { kind: 'clipboard', text: 'a'.repeat(MAX_PIECE_UNITS) }, { text: 'a'.repeat(MAX_PIECE_UNITS), transfer: 0, part: 0, parts: 1 }],
  ['piece too long', { kind: 'clipboard', text: 'a'.repeat(MAX_PIECE_UNITS + 1) }, null],
  ['other kind', { kind: 'clipboardRefused', text: 'a' }, null],
  ['text a number', { kind: 'clipboard', text: 5 }, null],
  ['no text', { kind: 'clipboard' }, null],
  ['some transfer keys only', { kind: 'clipboard', text: 'a', transfer: 1, part: 0 }, null],
  ['part a string', { kind: 'clipboard', text: 'a', transfer: 1, part: '0', parts: 2 }, null],
  ['part fractional', { kind: 'clipboard', text: 'a', transfer: 1, part: 0.5, parts: 2 }, null],
  ['part past the end', { kind: 'clipboard', text: 'a', transfer: 1, part: 2, parts: 2 }, null],
  ['negative transfer', { kind: 'clipboard', text: 'a', transfer: -1, part: 0, parts: 2 }, null],
  ['null', null, null],
];
for (const [name, message, expected] of reads) check(same(readPiece(message), expected), `read: ${name}`);

const encoder = new TextEncoder();
for (const text of ['', 'abc', 'Grüße €', '😀x', '\ud800 lone surrogate', 'ä'.repeat(1000)]) {
  const expected = encoder.encode(text).length;
  check(utf8Bytes(text) === expected, `UTF-8 size of ${JSON.stringify(text.slice(0, 12))}`, `${utf8Bytes(text)} != ${expected}`);
}

const emoji = '😀';
const texts = [
  ['empty', '', 1],
  ['full piece', 'a'.repeat(MAX_PIECE_UNITS), 1],
  ['pair at the boundary', 'x'.repeat(MAX_PIECE_UNITS - 1) + emoji + 'y', 2],
  ['1 MiB of ASCII', 'z'.repeat(MAX_TEXT_BYTES), 128],
];
for (const [name, text, count] of texts) {
  const messages = clipboardMessages(text, 3);
  const reassembly = new Reassembly();
  let result = null;
  for (const message of messages) result = reassembly.add(readPiece(JSON.parse(JSON.stringify(message))));
  check(messages.length === count && result.outcome === 'complete' && result.text === text, `pieces: ${name}`,
    `${messages.length} messages, ${result && result.outcome}`);
}
check(clipboardMessages('x'.repeat(MAX_PIECE_UNITS - 1) + emoji, 1)[0].text.length === MAX_PIECE_UNITS - 1,
  'a piece never ends inside a surrogate pair');

function outcomes(pieces) {
  const reassembly = new Reassembly();
  return pieces.map((p) => reassembly.add(p).outcome);
}
const piece = (text, transfer, part, parts) => ({ text, transfer, part, parts });
const euro = '€'.repeat(MAX_PIECE_UNITS);  // 24 KiB of UTF-8
const overLimit = Array.from({ length: 44 }, (_, i) => piece(euro, 5, i, 50));
const overOutcomes = outcomes(overLimit);
check(overOutcomes[41] === 'incomplete' && overOutcomes[42] === 'tooLarge' && overOutcomes[43] === 'incomplete',
  'a transfer passing 1 MiB is refused once, the rest ignored', overOutcomes.slice(40).join());
check(same(outcomes([piece('a', 1, 0, 3), piece('c', 1, 2, 3)]), ['incomplete', 'dropped']), 'a gap drops the transfer');
check(same(outcomes([piece('a', 1, 0, 2), piece('x', 2, 0, 2), piece('y', 2, 1, 2)]), ['incomplete', 'incomplete', 'complete']),
  'a new transfer replaces the old');
check(same(outcomes([piece('a', 3, 0, MAX_PARTS + 1)]), ['tooLarge']), 'more parts than any text within 1 MiB needs');

console.log(failures === 0 ? 'console clipboard logic passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
