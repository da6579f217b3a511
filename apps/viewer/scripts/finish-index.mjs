// Finishes the built index.html: inlines the first paint's rules and makes
// the full style sheet load without blocking that paint (requested for print
// media and switched to all media once loaded, with a plain link for pages
// without scripts).
//
//   node scripts/finish-index.mjs <build output folder holding index.html>
import { readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import * as sass from 'sass';

const [outputDir] = process.argv.slice(2);
if (!outputDir) {
  console.error('usage: node scripts/finish-index.mjs <folder holding the built index.html>');
  process.exit(2);
}

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const indexPath = join(outputDir, 'index.html');
let html = await readFile(indexPath, 'utf8');

const MARKER = '<!-- critical-styles -->';
const STYLESHEET = /<link rel="stylesheet" href="(styles-[A-Za-z0-9]+\.css)"[^>]*>/;
if (!html.includes(MARKER) || !STYLESHEET.test(html)) {
  console.error(`${indexPath}: no critical-styles marker or no style sheet link; was it finished already?`);
  process.exit(1);
}

const critical = sass.compile(join(root, 'src/styles/critical.scss'), { style: 'compressed' }).css;
html = html.replace(MARKER, () => `<style>${critical}</style>`);
html = html.replace(STYLESHEET, (_, href) =>
  `<link rel="stylesheet" href="${href}" media="print" onload="this.media='all'">`
  + `<noscript><link rel="stylesheet" href="${href}"></noscript>`);
await writeFile(indexPath, html);
