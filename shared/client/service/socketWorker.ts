// The worker behind `workerOpenSocket`: holds the realtime sockets the page opens through it.
import type { RealtimeSocket } from './realtime';
import { socketWorkerInbox, type SocketOrder } from './workerSocket';

const inbox = socketWorkerInbox((url) => new WebSocket(url) as unknown as RealtimeSocket, (news) => self.postMessage(news));
self.onmessage = (event: MessageEvent<SocketOrder>) => inbox(event.data);
