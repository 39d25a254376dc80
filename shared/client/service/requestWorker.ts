// The worker behind `workerTransport`: carries out each request it is handed and answers with the result.
import { fetchTransport } from './transport';
import { requestWorkerInbox, type PageMessage } from './workerTransport';

const inbox = requestWorkerInbox(fetchTransport(), (answer) => self.postMessage(answer));
self.onmessage = (event: MessageEvent<PageMessage>) => inbox(event.data);
