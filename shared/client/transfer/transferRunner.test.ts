import { describe, expect, it } from 'vitest';
import type { NewDocument } from './importFiles';
import { inParts, workerRunner, type TransferRequest } from './transferRunner';

/** A worker that answers an import as the transfer worker does: its documents in parts, then the result. */
function fakeWorker(documents: NewDocument[]) {
  const worker = {
    onmessage: null as ((event: { data: unknown }) => void) | null,
    onerror: null,
    terminate: () => undefined,
    postMessage(request: TransferRequest) {
      setTimeout(() => {
        for (const part of inParts(documents)) worker.onmessage?.({ data: { id: request.id, documents: part } });
        worker.onmessage?.({ data: { id: request.id, result: { documents: [], refused: [{ name: 'a.bin', reason: '不支持' }] } } });
      });
    },
  };
  return worker;
}

describe('an import read beside the page', () => {
  it('comes back in parts of bounded size and is gathered whole, in order', async () => {
    const documents = Array.from({ length: 7 }, (_, k) => ({ title: `文档 ${k}`, type: 'text', content: '字'.repeat(k === 3 ? 120_000 : 20_000), label: `${k}.txt` }));
    const parts = [...inParts(documents)];
    expect(parts.length).toBeGreaterThan(2);
    // A part ends once it holds enough: only a single document makes one larger than that.
    expect(parts.every((part) => part.length === 1 || part.reduce((n, d) => n + d.content.length, 0) <= 80_000)).toBe(true);
    const runner = workerRunner(() => fakeWorker(documents) as unknown as Worker);
    const prepared = await runner.prepareImport([], { markdownEnabled: true, spreadsheetEnabled: true }, () => undefined);
    expect(prepared.documents.map((d) => d.label)).toEqual(documents.map((d) => d.label));
    expect(prepared.refused).toEqual([{ name: 'a.bin', reason: '不支持' }]);
  });
});
