// A worker beside the page that the page can do without: started once, when first needed, and given up
// for good when it cannot start or fails, so that the caller falls back to doing the work itself.

/**
 * Returns the worker `start` makes (made at the first call), or null once it could not be made or has
 * failed. Its messages go to `hear`; `failed` runs once when a running worker fails (it is terminated).
 */
export function workerBeside<Message>(start: () => Worker, hear: (message: Message) => void, failed: () => void): () => Worker | null {
  let worker: Worker | null = null;
  let broken = false;
  const fail = () => {
    if (broken) return;
    broken = true;
    worker?.terminate();
    failed();
  };
  return () => {
    if (!worker && !broken) {
      try {
        worker = start();
      } catch {
        broken = true;
        return null;
      }
      worker.onmessage = (event: MessageEvent<Message>) => hear(event.data);
      worker.onerror = fail;
      worker.onmessageerror = fail;
    }
    return broken ? null : worker;
  };
}
