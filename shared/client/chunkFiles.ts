// Build steps for the chunks the page loads lazily.
//
// A lazily loaded chunk's file names are known only once the bundle is written, yet the page may want to
// fetch the chunk ahead of its first import. `import files from 'virtual:chunk-files/PATH'` (PATH relative
// to the client's root, with its extension) gives the built page the scripts of the chunk and of the chunks
// only it imports, each after the ones it imports, then their style sheets, as paths under the page's base;
// when the client is served for development or tested, the list is empty.
import { basename, resolve } from 'node:path';
import type { GetManualChunk, ModuleInfo, OutputBundle, OutputChunk } from 'rollup';
import type { Plugin } from 'vite';

const PREFIX = 'virtual:chunk-files/';
const RESOLVED = `\0${PREFIX}`;
const placeholder = (path: string) => `__QUILLET_CHUNK_FILES__${path}__`;

/** The chunk that `module` (an absolute path) starts, if it has one of its own. */
function chunkOf(bundle: OutputBundle, module: string): OutputChunk | undefined {
  return Object.values(bundle).find((file): file is OutputChunk => file.type === 'chunk' && file.facadeModuleId === module);
}

/**
 * The chunk of `module` and the chunks that only it imports (no entry chunk does, directly or not), each
 * after the chunks it imports: the order in which they can run one at a time.
 */
function lazyChunks(bundle: OutputBundle, module: string): OutputChunk[] {
  const chunks = new Map(Object.values(bundle).flatMap((file) => (file.type === 'chunk' ? [[file.fileName, file] as const] : [])));
  const facade = chunkOf(bundle, module);
  if (!facade) return [];
  const shared = new Set<string>();
  const share = (name: string) => {
    if (shared.has(name)) return;
    shared.add(name);
    for (const imported of chunks.get(name)?.imports ?? []) share(imported);
  };
  for (const chunk of chunks.values()) if (chunk.isEntry) share(chunk.fileName);
  const ordered: OutputChunk[] = [];
  const seen = new Set<string>();
  const visit = (chunk: OutputChunk) => {
    if (seen.has(chunk.fileName) || shared.has(chunk.fileName)) return;
    seen.add(chunk.fileName);
    for (const imported of chunk.imports) visit(chunks.get(imported)!);
    ordered.push(chunk);
  };
  visit(facade);
  return ordered;
}

/** Below this much source, a package shares the `PREFIX-small` chunk instead of making a request of its own. */
const OWN_CHUNK_BYTES = 40_000;

/**
 * Rollup's `manualChunks` for a lazily loaded module (`path`, relative to `root`) whose packages are large: a
 * package that the module alone imports, directly or not, becomes a chunk of its own, `PREFIX-PACKAGE`, or
 * when small part of one `PREFIX-small`. A chunk's top-level code runs as one task, so pieces the size of a
 * package can run one at a time while the page is idle. What the module loads only on demand stays where
 * Rollup puts it.
 */
export function packageChunks(root: string, path: string, prefix: string): GetManualChunk {
  const module = resolve(root, path);
  let plan: Map<string, string> | null = null;
  return (id, { getModuleIds, getModuleInfo }) => {
    plan ??= planChunks(module, prefix, [...getModuleIds()], getModuleInfo);
    return plan.get(id);
  };
}

/**
 * The chunk of each module that `module` alone imports statically, directly or not, and of each module an
 * entry imports statically. Rollup moves a module that has no chunk of its own into the manual chunk that
 * imports it, so the page's own code (the framework, shared with the engine) is named after its entry to
 * stay there.
 */
