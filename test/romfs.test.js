'use strict';
// The runtime's romfs reader through a native probe that links it directly:
// images that genromfs writes are accepted and answer lookups; images damaged
// in each way the reader guards against are refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const paths = require('./support/paths');
const { buildImages, headerOf, fixChecksums, probe, fileAnswer, hostileChanges } = require('./support/romfs');

let images;
test.before(() => { images = buildImages(); });
test.after(() => images && images.remove());

// Writes a changed copy of a built image and probes it.
function probeChanged(name, change, lookups = []) {
  const changed = change(Buffer.from(images.image(name)));
  const file = path.join(images.dir, `changed-${name}.img`);
  fs.writeFileSync(file, changed);
  try {
    return probe(file, lookups);
  } finally {
    fs.rmSync(file, { force: true });
  }
}

test('lookups in an image that genromfs wrote', async (t) => {
  const top = fileAnswer('top\n');
  const leaf = fileAnswer('leaf\n');
  const cases = [
    ['the root', '', 'directory 0'],
    ['a file at the top', 'top.txt', top],
    ['a nested file', 'dir/deeper/leaf.txt', leaf],
    ['an empty directory', 'empty', 'directory 0'],
    ['a hard link', 'hard.txt', top],
    ['"." and ".." of the path, taken lexically', 'dir/./deeper/../inner.txt', fileAnswer('inner\n')],
    ['".." above the root', '../../top.txt', top],
    ['a backslash, a byte of a name and no separator on any platform', 'dir\\inner.txt', 'ENOENT'],
    ['a missing file', 'missing', 'ENOENT'],
    ['a missing file in a directory', 'empty/missing', 'ENOENT'],
    ['a file taken for a directory', 'top.txt/x', 'ENOTDIR'],
    ['a relative symbolic link', 'links/rel', fileAnswer('inner\n')],
    ['an absolute symbolic link, from the image root', 'links/abs', leaf],
    ['a link climbing above the root, clamped', 'links/up', top],
    ['a link to a directory, in the middle of a path', 'links/dirlink/deeper/leaf.txt', leaf],
    ['a link to a directory, at the end', 'links/dirlink', 'directory 0'],
    ['a link to a file, taken for a directory', 'links/up/x', 'ENOTDIR'],
    ['a dangling link', 'links/dangling', 'ENOENT'],
    ['a link to itself', 'links/self', 'ELOOP'],
    ['two links to each other', 'links/a', 'ELOOP'],
    ['a chain of 8 hops', 'chain/c1', top],
    ['a chain of 9 hops', 'chain/c0', 'ELOOP'],
    ['a fifo', 'dev/fifo', 'fifo 0'],
    ['a character device', 'dev/char', 'char-device 0', !images.devices && 'mknod needs root'],
    ['a block device', 'dev/block', 'block-device 0', !images.devices && 'mknod needs root'],
  ];
  const { valid, lookups } = probe(images.imagePath('basic'), cases.map(([, lookup]) => lookup));
  assert.equal(valid, true);
  for (const [name, lookup, expected, skip] of cases) {
    await t.test(name, { skip }, () => assert.equal(lookups[lookup], expected));
  }
});

test('a directory of many entries finds each name and no other', () => {
  const names = ['f', 'f00', 'F', 'A', 'a', 'a.lua', 'aa', 'ab', 'b', '_', '~'];
  for (let i = 0; i < 200; i++) names.push(`f${i}`);
  const absent = ['f200', 'f1000', 'f0.', 'ff', 'B', 'a.lu', 'a.luaa', '~~'];
  const { valid, lookups } = probe(images.imagePath('many'), [...names, ...absent]);
  assert.equal(valid, true);
  assert.deepEqual(names.filter((name) => lookups[name] !== fileAnswer(name)), [], 'names answered wrongly');
  assert.deepEqual(absent.filter((name) => lookups[name] !== 'ENOENT'), [], 'absent names found');
});

test('the example image that the build makes holds the example assets', () => {
  const examples = path.join(__dirname, '..', 'examples');
  const files = ['welcome.txt', 'lib/greeting.lua'];
  const { valid, lookups } = probe(path.join(examples, 'assets.img'), files);
  assert.equal(valid, true);
  for (const file of files) {
    assert.equal(lookups[file], fileAnswer(fs.readFileSync(path.join(examples, 'assets', file))), file);
  }
});

test('directories nest at most 64 deep', () => {
  const bottom = (depth) => `${'d/'.repeat(depth)}bottom.txt`;
  const deep64 = probe(images.imagePath('deep64'), [bottom(64)]);
  assert.equal(deep64.valid, true);
  assert.equal(deep64.lookups[bottom(64)], fileAnswer('bottom\n'));
  assert.equal(probe(images.imagePath('deep65')).valid, false);
});

test('image files as the platform maps them', async (t) => {
  const cases = [
    ['a path with characters outside ASCII', () => {
      const file = path.join(images.dir, '\u00fc\u{1F600}.img');
      fs.copyFileSync(images.imagePath('basic'), file);
      return file;
    }, true],
    ['a missing file', () => path.join(images.dir, 'missing.img'), false],
    ['a directory', () => images.dir, false],
    // Opening a fifo must not wait for a writer. Windows has no fifos.
    ['a fifo', () => path.join(images.dir, 'trees', 'basic', 'dev', 'fifo'), false,
      paths.isWindows && 'Windows file systems hold no fifos'],
  ];
  for (const [name, file, valid, skip] of cases) {
    await t.test(name, { skip }, () => {
      const result = probe(file(), ['top.txt']);
      assert.equal(result.valid, valid);
      if (valid) assert.equal(result.lookups['top.txt'], fileAnswer('top\n'));
    });
  }
});

test('changes that keep an image valid', async (t) => {
  await t.test('bytes after the size the superblock states', () => {
    const { valid, lookups } = probeChanged('basic', (image) => Buffer.concat([image, Buffer.alloc(4096, 0xff)]),
      ['top.txt']);
    assert.equal(valid, true);
    assert.equal(lookups['top.txt'], fileAnswer('top\n'));
  });
  // Shows that the mutations below are refused for the fault they make, not
  // for checksums left wrong.
  await t.test('a renamed file with its checksums made right', () => {
    const { valid, lookups } = probeChanged('basic', (image) => {
      const header = headerOf(image, 'dir/inner.txt');
      image.write('INNER', header.offset + 16, 'latin1');
      fixChecksums(image, header);
      return image;
    }, ['dir/INNER.txt', 'dir/inner.txt']);
    assert.equal(valid, true);
    assert.deepEqual(lookups, { 'dir/INNER.txt': fileAnswer('inner\n'), 'dir/inner.txt': 'ENOENT' });
  });
});

// Each case changes one thing of the basic image, then makes its checksums
// right again unless the checksum is the fault.
test('hostile images are refused', async (t) => {
  for (const [name, change] of hostileChanges) {
    await t.test(name, () => assert.equal(probeChanged('basic', change).valid, false));
  }
});
