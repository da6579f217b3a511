// Text rules shared by the screens: device identifiers, access passwords,
// relative times and bitrates.

const NOT_ID_CHAR = /[^A-Za-z0-9]/g;
const ID_CHAR = /[A-Za-z0-9]/;
const MAX_ID_CHARS = 12;
const MAX_PASSWORD_SHOWN = 16;

/** The typed identifier reduced to ASCII letters and digits, at most 12, case kept. */
export function normalizeDeviceId(text: string): string {
  return text.replace(NOT_ID_CHAR, '').slice(0, MAX_ID_CHARS);
}

/**
 * Groups of three separated by one space. While typing forward, a complete
 * group gets its separator at once so that the caret moves past it.
 */
export function formatDeviceId(text: string, typingForward = false): string {
  const id = normalizeDeviceId(text);
  const grouped = id.replace(/(.{3})(?=.)/g, '$1 ');
  const groupJustCompleted = id.length > 0 && id.length % 3 === 0 && id.length < MAX_ID_CHARS;
  return typingForward && groupJustCompleted ? `${grouped} ` : grouped;
}

export function isValidDeviceId(text: string): boolean {
  return normalizeDeviceId(text).length >= 6;
}

/** Letters and digits among the first `caret` characters of `text`. */
export function countIdChars(text: string, caret: number): number {
  let count = 0;
  for (const ch of text.slice(0, Math.max(0, caret))) {
    if (ID_CHAR.test(ch)) count += 1;
  }
  return count;
}

/** The caret position just after the n-th non-space character of `formatted`. */
export function caretForIdChars(formatted: string, n: number): number {
  if (n <= 0) return 0;
  let seen = 0;
  for (let i = 0; i < formatted.length; i += 1) {
    if (formatted[i] !== ' ') seen += 1;
    if (seen === n) return i + 1;
  }
  return formatted.length;
}

/** The password as both sides key their proofs: letters and digits, upper case. */
export function normalizePassword(text: string): string {
  return text.replace(NOT_ID_CHAR, '').toUpperCase();
}

/** "ABCD-EFGH": a dash after the fourth character, at most 16 characters shown. */
export function formatPassword(text: string, typingForward = false): string {
  const pw = normalizePassword(text).slice(0, MAX_PASSWORD_SHOWN);
  if (pw.length > 4) return `${pw.slice(0, 4)}-${pw.slice(4)}`;
  if (typingForward && pw.length === 4) return `${pw}-`;
  return pw;
}

export function isValidPassword(text: string): boolean {
  return normalizePassword(text).length >= 6;
}

/**
 * Relative time of a past moment. Each step rounds the rounded value of the
 * step before, so 3,570 s is "1 h ago" (59.5 min rounds to 60 min).
 */
export function formatAgo(timeMs: number, nowMs: number = Date.now()): string {
  const s = Math.max(0, Math.round((nowMs - timeMs) / 1000));
  if (s < 45) return 'Just now';
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.round(h / 24);
  if (d === 1) return 'Yesterday';
  if (d < 30) return `${d} days ago`;
  return new Date(timeMs).toLocaleDateString();
}

/** "2.5 Mbps", "640 kbps", or "—" when unknown. */
export function formatBitrate(kbps: number | null): string {
  if (kbps === null) return '—';
  if (kbps >= 1000) return `${(kbps / 1000).toFixed(1)} Mbps`;
  return `${Math.round(kbps)} kbps`;
}
