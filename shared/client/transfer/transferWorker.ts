// Builds exports and reads imports beside the page: a zip of thousands of documents, or a workbook, takes
// far longer than a frame.
import { normalizeDocument } from '../documents/documentList';
import { ServiceClient } from '../service/serviceClient';
import { fetchTransport } from '../service/transport';
import type { ArchivedDocument } from './archive';
import { buildArchive, exportFile, prepareImport } from './transferKit';
import { inParts, type TransferRequest } from './transferRunner';

// An archive's documents arrive in parts, so that no single message holds the page while it is copied.
const gathering = new Map<number, ArchivedDocument[]>();

// The page redraws its progress bar for each message: a few a second is all the eye follows.
const PROGRESS_EVERY_MS = 150;

function progressOf(id: number, total: () => number, tell = false): (done: number) => void {
  let last = 0;
  return (done) => {
    const now = Date.now();
    if (done < total() && now - last < PROGRESS_EVERY_MS) return;
    last = now;
    postMessage(tell ? { id, progress: done, total: total() } : { id, progress: done });
  };
}

/** The account's documents as the service holds them, read with the page's session. */
async function listedDocuments({ baseUrl, token }: { baseUrl: string; token: string }): Promise<ArchivedDocument[]> {
  const ignore = () => undefined;
  const client = new ServiceClient({ baseUrl, transport: fetchTransport(), getToken: () => token, onUpdate: ignore, onSessionInvalid: ignore });
  return (await client.listDocuments()).map(normalizeDocument);
}

async function handle(request: TransferRequest): Promise<unknown> {
  switch (request.kind) {
    case 'file':
      return exportFile(request.document, request.format, request.sheet);
    case 'archive-part':
      const part = JSON.parse(new TextDecoder().decode(request.documents)) as ArchivedDocument[];
      gathering.set(request.id, (gathering.get(request.id) ?? []).concat(part));
      return undefined;
    case 'archive': {
      const documents = gathering.get(request.id) ?? [];
      gathering.delete(request.id);
      return buildArchive(documents, request.exportedAt, progressOf(request.id, () => documents.length));
    }
    case 'archive-from-service': {
      const documents = await listedDocuments(request.service);
      return buildArchive(documents, request.exportedAt, progressOf(request.id, () => documents.length, true));
    }
    case 'import': {
      const { documents, refused } = await prepareImport(
        request.files.map((file) => ({ name: file.name, size: file.size, bytes: async () => new Uint8Array(await file.arrayBuffer()) })),
        request.settings,
        progressOf(request.id, () => request.files.length),
      );
      for (const part of inParts(documents)) postMessage({ id: request.id, documents: part });
      return { documents: [], refused };
    }
  }
}

addEventListener('message', (event: MessageEvent<TransferRequest>) => {
  const request = event.data;
  handle(request).then(
    (result) => request.kind !== 'archive-part' && postMessage({ id: request.id, result }),
    (error: unknown) => postMessage({ id: request.id, error: error instanceof Error ? error.message : String(error) }),
  );
});
