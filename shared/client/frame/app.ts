import { DocumentListModel } from '../documents/documentList';
import type { ServiceUrls } from '../service/config';
import type { Clock, PageEvents, Timers } from '../service/environment';
import { StoreKeys, type LocalStore } from '../service/localStore';
import type { NativeBridge } from '../service/nativeBridge';
import type { RandomSource } from '../service/requestId';
import { ServiceClient, type Transport } from '../service/serviceClient';
import { SessionModel } from '../service/session';
import { UpdateModel } from '../service/updatePolicy';
import { FrameModel } from './frameModel';

/** Everything the interface touches outside itself. */
export interface AppEnvironment {
  readonly urls: ServiceUrls;
  readonly transport: Transport;
  readonly localStore: LocalStore;
  readonly bridge: NativeBridge;
  readonly timers: Timers;
  readonly clock: Clock;
  readonly pageEvents: PageEvents;
  readonly random?: RandomSource;
}

/** The models of one main window, wired to each other; one instance lives as long as the page. */
export interface App {
  readonly env: AppEnvironment;
  readonly client: ServiceClient;
  readonly session: SessionModel;
  readonly update: UpdateModel;
  readonly documents: DocumentListModel;
  readonly frame: FrameModel;
  /** Runs the start-up sequence and begins the update re-checks; returns the function that stops them. */
  start(): () => void;
}

export function createApp(env: AppEnvironment): App {
  const frame = new FrameModel();
  const documents = new DocumentListModel(Boolean(env.localStore.get(StoreKeys.token)));
  // The client and the session need each other: the client asks the session for the live token and
  // reports refusals to it, the session sends its requests through the client.
  let session: SessionModel | null = null;
  const client = new ServiceClient({
    baseUrl: env.urls.http,
    transport: env.transport,
    getToken: () => session?.getToken() ?? '',
    onUpdate: (record) => update.setRecord(record),
    onSessionInvalid: (token, message) => session?.handleSessionInvalid(token, message),
    ...(env.random ? { random: env.random } : {}),
  });
  const update = new UpdateModel({
    bootstrap: () => client.bootstrap(),
    bridge: env.bridge,
    timers: env.timers,
    pageEvents: env.pageEvents,
  });
  const ownSession = new SessionModel({
    service: client,
    localStore: env.localStore,
    update,
    setDocumentsLoading: (on) => documents.setDocumentsLoading(on),
    showError: (text) => frame.showError(text),
  });
  session = ownSession;
  ownSession.addSessionEndReset(() => documents.resetForSessionEnd());

  return {
    env,
    client,
    session: ownSession,
    update,
    documents,
    frame,
    start() {
      ownSession.runStartup();
      return update.startRechecks();
    },
  };
}
