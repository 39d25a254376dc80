// A worker beside the page that the page can do without: started once, when first needed, and given up
// for good when it cannot start or fails, so that the caller falls back to doing the work itself.

/** The worker (null once it could not be made or has failed), and a way to put a fresh one in its place. */
export interface WorkerBeside {
  (): Worker | null;
  /** Ends the worker there is, with all it holds (sockets, connections); the next call starts a new one. */
  replace(): void;
}

/**
 * Returns the worker `start` makes (made at the first call), or null once it could not be made or has
 * failed. Its messages go to `hear`; `failed` runs once when a running worker fails (it is terminated).
 */
export function workerBeside<Message>(start: () => Worker, hear: (message: Message) => void, failed: () => void): WorkerBeside {
  let worker: Worker | null = null;
  let broken = false;
  const fail = () => {
    if (broken) return;
    broken = true;
    worker?.terminate();
    failed();
  };
  const get = () => {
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
  return Object.assign(get, {
    replace() {
      if (broken || !worker) return;
      worker.onmessage = worker.onerror = worker.onmessageerror = null;
      worker.terminate();
      worker = null;
    },
  });
}
