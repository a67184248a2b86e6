// The second factor as an authenticator app computes it: the secret from an enrolment's otpauth:// URI
// and the six-digit code of a 30-second step (RFC 6238, SHA-1).
import { createHmac } from 'node:crypto';

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.toUpperCase().replace(/=+$/, '')) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

// The secret of the first otpauth:// URI in `text` (empty when there is none).
export function secretFromEnrolment(text) {
  return base32Decode((text.match(/otpauth:\/\/totp\/\S*[?&]secret=([A-Z2-7]+)/) || [])[1] || '');
}

// The code of the 30-second step `stepsAhead` after the current one.
export function totp(secret, stepsAhead = 0) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + stepsAhead));
  const mac = createHmac('sha1', secret).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  return String((mac.readUInt32BE(offset) & 0x7fffffff) % 1000000).padStart(6, '0');
}
