import { ChangeDetectionStrategy, Component, input, output } from '@angular/core';

/**
 * A labelled on/off row: bold title, one-line description and the switch.
 * The whole row toggles it. The switch shows the new position at once and
 * moves again only when `checked` changes.
 */
@Component({
  selector: 'vx-switch',
  changeDetection: ChangeDetectionStrategy.OnPush,
  template: `
    <label class="row">
      <span class="text">
        <span class="title">{{ label() }}</span>
        <span class="desc">{{ description() }}</span>
      </span>
      <input type="checkbox" role="switch" [checked]="checked()" (change)="changed.emit($any($event.target).checked)">
      <span class="track" aria-hidden="true"><span class="knob"></span></span>
    </label>
  `,
  styles: `
    :host { display: block; }
    .row {
      position: relative;
      display: flex;
      align-items: center;
      gap: var(--space-4);
      padding: var(--space-3) 0;
      cursor: pointer;
    }
    .text { flex: 1; display: grid; gap: 2px; min-width: 0; }
    .title { font-weight: 650; font-size: var(--fs-md); }
    .desc { color: var(--text-3); font-size: var(--fs-sm); line-height: 1.4; }
    input {
      position: absolute;
      right: 0;
      width: 46px;
      height: 28px;
      margin: 0;
      opacity: 0;
      cursor: pointer;
    }
    .track {
      flex: none;
      position: relative;
      width: 46px;
      height: 28px;
      border-radius: var(--radius-pill);
      background: var(--border-strong);
      transition: background var(--dur-2) var(--ease);
    }
    .knob {
      position: absolute;
      top: 3px;
      left: 3px;
      width: 22px;
      height: 22px;
      border-radius: 50%;
      background: #fff;
      box-shadow: 0 1px 3px rgb(0 0 0 / .3);
      transition: transform var(--dur-2) var(--ease);
    }
    input:checked + .track { background: var(--accent-grad); }
    input:checked + .track .knob { transform: translateX(18px); }
    input:focus-visible + .track { box-shadow: var(--ring); }
    @media (prefers-reduced-motion: reduce) {
      .track, .knob { transition: none; }
    }
  `,
})
export class Switch {
  // Not `title`: that attribute would stay on the element as a native tooltip
  // repeating the row's own text.
  readonly label = input.required<string>();
  readonly description = input('');
  readonly checked = input(false);
  readonly changed = output<boolean>();
}
