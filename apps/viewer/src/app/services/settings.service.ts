import { DOCUMENT, Injectable, computed, effect, inject, signal } from '@angular/core';

import { isSuccess } from '../core/http';
import {
  DEFAULT_ICE_SERVERS, IceServerConfig, RecentDevice, RuntimeConfig, SETTINGS_KEY, ScaleMode, Theme,
  ViewerSettings, cleanIceServers, defaultSignalingUrl, parseRuntimeConfig, parseStoredSettings,
  serializeSettings, toRtcIceServers, withRecent,
} from '../core/settings-record';
import { CLOCK, HTTP_GET, LOCAL_STORAGE } from './platform';

const CONFIG_TIMEOUT_MS = 2000;
const THEMES: readonly Theme[] = ['system', 'light', 'dark'];
const SCALES: readonly ScaleMode[] = ['fit', 'fill', 'actual'];

function next<T>(cycle: readonly T[], current: T): T {
  return cycle[(cycle.indexOf(current) + 1) % cycle.length];
}

/**
 * The viewer's settings: stored overrides, the served runtime configuration
 * and the built-in defaults, combined for every screen. Changes are written
 * back to local storage; the theme is applied to the page.
 */
@Injectable({ providedIn: 'root' })
export class SettingsService {
  private readonly storage = inject(LOCAL_STORAGE);
  private readonly document = inject(DOCUMENT);
  private readonly http = inject(HTTP_GET);
  private readonly clock = inject(CLOCK);

  readonly initial: ViewerSettings = this.load();
  readonly runtime = signal<RuntimeConfig>({});

  readonly theme = signal<Theme>(this.initial.theme);
  readonly scaleMode = signal<ScaleMode>(this.initial.scaleMode);
  readonly showStats = signal(this.initial.showStats);
  readonly syncClipboard = signal(this.initial.syncClipboard);
  readonly recents = signal<RecentDevice[]>(this.initial.recents);
  readonly serverOverride = signal<string | null>(this.initial.serverUrl);
  readonly iceOverride = signal<IceServerConfig[] | null>(this.initial.iceServers);

  readonly defaultServer = computed(() => this.runtime().signalingUrl || defaultSignalingUrl(this.document.location));
  readonly serverUrl = computed(() => this.serverOverride() || this.defaultServer());
  readonly iceServerConfigs = computed<readonly IceServerConfig[]>(
    () => this.iceOverride() ?? this.runtime().iceServers ?? DEFAULT_ICE_SERVERS,
  );

  constructor() {
    // Runs once soon after construction, which writes the loaded record back
    // in its checked form, and then once per batch of changes.
    effect(() => {
      const record: ViewerSettings = {
        serverUrl: this.serverOverride(),
        iceServers: this.iceOverride(),
        theme: this.theme(),
        scaleMode: this.scaleMode(),
        showStats: this.showStats(),
        syncClipboard: this.syncClipboard(),
        recents: this.recents(),
      };
      try {
        this.storage?.setItem(SETTINGS_KEY, serializeSettings(record));
      } catch {
        // Full or refused storage: the values stay in memory.
      }
    });
    effect(() => this.applyTheme(this.theme()));
  }

  /** Reads "config.json" beside the page; never fails. The wait for the
   *  response ends after 2 s; the body may take longer. */
  async loadRuntimeConfig(): Promise<void> {
    try {
      const response = await this.http('config.json', {
        timeoutMs: CONFIG_TIMEOUT_MS,
        timeoutUntilHeaders: true,
        noCache: true,
      });
      if (!isSuccess(response.status)) return;
      const config = parseRuntimeConfig(response.body);
      if (config !== null) this.runtime.set(config);
    } catch {
      // Missing, slow or unreachable: the built-in defaults apply.
    }
  }

  setServerUrl(text: string): void {
    const url = text.trim();
    this.serverOverride.set(url === '' || url === this.defaultServer() ? null : url);
  }

  setIceServers(list: readonly IceServerConfig[]): void {
    const cleaned = cleanIceServers(list);
    this.iceOverride.set(cleaned.length > 0 ? cleaned : null);
  }

  resetNetwork(): void {
    this.serverOverride.set(null);
    this.iceOverride.set(null);
  }

  rtcIceServers(): RTCIceServer[] {
    return toRtcIceServers(this.iceServerConfigs());
  }

  addRecent(id: string): void {
    const recents = withRecent(this.recents(), id, this.clock.now());
    if (recents !== null) this.recents.set(recents);
  }

  removeRecent(id: string): void {
    this.recents.update((list) => list.filter((r) => r.id !== id));
  }

  cycleTheme(): void {
    this.theme.update((theme) => next(THEMES, theme));
  }

  cycleScale(): void {
    this.scaleMode.update((mode) => next(SCALES, mode));
  }

  private load(): ViewerSettings {
    try {
      return parseStoredSettings(this.storage?.getItem(SETTINGS_KEY) ?? null);
    } catch {
      return parseStoredSettings(null);
    }
  }

  private applyTheme(theme: Theme): void {
    const root = this.document.documentElement;
    if (theme === 'system') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', theme);
  }
}
