// The worker behind `searchIndexPort`: holds the folded texts of the account's documents and answers queries.
import { searchIndexInbox, type IndexMessage } from './searchIndex';

const inbox = searchIndexInbox(
  (answer) => self.postMessage(answer),
  (task) => setTimeout(task, 0),
);
self.onmessage = (event: MessageEvent<IndexMessage>) => inbox(event.data);
