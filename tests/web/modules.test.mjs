// Every page module except the one that wires the page loads in node, where there is no
// document: the modules touch the page only when called, never while they load.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

test('each module but app.js imports without a page; every import is a file of the folder, and each module is used', async () => {
  assert.equal(typeof globalThis.document, 'undefined');
  const modules = fs.readdirSync(webDir).filter((f) => f.endsWith('.js'));
  assert.ok(modules.includes('app.js'));
  const imported = new Set(['app.js']);
  for (const f of modules) {
    // The page loads modules by their path beside app.js; the folder is served flat.
    const text = fs.readFileSync(path.join(webDir, f), 'utf8');
    for (const m of text.matchAll(/^import [^;]* from "([^"]+)";$/gm)) {
      assert.match(m[1], /^\.\/[a-z]+\.js$/, `${f} imports ${m[1]}`);
      assert.ok(modules.includes(m[1].slice(2)), `${f} imports ${m[1]}, which is not in web/`);
      imported.add(m[1].slice(2));
    }
    if (f !== 'app.js') await import(pathToFileURL(path.join(webDir, f)).href);
  }
  assert.deepEqual([...imported].sort(), modules.sort());
});
