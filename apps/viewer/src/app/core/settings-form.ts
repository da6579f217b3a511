// The settings sheet's rules that do not need a page: the address check, the
// editable copies of ICE entries, and the update state line.

import { IceServerConfig } from './settings-record';
import { UpdateStatus } from './updates';

export const SERVER_ADDRESS_ERROR = 'Use a ws:// or wss:// address';

/** A signalling address the sheet stores: "ws://" or "wss://" in any letter
 *  case and at least one more character, after trimming. */
export function isServerAddress(text: string): boolean {
  return /^wss?:\/\/./i.test(text.trim());
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

/**
 * An entry of the effective ICE list as rows of text fields. Lists from the
 * served configuration and from storage are not checked: `urls` may be the
 * list form that WebRTC also takes, which the row shows comma-separated, or
 * something else, which shows as an empty field rather than breaking "Save".
 */
export function editableIce(entry: unknown): IceServerConfig {
  const record = typeof entry === 'object' && entry !== null ? (entry as Record<string, unknown>) : {};
  const urls = record['urls'];
  const copy: IceServerConfig = {
    urls: typeof urls === 'string' ? urls
      : Array.isArray(urls) ? urls.filter((u) => typeof u === 'string').join(', ') : '',
  };
  const username = text(record['username']);
  const credential = text(record['credential']);
  if (username !== undefined) copy.username = username;
  if (credential !== undefined) copy.credential = credential;
  return copy;
}

/** The small line under the version in "App & updates". */
export function updateStateLine(status: UpdateStatus, offeredVersion: string | undefined, checkFailed = false): string {
  switch (status) {
    case 'checking': return 'Checking…';
    case 'available': return `Update to v${offeredVersion ?? ''} is ready`;
    case 'downloading': return 'Downloading…';
    case 'installing': return 'Installing…';
    case 'error': return 'Last check failed';
    default: return checkFailed ? 'Last check failed' : 'Up to date';
  }
}
