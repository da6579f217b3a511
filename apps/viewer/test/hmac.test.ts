import { createHmac } from 'node:crypto';

import { describe, expect, it } from 'vitest';

import { hmacHex } from '../src/app/core/hmac';

// An independent HMAC-SHA-256 over the same normalised key.
const reference = (key: string, text: string) => createHmac('sha256', Buffer.from(key, 'utf8'))
  .update(Buffer.from(text, 'utf8')).digest('hex');

describe('hmacHex', () => {
  it.each([
    ['a challenge nonce, signed as text', 'AB12CD34', 'AB12CD34', '3f9a0c1d5e7b2a4c6d8e0f1a2b3c4d5e'],
    ['the answer MAC text', 'e2e pass-42', 'E2EPASS42', 'nonce|v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n'],
    ['non-ASCII text', 'secret', 'SECRET', 'Grüße · 你好 — 🙂'],
    ['a key longer than the hash block', 'k'.repeat(100), 'K'.repeat(100), 'x'],
  ])('matches an independent HMAC for %s', async (_, password, key, text) => {
    const mac = await hmacHex(password, text);
    expect(mac).toMatch(/^[0-9a-f]{64}$/);
    expect(mac).toBe(reference(key, text));
  });

  it('gives equal proofs for passwords that differ in case, spaces and dashes', async () => {
    expect(await hmacHex('ab12-cd34', 'n')).toBe(await hmacHex(' AB12 CD34 ', 'n'));
    expect(await hmacHex('ab12-cd34', 'n')).not.toBe(await hmacHex('ab12-cd35', 'n'));
  });

  it('refuses a password without letters or digits', async () => {
    await expect(hmacHex('- -', 'n')).rejects.toThrow();
  });
});
