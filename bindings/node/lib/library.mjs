// Finds libtarvo.so and binds its nine functions through koffi.
import { execFileSync } from 'node:child_process';
import { closeSync, existsSync, openSync, readdirSync, readFileSync, readSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import koffi from 'koffi';

export class TarvoError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = 'TarvoError';
  }
}

const SONAME = 'libtarvo.so.1';
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

// The installed library's folder, from pkg-config; null when there is none.
function pkgConfigLibdir() {
  try {
    const out = execFileSync('pkg-config', ['--variable=libdir', 'tarvo'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 5000,
    }).trim();
    return out || null;
  } catch {
    return null;
  }
}

// build*/src/capi/libtarvo.so.1 below the repository root, the newest first.
function buildTreeLibraries() {
  let entries;
  try {
    entries = readdirSync(repoRoot, { withFileTypes: true });
  } catch {
    return [];
  }
  const found = [];
  for (const e of entries) {
    if (!e.isDirectory() || !e.name.startsWith('build')) continue;
    const p = join(repoRoot, e.name, 'src', 'capi', SONAME);
    try {
      found.push({ p, mtime: statSync(p).mtimeMs });
    } catch {
      // not built there
    }
  }
  found.sort((a, b) => b.mtime - a.mtime || a.p.localeCompare(b.p));
  return found.map((f) => f.p);
}

// The places to look, in order: an explicit path (the option, else TARVO_LIBRARY) is the only
// one tried when given; otherwise the installed library, then the build trees.
export function candidatePaths(explicit = process.env.TARVO_LIBRARY) {
  if (explicit) return [resolve(explicit)];
  const paths = [];
  const libdir = pkgConfigLibdir();
  if (libdir) paths.push(join(libdir, SONAME), join(libdir, 'libtarvo.so'));
  paths.push(...buildTreeLibraries());
  return paths;
}

// The DT_NEEDED entries of a 64-bit little-endian ELF file, or null when it is not one.
function neededLibraries(path) {
  let fd;
  try {
    fd = openSync(path, 'r');
    const read = (pos, len) => {
      const b = Buffer.alloc(len);
      return readSync(fd, b, 0, len, pos) === len ? b : null;
    };
    const eh = read(0, 64);
    if (!eh || eh.readUInt32BE(0) !== 0x7f454c46 || eh[4] !== 2 || eh[5] !== 1) return null;
    const shoff = Number(eh.readBigUInt64LE(0x28));
    const shentsize = eh.readUInt16LE(0x3a);
    const shnum = eh.readUInt16LE(0x3c);
    if (shnum === 0 || shnum > 4096 || shentsize < 64) return null;
    const sh = read(shoff, shentsize * shnum);
    if (!sh) return null;
    const section = (i) => ({
      type: sh.readUInt32LE(i * shentsize + 4),
      offset: Number(sh.readBigUInt64LE(i * shentsize + 0x18)),
      size: Number(sh.readBigUInt64LE(i * shentsize + 0x20)),
      link: sh.readUInt32LE(i * shentsize + 0x28),
    });
    for (let i = 0; i < shnum; i++) {
      const s = section(i);
      if (s.type !== 6 /* SHT_DYNAMIC */ || s.size > 1 << 20 || s.link >= shnum) continue;
      const strtab = section(s.link);
      if (strtab.size > 16 << 20) return null;
      const dyn = read(s.offset, s.size);
      const str = read(strtab.offset, strtab.size);
      if (!dyn || !str) return null;
      const needed = [];
      for (let o = 0; o + 16 <= dyn.length; o += 16) {
        const tag = dyn.readBigInt64LE(o);
        if (tag === 0n) break;
        if (tag === 1n /* DT_NEEDED */) {
          const at = Number(dyn.readBigUInt64LE(o + 8));
          const end = str.indexOf(0, at);
          needed.push(str.toString('latin1', at, end < 0 ? str.length : end));
        }
      }
      return needed;
    }
    return [];
  } catch {
    return null;
  } finally {
    if (fd !== undefined) closeSync(fd);
  }
}

function runtimeLoaded(name) {
  try {
    return readFileSync('/proc/self/maps', 'utf8').includes(`/${name}`);
  } catch {
    return true; // cannot tell: let the loader decide
  }
}

// A sanitizer runtime the library needs but this process has not loaded first: loading it
// anyway would abort the process, so this is refused with the way out.
function missingSanitizer(path) {
  const needed = neededLibraries(path) ?? [];
  for (const lib of needed) {
    const m = /^lib(asan|tsan|ubsan|lsan)\.so/.exec(lib);
    if (m && !runtimeLoaded(`lib${m[1]}.so`)) {
      return (
        `it is built with a sanitizer and needs ${lib} loaded first: run node with ` +
        `LD_PRELOAD=$(g++ -print-file-name=lib${m[1]}.so)` +
        (m[1] === 'asan' ? ' and ASAN_OPTIONS=detect_leaks=0' : '')
      );
    }
  }
  return null;
}

const CreateConfig = koffi.struct('TarvoCreateConfig', {
  debug: 'uint8_t',
  reserved: koffi.array('uint8_t', 15),
  service: 'const char *',
  token: 'const char *',
  schema: 'const char *',
});

function bind(lib) {
  return {
    create: lib.func('uintptr_t create(const TarvoCreateConfig *config)'),
    process_request: lib.func(
      'uintptr_t process_request(uintptr_t instance, const uint8_t *header, int64_t header_len, ' +
        'const uint8_t *query, int64_t query_len, _Out_ void **output, _Out_ int64_t *output_len, ' +
        '_Out_ void **error_output, _Out_ int64_t *error_output_len)',
    ),
    process_response: lib.func(
      'void process_response(uintptr_t instance, uintptr_t request, const uint8_t *response, ' +
        'int64_t response_len, _Out_ void **output, _Out_ int64_t *output_len)',
    ),
    ingest_query_data: lib.func('void ingest_query_data(uintptr_t instance, uintptr_t request)'),
    update_schema: lib.func('uint8_t update_schema(uintptr_t instance, const char *schema)'),
    get_version: lib.func('void *get_version()'),
    check_lasterror: lib.func('void *check_lasterror()'),
    disposeHandle: lib.func('void disposeHandle(uintptr_t handle)'),
    disposeMemory: lib.func('void disposeMemory(void *memory)'),
  };
}

let loaded = null;

// Loads the library once per process; later calls return the same binding (a second path is
// refused, since one process holds one copy of the agent).
export function loadLibrary(explicit) {
  if (loaded) {
    if (explicit && resolve(explicit) !== loaded.path) {
      throw new TarvoError(`libtarvo is already loaded from ${loaded.path}; cannot load ${resolve(explicit)}`);
    }
    return loaded;
  }
  const tried = [];
  for (const path of candidatePaths(explicit)) {
    if (!existsSync(path)) {
      tried.push(`${path}: not found`);
      continue;
    }
    const sanitizer = missingSanitizer(path);
    if (sanitizer) {
      tried.push(`${path}: ${sanitizer}`);
      continue;
    }
    let fns;
    try {
      fns = bind(koffi.load(path));
    } catch (e) {
      tried.push(`${path}: ${e.message}`);
      continue;
    }
    loaded = { path, fns, CreateConfig };
    return loaded;
  }
  const where = tried.length ? tried.map((t) => `\n  ${t}`).join('') : '\n  (no candidate paths)';
  throw new TarvoError(
    `cannot load libtarvo; set TARVO_LIBRARY to the path of libtarvo.so.1. Tried:${where}`,
  );
}
