'use strict';
// What a shared library is built for and the names it exports, read from the
// file itself, so that the same reading serves on Linux and on Windows: PE
// export tables (32- and 64-bit) and the defined global symbols of an ELF64
// .dynsym. luahost-run uses it to say why a runtime library cannot be bound.
const fs = require('node:fs');
const path = require('node:path');

// The kit's list of exports (shipped with the package), in its groups: runs
// of names between comment lines. The first group is the 26 names that
// luahost binds in a runtime library; the third, the Lua API functions beyond
// them that set, get, run, call and callAll need (with lua_pushlstring,
// lua_checkstack and lua_topointer, which are in the second).
const KIT_EXPORTS = path.join(__dirname, '..', 'lua-runtime', 'kit', 'exports.txt');

function exportGroups(text) {
  const groups = [];
  let current = null;
  for (const line of text.split(/\r?\n/).map((l) => l.trim())) {
    if (line.startsWith('#') || line === '') {
      current = null;
    } else {
      if (!current) groups.push((current = []));
      current.push(line);
    }
  }
  return groups;
}

const [RUNTIME_EXPORTS, , INTEROP_EXPORTS] = exportGroups(fs.readFileSync(KIT_EXPORTS, 'utf8'));

// The machine codes of the architectures that the package builds for.
const ELF_MACHINES = { 3: 'ia32', 62: 'x64' };
const PE_MACHINES = { 0x14c: 'ia32', 0x8664: 'x64' };

function cString(buffer, offset) {
  const end = buffer.indexOf(0, offset);
  return buffer.toString('latin1', offset, end);
}

function peExports(buffer) {
  const pe = buffer.readUInt32LE(0x3c);
  if (buffer.readUInt32LE(pe) !== 0x4550) throw new Error('not a PE file');
  const coff = pe + 4;
  const sectionCount = buffer.readUInt16LE(coff + 2);
  const optionalSize = buffer.readUInt16LE(coff + 16);
  const optional = coff + 20;
  const magic = buffer.readUInt16LE(optional);
  const directories = optional + (magic === 0x20b ? 112 : 96);
  const exportRva = buffer.readUInt32LE(directories);
  if (exportRva === 0) return [];

  const sections = [];
  for (let i = 0; i < sectionCount; i++) {
    const s = optional + optionalSize + i * 40;
    sections.push({
      virtualAddress: buffer.readUInt32LE(s + 12),
      virtualSize: Math.max(buffer.readUInt32LE(s + 8), buffer.readUInt32LE(s + 16)),
      rawOffset: buffer.readUInt32LE(s + 20),
    });
  }
  const toOffset = (rva) => {
    const s = sections.find((x) => rva >= x.virtualAddress && rva < x.virtualAddress + x.virtualSize);
    if (!s) throw new Error(`RVA 0x${rva.toString(16)} lies in no section`);
    return rva - s.virtualAddress + s.rawOffset;
  };

  const directory = toOffset(exportRva);
  const nameCount = buffer.readUInt32LE(directory + 24);
  const namesTable = toOffset(buffer.readUInt32LE(directory + 32));
  const names = [];
  for (let i = 0; i < nameCount; i++) {
    names.push(cString(buffer, toOffset(buffer.readUInt32LE(namesTable + 4 * i))));
  }
  return names;
}

function elfExports(buffer) {
  if (buffer.readUInt32BE(0) !== 0x7f454c46 || buffer[4] !== 2 || buffer[5] !== 1) {
    throw new Error('not a little-endian ELF64 file');
  }
  const sectionTable = Number(buffer.readBigUInt64LE(0x28));
  const entrySize = buffer.readUInt16LE(0x3a);
  const sectionCount = buffer.readUInt16LE(0x3c);
  const section = (i) => {
    const s = sectionTable + i * entrySize;
    return {
      type: buffer.readUInt32LE(s + 4),
      offset: Number(buffer.readBigUInt64LE(s + 24)),
      size: Number(buffer.readBigUInt64LE(s + 32)),
      link: buffer.readUInt32LE(s + 40),
    };
  };
  const SHT_DYNSYM = 11;
  const names = [];
  for (let i = 0; i < sectionCount; i++) {
    const symbols = section(i);
    if (symbols.type !== SHT_DYNSYM) continue;
    const strings = section(symbols.link);
    for (let at = symbols.offset + 24; at < symbols.offset + symbols.size; at += 24) {
      const binding = buffer[at + 4] >> 4;
      const visibility = buffer[at + 5] & 3;
      const sectionIndex = buffer.readUInt16LE(at + 6);
      const isGlobal = binding === 1 || binding === 2;
      if (isGlobal && visibility === 0 && sectionIndex !== 0) {
        names.push(cString(buffer, strings.offset + buffer.readUInt32LE(at)));
      }
    }
  }
  return names;
}

const isPe = (buffer) => buffer.length >= 0x40 && buffer.readUInt16LE(0) === 0x5a4d;
const isElf = (buffer) => buffer.length >= 0x40 && buffer.readUInt32BE(0) === 0x7f454c46;

// { platform, arch } of a library file ('linux' for ELF, 'win32' for PE; arch
// undefined for another machine), or null for a file that is neither.
function libraryTarget(file) {
  const buffer = fs.readFileSync(file);
  if (isElf(buffer)) {
    const little = buffer[5] === 1;
    const machine = little ? buffer.readUInt16LE(0x12) : buffer.readUInt16BE(0x12);
    const arch = ELF_MACHINES[machine];
    return { platform: 'linux', arch: arch === 'x64' && buffer[4] !== 2 ? undefined : arch };
  }
  if (isPe(buffer)) {
    const pe = buffer.readUInt32LE(0x3c);
    if (pe + 6 > buffer.length || buffer.readUInt32LE(pe) !== 0x4550) return null;
    return { platform: 'win32', arch: PE_MACHINES[buffer.readUInt16LE(pe + 4)] };
  }
  return null;
}

function exportedNames(file) {
  const buffer = fs.readFileSync(file);
  return isPe(buffer) ? peExports(buffer) : elfExports(buffer);
}

module.exports = { RUNTIME_EXPORTS, INTEROP_EXPORTS, exportedNames, libraryTarget };
