// Which key name the console sends for a key combination, by the layouts' own key events.
//   node keys-test.mjs    exits 0 when every check passed; prints one line per check.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { shortcutKeyName } = require('../../console/keys.js');

let failures = 0;
function check(condition, what, detail = '') {
  console.log(`${condition ? 'ok  ' : 'FAIL'} ${what}${!condition && detail ? ` — ${detail}` : ''}`);
  if (!condition) failures += 1;
}

// [what, KeyboardEvent.key, KeyboardEvent.code, key name sent]
const table = [
  ['US Ctrl+Z', 'z', 'KeyZ', 'z'],
  ['German Ctrl+Z (the key where US has Y)', 'z', 'KeyY', 'z'],
  ['German Ctrl+Y (the key where US has Z)', 'y', 'KeyZ', 'y'],
  ['French Ctrl+A (the key where US has Q)', 'a', 'KeyQ', 'a'],
  ['French Ctrl+Q (the key where US has A)', 'q', 'KeyA', 'q'],
  ['French Ctrl+W (the key where US has Z)', 'w', 'KeyZ', 'w'],
  ['French Ctrl+Z (the key where US has W)', 'z', 'KeyW', 'z'],
  ['Ctrl+Shift+Z reports an upper-case Z', 'Z', 'KeyY', 'z'],
  ['French digit row Ctrl+& is Ctrl+1', '&', 'Digit1', '1'],
  ['Russian Ctrl+С (Cyrillic) is Ctrl+C by position', 'с', 'KeyC', 'c'],
  ['Mac Option+A gives å: by position', 'å', 'KeyA', 'a'],
  ['Ctrl+Space', ' ', 'Space', 'space'],
  ['Ctrl+5 on the digit row', '5', 'Digit5', '5'],
  ['a symbol without a key name', '+', 'BracketRight', null],
  ['a dead key', 'Dead', 'Equal', null],
  ['a lone modifier', 'Control', 'ControlLeft', null],
];
for (const [what, key, code, expected] of table) {
  const got = shortcutKeyName({ key, code });
  check(got === expected, `${what}: ${expected}`, JSON.stringify(got));
}
check(shortcutKeyName({}) === null, 'an event without key and code names nothing');

console.log(failures === 0 ? 'keys test passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
