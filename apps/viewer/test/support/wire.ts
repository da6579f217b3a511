import { readFileSync } from 'node:fs';

/** One golden message of tests/fixtures/wire/ ("signalling/offer.json"),
 *  which the C++ suites read too, without the file's final newline. */
export function wireFixture(name: string): string {
  const url = new URL(`../../../../tests/fixtures/wire/${name}`, import.meta.url);
  return readFileSync(url, 'utf8').replace(/\n$/, '');
}
