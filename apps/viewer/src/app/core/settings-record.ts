// The viewer's own settings as stored in local storage, the runtime
// configuration served beside the page, and the ICE server lists built
// from them.

import { normalizeDeviceId } from './text';

export const SETTINGS_KEY = 'veltora.settings.v1';
export const MAX_RECENTS = 8;

export type Theme = 'system' | 'light' | 'dark';
export type ScaleMode = 'fit' | 'fill' | 'actual';

/** One ICE server as people write it: `urls` holds one or more URLs
 *  separated by commas and/or white space. */
export interface IceServerConfig {
  urls: string;
  username?: string;
  credential?: string;
}

export interface RecentDevice {
  id: string;
  lastUsed: number;
}

/** The stored record; keys in the order in which they are written. */
export interface ViewerSettings {
  serverUrl: string | null;
  iceServers: IceServerConfig[] | null;
  theme: Theme;
  scaleMode: ScaleMode;
  showStats: boolean;
  syncClipboard: boolean;
  recents: RecentDevice[];
}

export interface RuntimeConfig {
  signalingUrl?: string;
  iceServers?: IceServerConfig[];
}

/** A public STUN server, used when neither the user nor the served
 *  configuration names one. */
export const DEFAULT_ICE_SERVERS: readonly IceServerConfig[] = [{ urls: 'stun:stun.l.google.com:19302' }];

export function defaultSettings(): ViewerSettings {
  return {
    serverUrl: null,
    iceServers: null,
    theme: 'system',
    scaleMode: 'fit',
    showStats: false,
    syncClipboard: true,
    recents: [],
  };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * Builds the settings from a stored text, key by key: a wrong key falls back
 * to its own default, a text that is not a JSON object to all defaults.
 */
export function parseStoredSettings(text: string | null): ViewerSettings {
  const settings = defaultSettings();
  if (!text) return settings;
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return settings;
  }
  if (!isRecord(stored)) return settings;

  const { serverUrl, iceServers, theme, scaleMode, showStats, syncClipboard, recents } = stored;
  if (typeof serverUrl === 'string' && serverUrl !== '') settings.serverUrl = serverUrl;
  if (Array.isArray(iceServers)) settings.iceServers = iceServers as IceServerConfig[];
  if (theme === 'light' || theme === 'dark') settings.theme = theme;
  if (scaleMode === 'fill' || scaleMode === 'actual') settings.scaleMode = scaleMode;
  settings.showStats = !(showStats === false || showStats === 0 || showStats === '' || showStats === null
    || showStats === undefined);
  settings.syncClipboard = syncClipboard !== false;
  if (Array.isArray(recents)) {
    settings.recents = recents
      .filter((r): r is RecentDevice => isRecord(r) && typeof r['id'] === 'string' && typeof r['lastUsed'] === 'number')
      .map(({ id, lastUsed }) => ({ id, lastUsed }))
      .slice(0, MAX_RECENTS);
  }
  return settings;
}

/** Compact JSON with the keys in their fixed order. */
export function serializeSettings(s: ViewerSettings): string {
  const ordered: ViewerSettings = {
    serverUrl: s.serverUrl,
    iceServers: s.iceServers,
    theme: s.theme,
    scaleMode: s.scaleMode,
    showStats: s.showStats,
    syncClipboard: s.syncClipboard,
    recents: s.recents,
  };
  return JSON.stringify(ordered);
}

/** The served "config.json": only keys of the right kind are kept. */
export function parseRuntimeConfig(body: string): RuntimeConfig | null {
  let value: unknown;
  try {
    value = JSON.parse(body);
  } catch {
    return null;
  }
  if (!isRecord(value)) return null;
  const config: RuntimeConfig = {};
  if (typeof value['signalingUrl'] === 'string') config.signalingUrl = value['signalingUrl'];
  if (Array.isArray(value['iceServers'])) config.iceServers = value['iceServers'] as IceServerConfig[];
  return config;
}

/** "ws(s)://<page host>:8080/ws": the signalling server's usual place
 *  beside the page's host, whatever port served the page. */
export function defaultSignalingUrl(location: { protocol: string; hostname: string }): string {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  return `${scheme}://${location.hostname || 'localhost'}:8080/ws`;
}

/** The user's ICE list as the settings sheet saves it: trimmed, empty
 *  optional keys left out, entries without URLs dropped. */
export function cleanIceServers(list: readonly IceServerConfig[]): IceServerConfig[] {
  const cleaned: IceServerConfig[] = [];
  for (const entry of list) {
    const urls = entry.urls.trim();
    if (urls === '') continue;
    const server: IceServerConfig = { urls };
    const username = (entry.username ?? '').trim();
    if (username !== '') server.username = username;
    if (entry.credential) server.credential = entry.credential;
    cleaned.push(server);
  }
  return cleaned;
}

/**
 * The list in the form a peer connection takes. An entry whose `urls` is not
 * a text throws here; one without any URL yields an empty list, which the
 * peer connection refuses.
 */
export function toRtcIceServers(list: readonly IceServerConfig[]): RTCIceServer[] {
  return list.map((entry) => {
    const server: RTCIceServer = { urls: entry.urls.split(/[\s,]+/).filter((url) => url !== '') };
    if (entry.username) server.username = entry.username;
    if (entry.credential) server.credential = entry.credential;
    return server;
  });
}

/** The recent list with `id` moved to the front at `nowMs`, at most 8 long. */
export function withRecent(recents: readonly RecentDevice[], id: string, nowMs: number): RecentDevice[] | null {
  const normalized = normalizeDeviceId(id);
  if (normalized === '') return null;
  return [{ id: normalized, lastUsed: nowMs }, ...recents.filter((r) => r.id !== normalized)].slice(0, MAX_RECENTS);
}
