// Parses and compares versions beside the page: a 5 MB text takes long enough to drop frames.
import { previewVersion } from './versionCompare';
import type { CompareRequest } from './compareVersions';

addEventListener('message', (event: MessageEvent<CompareRequest>) => {
  const { id, type, current, version } = event.data;
  postMessage({ id, preview: previewVersion(type, current, version) });
});
