import { ChangeDetectionStrategy, Component, input } from '@angular/core';

import { Logo } from '../ui/logo';

/** Holds a route's place until its screen is built. */
@Component({
  selector: 'vx-placeholder',
  changeDetection: ChangeDetectionStrategy.OnPush,
  imports: [Logo],
  template: `
    <main class="page">
      <section class="card glass" aria-labelledby="placeholder-title">
        <vx-logo [size]="48" [wordmark]="false" />
        <h1 id="placeholder-title">{{ heading() }}</h1>
        <p>{{ text() }}</p>
      </section>
    </main>
  `,
  styles: `
    :host { display: block; min-height: 100vh; }
    .page {
      min-height: 100vh;
      display: grid;
      place-items: center;
      padding: calc(var(--space-5) + var(--safe-t)) calc(var(--space-4) + var(--safe-r))
        calc(var(--space-5) + var(--safe-b)) calc(var(--space-4) + var(--safe-l));
      background:
        radial-gradient(70% 60% at 10% 0%, var(--mesh-a), transparent 70%),
        radial-gradient(60% 55% at 100% 10%, var(--mesh-b), transparent 70%),
        radial-gradient(70% 60% at 60% 110%, var(--mesh-c), transparent 70%),
        linear-gradient(var(--bg), var(--bg-2));
    }
    .card {
      width: min(100%, 440px);
      display: grid;
      justify-items: center;
      gap: var(--space-3);
      padding: var(--space-6) var(--space-5);
      border-radius: var(--radius-xl);
      text-align: center;
      animation: vx-rise var(--dur-3) var(--ease) both;
    }
    vx-logo { margin-bottom: var(--space-2); }
    h1 { font-size: var(--fs-lg); font-weight: 700; letter-spacing: -0.01em; }
    p { color: var(--text-2); font-size: var(--fs-sm); }
  `,
})
export class Placeholder {
  readonly heading = input.required<string>();
  readonly text = input.required<string>();
}
