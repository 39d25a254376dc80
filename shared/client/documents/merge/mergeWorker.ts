// Merges beside the page: a large text's diff takes long enough to drop frames.
import type { MergeRequest } from './mergeBeside';
import { mergeDocument } from './mergeDocument';

addEventListener('message', (event: MessageEvent<MergeRequest>) => {
  const { id, type, base, mine, theirs } = event.data;
  postMessage({ id, result: mergeDocument(type, base, mine, theirs) });
});
