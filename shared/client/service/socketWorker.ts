// The worker behind `workerOpenSocket`: holds the realtime sockets the page opens through it.
import { browserOpenSocket } from './realtime';
import { socketWorkerInbox, type SocketOrder } from './workerSocket';

const inbox = socketWorkerInbox(browserOpenSocket, (news) => self.postMessage(news));
self.onmessage = (event: MessageEvent<SocketOrder>) => inbox(event.data);