function planChunks(module: string, prefix: string, ids: readonly string[], info: (id: string) => ModuleInfo | null): Map<string, string> {
  const reach = (starts: readonly string[], next: (found: ModuleInfo) => readonly string[]) => {
    const seen = new Set<string>();
    const queue = [...starts];
    while (queue.length > 0) {
      const id = queue.pop()!;
      if (id === module || seen.has(id)) continue;
      seen.add(id);
      const found = info(id);
      if (found) queue.push(...next(found));
    }
    return seen;
  };
  const plan = new Map<string, string>();
  const found = info(module);
  if (!found) return plan;
  const entries = ids.filter((id) => info(id)?.isEntry);
  const elsewhere = reach(entries, (other) => [...other.importedIds, ...other.dynamicallyImportedIds]);
  const packageOf = (id: string) => (elsewhere.has(id) ? undefined : /\/node_modules\/((?:@[^/]+\/)?[^/]+)\//.exec(id)?.[1]);
  const packages = new Map<string, string[]>();
  for (const id of reach(found.importedIds, (other) => other.importedIds)) {
    const name = packageOf(id);
    if (name) packages.set(name, [...(packages.get(name) ?? []), id]);
  }
  const uses = (name: string) =>
    new Set(packages.get(name)!.flatMap((id) => info(id)?.importedIds.flatMap((imported) => packageOf(imported) ?? []) ?? []));
  const bytes = (name: string) => packages.get(name)!.reduce((sum, id) => sum + (info(id)?.code?.length ?? 0), 0);
  // Small packages share a chunk only while none of them imports a package with a chunk of its own, so the
  // shared chunk imports no other and no two chunks import each other.
  const small = new Set([...packages.keys()].filter((name) => bytes(name) < OWN_CHUNK_BYTES));
  for (let changed = true; changed; ) {
    changed = false;
    for (const name of small) {
      if ([...uses(name)].some((used) => !small.has(used))) {
        small.delete(name);
        changed = true;
      }
    }
  }
  for (const [name, modules] of packages) {
    const chunk = small.has(name) ? `${prefix}-small` : `${prefix}-${name.replace(/^@/, '').replace('/', '-')}`;
    for (const id of modules) plan.set(id, chunk);
  }
  for (const entry of entries) {
    const name = basename(entry).replace(/\.[^.]*$/, '');
    for (const id of reach([entry], (other) => other.importedIds)) if (!plan.has(id)) plan.set(id, name);
  }
  return plan;
}

/** `root` is the folder that PATHs are relative to. */
export function chunkFiles(root: string): Plugin {
  let building = false;
  const wanted = new Set<string>();
  return {
    name: 'chunk-files',
    configResolved(config) {
      building = config.command === 'build';
    },
    resolveId(id) {
      return id.startsWith(PREFIX) ? RESOLVED + id.slice(PREFIX.length) : null;
    },
    load(id) {
      if (!id.startsWith(RESOLVED)) return null;
      const path = id.slice(RESOLVED.length);
      if (!building) return 'export default [];';
      wanted.add(path);
      return `export default ${JSON.stringify(placeholder(path))};`;
    },
    // The code is final here (minified, file names hashed): the placeholder, a string in whichever quotes the
    // minifier chose, becomes the list. A chunk that refers to it names the same files in its import already,
    // so its own hash changes with them.
    generateBundle(_options, bundle) {
      for (const path of wanted) {
        const chunks = lazyChunks(bundle, resolve(root, path));
        if (chunks.length === 0) this.error(`virtual:chunk-files/${path}: no chunk of its own in the bundle`);
        const files = [...chunks.map((chunk) => chunk.fileName), ...chunks.flatMap((chunk) => [...(chunk.viteMetadata?.importedCss ?? [])])];
        for (const file of Object.values(bundle)) {
          if (file.type !== 'chunk') continue;
          for (const quote of ['"', "'", '`']) file.code = file.code.replaceAll(quote + placeholder(path) + quote, JSON.stringify(files));
        }
      }
    },
  };
}

/**
 * Marks the chunks of `paths` (relative to `root`), and the chunks only they import, for V8 to compile whole
 * as they arrive, off the page's thread, instead of each function on the page's thread at its first call. For a chunk that is fetched
 * ahead and then mostly runs at once, that moves the compiling out of the click that needs it; the cost is
 * the memory of code that may never run (for the spreadsheet engine about 9 MB of heap while it waits,
 * which V8 gives back as the unused code ages). Other engines ignore the comment.
 */
export function compileEagerly(root: string, paths: readonly string[]): Plugin {
  return {
    name: 'compile-eagerly',
    apply: 'build',
    // After minification, which drops comments; the hint must be the file's first line.
    generateBundle(_options, bundle) {
      for (const path of paths) {
        const chunks = lazyChunks(bundle, resolve(root, path));
        if (chunks.length === 0) this.error(`compile-eagerly: ${path} has no chunk of its own in the bundle`);
        for (const chunk of chunks) chunk.code = `//# allFunctionsCalledOnLoad\n${chunk.code}`;
      }
    },
  };
}
