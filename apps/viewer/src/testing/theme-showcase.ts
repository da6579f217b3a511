import { ChangeDetectionStrategy, Component, inject } from '@angular/core';

import { SettingsService } from '../app/services/settings.service';
import { Icon } from '../app/ui/icon';
import { ICONS } from '../app/ui/icons';
import { Logo } from '../app/ui/logo';

/** Every shared class, icon and the logo on one page, for looking at the
 *  theme in both appearances and at phone and desktop widths. */
@Component({
  selector: 'vx-theme-showcase',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Icon, Logo],
  template: `
    <main class="page">
      <header class="head">
        <vx-logo />
        <button class="icon-btn" type="button" (click)="settings.cycleTheme()" [attr.aria-label]="'Theme: ' + settings.theme()">
          <vx-icon [name]="settings.theme() === 'light' ? 'sun' : settings.theme() === 'dark' ? 'moon' : 'system'" />
        </button>
      </header>

      <section class="panel glass">
        <h1>Control any device,<br><span class="grad">from anywhere.</span></h1>
        <p class="lead">Fast, private remote desktop in your browser. Enter a device ID to begin.</p>
        <div class="row">
          <button class="btn primary" type="button">Connect <vx-icon name="arrow-right" [size]="18" /></button>
          <button class="btn" type="button">Cancel</button>
          <button class="btn danger" type="button"><vx-icon name="trash" [size]="18" /> Revoke</button>
          <button class="btn ghost" type="button">Back</button>
          <button class="btn small" type="button"><vx-icon name="plus" [size]="16" /> New</button>
          <button class="btn primary" type="button" disabled>Disabled</button>
        </div>
        <div class="row">
          <button class="icon-btn" type="button" aria-label="Keyboard"><vx-icon name="keyboard" /></button>
          <button class="icon-btn" type="button" aria-pressed="true" aria-label="Statistics"><vx-icon name="activity" /></button>
          <button class="icon-btn danger" type="button" aria-label="Disconnect"><vx-icon name="power" /></button>
          <span class="status"><span class="spinner"></span> Reconnecting… attempt 2</span>
        </div>
        <p class="muted"><vx-icon name="lock" [size]="14" /> End-to-end encrypted · peer-to-peer when possible</p>
      </section>

      <section class="panel glass">
        <h2>Icons</h2>
        <ul class="icons">
          @for (name of iconNames; track name) {
            <li><vx-icon [name]="name" [size]="24" /><span>{{ name }}</span></li>
          }
        </ul>
      </section>

      <section class="panel glass">
        <h2>Logo</h2>
        <div class="row">
          <vx-logo [size]="22" />
          <vx-logo />
          <vx-logo [size]="64" [wordmark]="false" />
        </div>
        <div class="swatches">
          @for (colour of colours; track colour) {
            <span [style.background]="'var(--' + colour + ')'" [title]="colour"></span>
          }
        </div>
      </section>
    </main>
  `,
  styles: `
    .page {
      min-height: 100vh;
      display: grid;
      gap: var(--space-5);
      align-content: start;
      justify-items: center;
      padding: var(--space-5) var(--space-4);
      background:
        radial-gradient(70% 60% at 10% 0%, var(--mesh-a), transparent 70%),
        radial-gradient(60% 55% at 100% 10%, var(--mesh-b), transparent 70%),
        radial-gradient(70% 60% at 60% 110%, var(--mesh-c), transparent 70%),
        linear-gradient(var(--bg), var(--bg-2));
    }
    .head, .panel { width: min(100%, 760px); }
    .head { display: flex; justify-content: space-between; align-items: center; }
    .panel {
      display: grid;
      gap: var(--space-4);
      padding: var(--space-5);
      border-radius: var(--radius-lg);
      animation: vx-rise var(--dur-3) var(--ease) both;
    }
    h1 { font-size: var(--fs-display); line-height: 1.05; letter-spacing: -0.03em; font-weight: 800; }
    h2 { font-size: var(--fs-lg); }
    .grad { background: var(--accent-grad); -webkit-background-clip: text; background-clip: text; color: transparent; }
    .lead { color: var(--text-2); font-size: var(--fs-lg); }
    .row { display: flex; flex-wrap: wrap; gap: var(--space-3); align-items: center; }
    .status { display: inline-flex; gap: var(--space-2); align-items: center; color: var(--text-2); font-size: var(--fs-sm); }
    .muted { display: flex; gap: var(--space-2); align-items: center; color: var(--text-3); font-size: var(--fs-xs); }
    .icons {
      list-style: none; margin: 0; padding: 0;
      display: grid; gap: var(--space-2); grid-template-columns: repeat(auto-fill, minmax(104px, 1fr));
    }
    .icons li {
      display: grid; justify-items: center; gap: var(--space-1); padding: var(--space-3) var(--space-1);
      border-radius: var(--radius-sm); background: var(--surface-hover); color: var(--text);
      font-size: var(--fs-xs);
    }
    .icons span { color: var(--text-3); }
    .swatches { display: flex; flex-wrap: wrap; gap: var(--space-2); }
    .swatches span { width: 32px; height: 32px; border-radius: var(--radius-sm); border: 1px solid var(--border); }
  `,
})
export class ThemeShowcase {
  protected readonly settings = inject(SettingsService);
  protected readonly iconNames = Object.keys(ICONS);
  protected readonly colours = ['bg', 'bg-2', 'surface-solid', 'text', 'text-2', 'text-3', 'accent', 'accent-2',
    'success', 'warning', 'danger', 'stage'];
}
