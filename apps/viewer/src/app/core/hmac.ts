import { normalizePassword } from './text';

const utf8 = new TextEncoder();

/**
 * HMAC-SHA-256 of `text` keyed with the normalised password, as 64 lower-case
 * hexadecimal digits: the proof that answers the host's challenge and the MAC
 * that binds the SDP answer to it. Rejects where WebCrypto is unavailable
 * (a page that is not a secure context) or refuses the key (an empty one).
 */
export async function hmacHex(password: string, text: string): Promise<string> {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new Error('WebCrypto is unavailable (the page is not a secure context)');
  const key = await subtle.importKey('raw', utf8.encode(normalizePassword(password)),
    { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const mac = new Uint8Array(await subtle.sign('HMAC', key, utf8.encode(text)));
  return Array.from(mac, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
