// Where the transfer work runs: in a worker beside the page when one starts, else on the page itself (the
// kit's chunk is fetched when first needed either way). The page side stays small: it only posts and hears.
import type { ArchivedDocument } from './archive';
import type { ExportedFile, ExportFormat, ExportSource } from './exportFormats';
import type { ImportSettings, NewDocument, PreparedImport } from './importFiles';

export interface TransferRunner {
  exportFile(document: ExportSource, format?: ExportFormat, sheet?: number): Promise<ExportedFile>;
  /** `progress` hears how many documents are in, and of how many when the runner read the list itself. */
  buildArchive(documents: readonly ArchivedDocument[], exportedAt: string, progress: (done: number, total?: number) => void): Promise<Blob>;
  prepareImport(files: readonly File[], settings: ImportSettings, progress: (read: number) => void): Promise<PreparedImport>;
}

/** What the page asks of the worker; each request is answered by its id. */
export type TransferRequest =
  | { id: number; kind: 'file'; document: ExportSource; format: ExportFormat | undefined; sheet: number | undefined }
  /** The documents as the UTF-8 bytes of their JSON, handed over rather than copied. */
  | { id: number; kind: 'archive-part'; documents: Uint8Array }
  | { id: number; kind: 'archive'; exportedAt: string }
  /** The worker reads the list from the service itself: the documents never pass through the page. */
  | { id: number; kind: 'archive-from-service'; service: ServiceAccess; exportedAt: string }
  | { id: number; kind: 'import'; files: File[]; settings: ImportSettings };

/** Where the worker reads the account's documents: the service's address and the session's token. */
export interface ServiceAccess {
  readonly baseUrl: string;
  readonly token: string;
}

type TransferAnswer =
  | { id: number; progress: number; total?: number }
  /** Some of the documents an import read, ahead of its result (which then holds none). */
  | { id: number; documents: NewDocument[] }
  | { id: number; result: unknown }
  | { id: number; error: string };

/** The page runs the kit itself. */
export function pageRunner(): TransferRunner {
  const kit = () => import('./transferKit');
  return {
    exportFile: async (document, format, sheet) => (await kit()).exportFile(document, format, sheet),
    buildArchive: async (documents, exportedAt, progress) => (await kit()).buildArchive(documents, exportedAt, progress),
    prepareImport: async (files, settings, progress) =>
      (await kit()).prepareImport(
        files.map((file) => ({ name: file.name, size: file.size, bytes: async () => new Uint8Array(await file.arrayBuffer()) })),
        settings,
        progress,
      ),
  };
}

// About 50,000 characters of text per message: writing them as bytes takes the page a few milliseconds
// even on a busy machine, and the bytes change hands without a copy (copying the strings themselves, or
// larger parts, held the page for hundreds of milliseconds at a time in bench/client/transfer.mjs). The
// documents an import read come back in parts of that size too: all in one message, the page took more than
// a second to read them.
const PART_CHARACTERS = 50_000;

/** `documents` in runs of about `PART_CHARACTERS` characters of text, in order. */
export function* inParts<T extends { readonly title: string; readonly content: string }>(documents: Iterable<T>): Generator<T[]> {
  let part: T[] = [];
  let size = 0;
  for (const document of documents) {
    part.push(document);
    size += document.content.length + document.title.length;
    if (size >= PART_CHARACTERS) {
      yield part;
      part = [];
      size = 0;
    }
  }
  if (part.length > 0) yield part;
}

/**
 * Hands each piece of work to the worker `start` makes (once, when first needed); the page when it cannot
 * start. With `service`, the worker reads the documents of an archive from the service itself.
 */
export function workerRunner(start: () => Worker, service?: () => ServiceAccess | null): TransferRunner {
  let worker: Worker | null = null;
  let broken = false;
  let nextId = 0;
  interface Waiting {
    progress: (n: number, total?: number) => void;
    documents: (part: NewDocument[]) => void;
    resolve: (value: unknown) => void;
    reject: (error: Error) => void;
  }
  const waiting = new Map<number, Waiting>();
  const onPage = pageRunner();
  const failAll = (message: string) => {
    broken = true;
    worker?.terminate();
    worker = null;
    for (const { reject } of waiting.values()) reject(new Error(message));
    waiting.clear();
  };
  const get = (): Worker | null => {
    if (worker || broken) return worker;
    try {
      worker = start();
    } catch {
      broken = true;
      return null;
    }
    worker.onmessage = (event: MessageEvent<TransferAnswer>) => {
      const answer = event.data;
      const entry = waiting.get(answer.id);
      if (!entry) return;
      if ('progress' in answer) return entry.progress(answer.progress, answer.total);
      if ('documents' in answer) return entry.documents(answer.documents);
      waiting.delete(answer.id);
      if ('error' in answer) entry.reject(new Error(answer.error));
      else entry.resolve(answer.result);
    };
    worker.onerror = () => failAll('the transfer worker failed');
    return worker;
  };
  const ask = <T>(
    make: (id: number) => Iterable<TransferRequest>,
    progress: Waiting['progress'] = () => undefined,
    documents: Waiting['documents'] = () => undefined,
  ) => {
    const target = get();
    if (!target) return null;
    const id = ++nextId;
    const answer = new Promise<T>((resolve, reject) => waiting.set(id, { progress, documents, resolve: resolve as (value: unknown) => void, reject }));
    return {
      answer,
      send: async () => {
        for (const request of make(id)) {
          target.postMessage(request, request.kind === 'archive-part' ? [request.documents.buffer] : []);
          // Between parts the page takes its turn: input and frames go first.
          await new Promise((resume) => setTimeout(resume, 0));
        }
      },
    };
  };
  return {
    async exportFile(document, format, sheet) {
      const asked = ask<ExportedFile>((id) => [{ id, kind: 'file', document: { id: document.id, title: document.title, type: document.type, content: document.content }, format, sheet }]);
      if (!asked) return onPage.exportFile(document, format, sheet);
      await asked.send();
      return asked.answer;
    },
    async buildArchive(documents, exportedAt, progress) {
      const access = service?.() ?? null;
      const asked = ask<Blob>(function* (id) {
        if (access) return yield { id, kind: 'archive-from-service', service: access, exportedAt };
        yield* archiveParts(id, documents);
        yield { id, kind: 'archive', exportedAt };
      }, progress);
      if (!asked) return onPage.buildArchive(documents, exportedAt, progress);
      await asked.send();
      return asked.answer;
    },
    async prepareImport(files, settings, progress) {
      const documents: NewDocument[] = [];
      const asked = ask<PreparedImport>((id) => [{ id, kind: 'import', files: [...files], settings }], progress, (part) => documents.push(...part));
      if (!asked) return onPage.prepareImport(files, settings, progress);
      await asked.send();
      const { refused } = await asked.answer;
      return { documents, refused };
    },
  };
}

/** The documents in parts, each made only when it is sent (so the page does one part's work per turn), with the fields an archive keeps. */
function* archiveParts(id: number, documents: readonly ArchivedDocument[]): Generator<TransferRequest> {
  const kept = function* () {
    for (const { id: documentId, title, type, content, createdAt, updatedAt, revision } of documents) {
      yield { id: documentId, title, type, content, createdAt, updatedAt, revision };
    }
  };
  for (const part of inParts(kept())) yield { id, kind: 'archive-part', documents: new TextEncoder().encode(JSON.stringify(part)) };
}
