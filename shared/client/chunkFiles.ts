// A lazily loaded chunk's file names are known only once the bundle is written, yet the page may want to
// fetch the chunk ahead of its first import. `import files from 'virtual:chunk-files/PATH'` (PATH relative
// to the client's root, with its extension) gives the built page the chunk's script and style sheets, as
// paths under the page's base; when the client is served for development or tested, the list is empty.
import { resolve } from 'node:path';
import type { Plugin } from 'vite';

const PREFIX = 'virtual:chunk-files/';
const RESOLVED = `\0${PREFIX}`;
const placeholder = (path: string) => `__QUILLET_CHUNK_FILES__${path}__`;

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
    // The code is final here (minified, file names hashed): the placeholder, a string in any quotes, becomes
    // the list. The chunk that refers to them already names the same files in its import, so its own hash
    // changes with them.
    generateBundle(_options, bundle) {
      for (const path of wanted) {
        const chunk = Object.values(bundle).find((file) => file.type === 'chunk' && file.facadeModuleId === resolve(root, path));
        if (chunk?.type !== 'chunk') this.error(`virtual:chunk-files/${path}: no chunk of its own in the bundle`);
        const files = [chunk.fileName, ...(chunk.viteMetadata?.importedCss ?? [])];
        const literal = new RegExp(`(["'\`])${placeholder(path).replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}\\1`, 'g');
        for (const file of Object.values(bundle)) {
          if (file.type === 'chunk') file.code = file.code.replace(literal, JSON.stringify(files));
        }
      }
    },
  };
}
