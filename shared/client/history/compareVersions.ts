// The road to the comparing worker, with the page itself as the fallback where no worker can start.
import { workerBeside } from '../service/workerBeside';
import { previewVersion, type VersionPreview } from './versionCompare';

export type CompareVersion = (type: string, current: string, version: string) => Promise<VersionPreview>;

export interface CompareRequest {
  readonly id: number;
  readonly type: string;
  readonly current: string;
  readonly version: string;
}

interface CompareAnswer {
  readonly id: number;
  readonly preview: VersionPreview;
}

export const compareOnPage: CompareVersion = async (type, current, version) => previewVersion(type, current, version);

/** Compares in the worker `start` makes; should it fail, what it had not answered is compared on the page. */
export function compareInWorker(start: () => Worker): CompareVersion {
  let next = 0;
  const waiting = new Map<number, { request: CompareRequest; resolve: (preview: VersionPreview) => void }>();
  const worker = workerBeside<CompareAnswer>(
    start,
    (answer) => {
      waiting.get(answer.id)?.resolve(answer.preview);
      waiting.delete(answer.id);
    },
    () => {
      for (const { request, resolve } of waiting.values()) resolve(previewVersion(request.type, request.current, request.version));
      waiting.clear();
    },
  );
  return (type, current, version) => {
    const running = worker();
    if (!running) return compareOnPage(type, current, version);
    const request = { id: ++next, type, current, version };
    return new Promise((resolve) => {
      waiting.set(request.id, { request, resolve });
      running.postMessage(request);
    });
  };
}
