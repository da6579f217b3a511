import { ChangeDetectionStrategy, Component, input } from '@angular/core';

/** The product's mark — a monitor with a pointer on a gradient tile — and,
 *  optionally, its name. */
@Component({
  selector: 'vx-logo',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <svg [attr.width]="size()" [attr.height]="size()" viewBox="0 0 64 64" role="img" aria-label="Veltora">
      <defs>
        <linearGradient id="vx-logo-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stop-color="#7c83ff" />
          <stop offset="1" stop-color="#2dd4ee" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="17" fill="url(#vx-logo-g)" />
      <rect x="14" y="16" width="36" height="25" rx="5" fill="none" stroke="#fff" stroke-width="3.5" />
      <path d="M25 49h14" stroke="#fff" stroke-width="3.5" stroke-linecap="round" />
      <path d="M29 27l9 4-4 1.5-1.5 4z" fill="#fff" />
    </svg>
    @if (wordmark()) {
      <span class="word">Vel<b>tora</b></span>
    }
  `,
  styles: `
    :host { display: inline-flex; align-items: center; gap: 10px; line-height: 1; }
    svg { flex: none; }
    .word { font-size: 1.25rem; font-weight: 600; letter-spacing: -0.02em; color: var(--text); }
    b {
      font-weight: 800;
      background: var(--accent-grad);
      -webkit-background-clip: text;
      background-clip: text;
      color: transparent;
    }
  `,
})
export class Logo {
  readonly size = input(36);
  readonly wordmark = input(true);
}
