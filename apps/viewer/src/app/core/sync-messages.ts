// The messages of the "sync" data channel: the host's clipboard text, upload
// progress and upload results, and the viewer's upload start, end and cancel
// (its clipboard message is clipMessage in clipboard-sync.ts).

export const MAX_CLIP_UNITS = 1_000_000;
export const MAX_DIR_UNITS = 512;

export type SyncMessage =
  | { t: 'clip'; text: string }
  | { t: 'fp'; id: number; bytes: number }
  | { t: 'fa'; id: number; ok: boolean; bytes?: number; name?: string; dir?: string; error?: string };

/** The viewer's upload messages; the file's bytes go between start and end
 *  as binary messages. */
export type UploadMessage =
  | { t: 'fs'; id: number; name: string; size: number }
  | { t: 'fe'; id: number }
  | { t: 'fc'; id: number };

export const uploadStart = (id: number, name: string, size: number): UploadMessage => ({ t: 'fs', id, name, size });
export const uploadEnd = (id: number): UploadMessage => ({ t: 'fe', id });
export const uploadCancel = (id: number): UploadMessage => ({ t: 'fc', id });

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** One text message as a record, or undefined for anything else. */
export function parseSyncMessage(data: unknown): SyncMessage | undefined {
  if (typeof data !== 'string') return undefined;
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const m = value as Record<string, unknown>;
  const own = (key: string): unknown => (Object.hasOwn(m, key) ? m[key] : undefined);

  switch (own('t')) {
    case 'clip': {
      const text = own('text');
      return typeof text === 'string' && text.length <= MAX_CLIP_UNITS ? { t: 'clip', text } : undefined;
    }
    case 'fp': {
      const id = own('id');
      const bytes = own('bytes');
      return isFiniteNumber(id) && isFiniteNumber(bytes) ? { t: 'fp', id, bytes } : undefined;
    }
    case 'fa': {
      const id = own('id');
      const ok = own('ok');
      if (!isFiniteNumber(id) || typeof ok !== 'boolean') return undefined;
      const done: SyncMessage = { t: 'fa', id, ok };
      const bytes = own('bytes');
      const name = own('name');
      const dir = own('dir');
      const error = own('error');
      if (isFiniteNumber(bytes)) done.bytes = bytes;
      if (typeof name === 'string') done.name = name;
      if (typeof dir === 'string' && dir.length <= MAX_DIR_UNITS) done.dir = dir;
      if (typeof error === 'string') done.error = error;
      return done;
    }
    default:
      return undefined;
  }
}
