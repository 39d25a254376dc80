// Build steps for the chunks the page loads lazily.
//
// A lazily loaded chunk's file names are known only once the bundle is written, yet the page may want to
// fetch the chunk ahead of its first import. `import files from 'virtual:chunk-files/PATH'` (PATH relative
// to the client's root, with its extension) gives the built page the chunk's script and style sheets, as
// paths under the page's base; when the client is served for development or tested, the list is empty.
import { resolve } from 'node:path';
import type { OutputBundle, OutputChunk } from 'rollup';
import type { Plugin } from 'vite';

const PREFIX = 'virtual:chunk-files/';
const RESOLVED = `\0${PREFIX}`;
const placeholder = (path: string) => `__QUILLET_CHUNK_FILES__${path}__`;

/** The chunk that `module` (an absolute path) starts, if it has one of its own. */
function chunkOf(bundle: OutputBundle, module: string): OutputChunk | undefined {
  return Object.values(bundle).find((file): file is OutputChunk => file.type === 'chunk' && file.facadeModuleId === module);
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
        const chunk = chunkOf(bundle, resolve(root, path));
        if (!chunk) this.error(`virtual:chunk-files/${path}: no chunk of its own in the bundle`);
        const files = [chunk.fileName, ...(chunk.viteMetadata?.importedCss ?? [])];
        for (const file of Object.values(bundle)) {
          if (file.type !== 'chunk') continue;
          for (const quote of ['"', "'", '`']) file.code = file.code.replaceAll(quote + placeholder(path) + quote, JSON.stringify(files));
        }
      }
    },
  };
}

/**
 * Marks the chunks of `paths` (relative to `root`) for V8 to compile whole as they arrive, off the page's
 * thread, instead of each function on the page's thread at its first call. For a chunk that is fetched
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
        const chunk = chunkOf(bundle, resolve(root, path));
        if (!chunk) this.error(`compile-eagerly: ${path} has no chunk of its own in the bundle`);
        chunk.code = `//# allFunctionsCalledOnLoad\n${chunk.code}`;
      }
    },
  };
}
