'use strict';
// Why a mount was refused, read from the request itself: the module says
// "No such file or directory" for every cause. luahost-run uses it for
// --mount, as runtime-check.js serves --runtime.
const fs = require('node:fs');

const ROMFS_MAGIC = '-rom1fs-';

// A mount point as the runtime's virtual namespace reads it: "/" separates
// components (on Windows "\" too), empty and "." components are dropped and
// ".." removes the one before it, never climbing above "/".
function mountPointParts(point, platform) {
  const separators = platform === 'win32' ? /[\\/]/ : /\//;
  const parts = [];
  for (const part of point.split(separators)) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return parts;
}

function isAbsolutePoint(point, platform) {
  return point.startsWith('/') || (platform === 'win32' && point.startsWith('\\'));
}

function imageProblem(image) {
  let stat;
  try {
    stat = fs.statSync(image);
  } catch (error) {
    return error.code === 'ENOENT' ? 'the image does not exist' : `the image cannot be read (${error.code})`;
  }
  if (!stat.isFile()) return 'the image is not a file';
  const start = Buffer.alloc(ROMFS_MAGIC.length);
  let length = 0;
  try {
    const fd = fs.openSync(image, 'r');
    try {
      length = fs.readSync(fd, start, 0, start.length, 0);
    } finally {
      fs.closeSync(fd);
    }
  } catch (error) {
    return `the image cannot be read (${error.code})`;
  }
  if (start.toString('latin1', 0, length) !== ROMFS_MAGIC) return 'the image is not a romfs image';
  return null;
}

// A sentence saying why mounting `image` at `point` was refused, given the
// points mounted so far (as they were asked for), or null when nothing is
// wrong with the request that can be seen from outside the runtime.
function describeMountProblem(image, point, mounted = [], { platform = process.platform } = {}) {
  const problem = imageProblem(image);
  if (problem) return problem;
  if (!isAbsolutePoint(point, platform)) return 'the mount point is not absolute (it must start with /)';
  const wanted = mountPointParts(point, platform).join('/');
  const taken = mounted.find((earlier) => mountPointParts(earlier, platform).join('/') === wanted);
  if (taken !== undefined) return `the mount point is taken (${taken} is mounted there)`;
  return null;
}

module.exports = { describeMountProblem };
