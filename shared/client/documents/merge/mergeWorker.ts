// Merges beside the page: a large text's diff takes long enough to drop frames.
import { mergeWorkerInbox, type MergeMessage } from './mergeInbox';

const inbox = mergeWorkerInbox((answer) => postMessage(answer));
addEventListener('message', (event: MessageEvent<MergeMessage>) => inbox(event.data));
