/**
 * One observable value of an engine: read by calling it, written with `set`.
 * The Angular services hand the engines Angular's `signal` as the factory,
 * so the screens read the engines' state as ordinary signals; tests use
 * `plainCell`.
 */
export interface Cell<T> {
  (): T;
  set(value: T): void;
}

export type CellFactory = <T>(initial: T) => Cell<T>;

export const plainCell: CellFactory = <T>(initial: T): Cell<T> => {
  let value = initial;
  const cell = (() => value) as Cell<T>;
  cell.set = (next: T) => {
    value = next;
  };
  return cell;
};
