// The npm package of the engine as a web developer gets it: `npm pack` on
// build-npm/, the tarball installed into an empty folder, used from Node by
// its name, and its types checked with `tsc --strict` on a consumer.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import ts from 'typescript';

import { examples, firstDifference, nativeRender, root, scratch } from './harness.mjs';

const packageDir = process.env.SPKDRV_WEB_PACKAGE ?? path.join(root, 'build-npm');
const version = /project\(spkdrv VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(root, 'CMakeLists.txt'), 'utf8'))[1];
const npm = (args, cwd) => execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, encoding: 'utf8' });

// The tarball, and an empty project that installs it (it has no
// dependencies, so nothing is fetched).
const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', scratch], packageDir))[0];
const tarball = path.join(scratch, packed.filename);
const project = path.join(scratch, 'consumer');
fs.mkdirSync(project);
fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true, type: 'module' }));
npm(['install', '--offline', tarball], project);
const installed = path.join(project, 'node_modules', 'spkdrv');

test('the tarball is spkdrv at the version of CMakeLists.txt, with the module, its types and the engine only', () => {
  assert.equal(packed.name, 'spkdrv');
  assert.equal(packed.version, version);
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files, ['LICENSE', 'README.md', 'package.json', 'spkdrv.d.ts', 'spkdrv.mjs', 'spkdrv.wasm']);
  const meta = JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8'));
  assert.equal(meta.license, 'MIT');
  assert.equal(meta.exports['.'].types, './spkdrv.d.ts');
});

test('installed by name, it renders in Node as spkdrv render does', () => {
  const script = `
    import fs from 'node:fs';
    import { loadSpkdrv } from 'spkdrv';
    const spkdrv = await loadSpkdrv();
    const song = fs.readFileSync(process.argv[2]);
    const pcm = spkdrv.renderS16(song, JSON.parse(process.argv[3]));
    fs.writeFileSync(process.argv[4], pcm);
    console.log(spkdrv.version);`;
  fs.writeFileSync(path.join(project, 'render.mjs'), script);
  const options = { sequence: 1, limitMs: 1500, limitFadeMs: 500, speaker: 'pc' };
  const out = path.join(scratch, 'package.raw');
  const printed = execFileSync(process.execPath, ['render.mjs', path.join(examples, 'tunes.xmi'), JSON.stringify(options), out], {
    cwd: project,
    encoding: 'utf8',
  });
  assert.equal(printed.trim(), version);
  const bytes = fs.readFileSync(out);
  const got = new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2);
  const expected = nativeRender(path.join(examples, 'tunes.xmi'), options);
  assert.ok(expected.length > 0);
  assert.equal(firstDifference(got, expected), -1);
});

// tsc --strict on a file of the consumer project; its diagnostics as "line: message".
function typeCheck(file) {
  fs.copyFileSync(path.join(root, 'tests/web/consumer', file), path.join(project, file));
  const program = ts.createProgram([path.join(project, file)], {
    strict: true,
    noEmit: true,
    target: ts.ScriptTarget.ES2022,
    module: ts.ModuleKind.NodeNext,
    moduleResolution: ts.ModuleResolutionKind.NodeNext,
    lib: ['lib.es2023.d.ts', 'lib.dom.d.ts'],
    types: [],
  });
  return ts.getPreEmitDiagnostics(program).map((d) => {
    const where = d.file ? `${path.basename(d.file.fileName)}:${d.file.getLineAndCharacterOfPosition(d.start).line + 1}` : '';
    return `${where}: ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`;
  });
}

test('tsc --strict accepts a consumer that uses every export and option, and refuses wrong uses', () => {
  assert.deepEqual(typeCheck('consumer.ts'), []);
  const wrong = typeCheck('wrong.ts');
  const lines = wrong.map((d) => Number(/^wrong\.ts:(\d+):/.exec(d)?.[1])).sort((a, b) => a - b);
  assert.deepEqual(lines, [6, 7, 8, 9, 10, 11, 12], wrong.join('\n'));
});

test('the types declare what the module exports, and every declared option is one open takes', async () => {
  const program = ts.createProgram([path.join(installed, 'spkdrv.d.ts')], { strict: true, noEmit: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(path.join(installed, 'spkdrv.d.ts'));
  const exports = checker.getExportsOfModule(checker.getSymbolAtLocation(source));
  const module = await import(path.join(installed, 'spkdrv.mjs'));
  const values = exports.filter((s) => s.flags & ts.SymbolFlags.Value).map((s) => s.name);
  assert.deepEqual(values.sort(), Object.keys(module).sort());

  const optionsType = checker.getDeclaredTypeOfSymbol(exports.find((s) => s.name === 'PlayerOptions'));
  const declared = checker.getPropertiesOfType(optionsType).map((p) => p.name);
  assert.ok(declared.length >= 9, declared.join(' '));
  const spkdrv = await module.loadSpkdrv();
  const song = fs.readFileSync(path.join(examples, 'tune.xmi'));
  for (const name of declared) spkdrv.open(song, { [name]: undefined }).close();
  assert.throws(() => spkdrv.open(song, { tempo: 150 }), /tempo: not an option/);
});
