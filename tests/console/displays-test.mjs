// The console's display picker without a browser: the announcement decoded from good and bad messages,
// and what a choice sends.
//   node displays-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { decodeAnnouncement, DisplayPicker, MAX_MESSAGE_CHARS, MAX_DISPLAYS } = require('../../console/displays.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

const left = { id: 'left', name: 'left', x: 0, y: 0, width: 1920, height: 1080, primary: true };
const right = { id: 'right', name: 'right', x: 1920, y: 0, width: 1280, height: 1024, primary: false };
const announce = (fields) => JSON.stringify({ kind: 'displays', displays: [left, right], current: 'left', ...fields });
const withDisplay = (changes) => announce({ displays: [left, { ...right, ...changes }] });

// [what, message text, decodes]
const table = [
  ['two displays', announce({}), true],
  ['all shown', announce({ current: 'all' }), true],
  ['extra keys ignored', announce({ version: 2 }), true],
  ['unnamed display', withDisplay({ name: '' }), true],
  ['negative position (left of the first)', withDisplay({ x: -1280 }), true],
  [`${MAX_DISPLAYS} displays`, announce({ displays: Array.from({ length: MAX_DISPLAYS }, (_, i) => ({ ...left, id: `d${i}` })), current: 'd0' }), true],
  ['other kind', JSON.stringify({ kind: 'clipboard', text: 'x' }), false],
  ['an input message', JSON.stringify({ kind: 'move', x: 0.5, y: 0.5 }), false],
  ['not JSON', 'displays', false],
  ['a list', JSON.stringify([{ kind: 'displays' }]), false],
  ['no displays', announce({ displays: [] }), false],
  ['displays not a list', announce({ displays: left }), false],
  [`more than ${MAX_DISPLAYS} displays`, announce({ displays: Array.from({ length: MAX_DISPLAYS + 1 }, (_, i) => ({ ...left, id: `d${i}` })), current: 'd0' }), false],
  ['current unknown', announce({ current: 'middle' }), false],
  ['current missing', JSON.stringify({ kind: 'displays', displays: [left] }), false],
  ['id a number', withDisplay({ id: 2 }), false],
  ['id empty', withDisplay({ id: '' }), false],
  ['id too long', withDisplay({ id: 'x'.repeat(257) }), false],
  ['ids twice', withDisplay({ id: 'left' }), false],
  ['name missing', withDisplay({ name: undefined }), false],
  ['width a string', withDisplay({ width: '1280' }), false],
  ['width zero', withDisplay({ width: 0 }), false],
  ['height fractional', withDisplay({ height: 1024.5 }), false],
  ['position too far', withDisplay({ x: 70000 }), false],
  ['primary not boolean', withDisplay({ primary: 'yes' }), false],
  ['oversized', announce({ padding: 'x'.repeat(MAX_MESSAGE_CHARS) }), false],
];
for (const [what, text, decodes] of table) {
  const result = decodeAnnouncement(text);
  check((result !== null) === decodes, `${decodes ? 'decodes' : 'ignored'}: ${what}`, JSON.stringify(result)?.slice(0, 200));
}
const decoded = decodeAnnouncement(announce({ current: 'right' }));
check(JSON.stringify(decoded) === JSON.stringify({ displays: [left, right], current: 'right', fullResolution: null }),
  'decoded fields (an agent that says nothing of the full resolution)', JSON.stringify(decoded));
// [what, the announcement's "fullResolution", as decoded]
for (const [what, value, expected] of [['on', true, true], ['off', false, false], ['not a boolean', 1, null], ['a string', 'true', null]]) {
  const got = decodeAnnouncement(announce({ fullResolution: value }));
  check(got !== null && got.fullResolution === expected, `full resolution ${what}: ${expected}`, JSON.stringify(got));
}

// The picker without a page: what a choice sends, and what it refuses to send.
const sent = [];
const picker = new DisplayPicker(null, (message) => { sent.push(message); return true; });
check(!picker.choose('right') && sent.length === 0, 'nothing is chosen before an announcement');
check(!picker.handle(announce({ current: 'nowhere' })) && picker.state === null, 'a bad announcement changes nothing');
check(picker.handle(announce({})), 'an announcement is taken');
check(!picker.choose('left') && sent.length === 0, 'the shown display is not asked for again');
check(!picker.choose('middle') && sent.length === 0, 'an unknown display is not asked for');
check(picker.choose('right') && picker.choose('all'), 'a known display and all are asked for');
check(JSON.stringify(sent) === JSON.stringify([{ kind: 'selectDisplay', id: 'right' }, { kind: 'selectDisplay', id: 'all' }]),
  'selectDisplay messages', JSON.stringify(sent));
check(!picker.handle(JSON.stringify({ kind: 'displays', displays: 'x', current: 'left' })) && picker.state.current === 'left',
  'a bad announcement keeps the last good one');
picker.reset();
check(picker.state === null && !picker.choose('right'), 'after the session nothing is chosen');

console.log(failures === 0 ? 'display picker test passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
