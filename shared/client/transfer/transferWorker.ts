// Builds exports and reads imports beside the page: a zip of thousands of documents, or a workbook, takes
// far longer than a frame.
import type { ArchivedDocument } from './archive';
import { buildArchive, exportFile, prepareImport } from './transferKit';
import type { TransferRequest } from './transferRunner';

// An archive's documents arrive in parts, so that no single message holds the page while it is copied.
const gathering = new Map<number, ArchivedDocument[]>();

async function handle(request: TransferRequest): Promise<unknown> {
  switch (request.kind) {
    case 'file':
      return exportFile(request.document, request.format, request.sheet);
    case 'archive-part':
      gathering.set(request.id, [...(gathering.get(request.id) ?? []), ...request.documents]);
      return undefined;
    case 'archive': {
      const documents = gathering.get(request.id) ?? [];
      gathering.delete(request.id);
      return buildArchive(documents, request.exportedAt, (done) => postMessage({ id: request.id, progress: done }));
    }
    case 'import':
      return prepareImport(
        request.files.map((file) => ({ name: file.name, size: file.size, bytes: async () => new Uint8Array(await file.arrayBuffer()) })),
        request.settings,
        (done) => postMessage({ id: request.id, progress: done }),
      );
  }
}

addEventListener('message', (event: MessageEvent<TransferRequest>) => {
  const request = event.data;
  handle(request).then(
    (result) => request.kind !== 'archive-part' && postMessage({ id: request.id, result }),
    (error: unknown) => postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error) }),
  );
});
