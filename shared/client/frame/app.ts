import { ClipboardModel } from '../clipboard/clipboardModel';
import { DocumentListModel } from '../documents/documentList';
import { DocumentOperations } from '../documents/documentOperations';
import { EditJournal } from '../documents/editJournal';
import { EditingSessionModel } from '../documents/editingSession';
import { DocumentSearchModel, searchIndexPort } from '../documents/documentSearch';
import { FeedbackModel } from '../feedback/feedbackModel';
import { compareOnPage, type CompareVersion } from '../history/compareVersions';
import { HistoryModel } from '../history/historyModel';
import { TrashModel } from '../history/trashModel';
import type { ServiceUrls } from '../service/config';
import type { Clock, PageEvents, Timers } from '../base/environment';
import { StoreKeys, type LocalStore } from '../base/localStore';
import type { NativeBridge } from '../service/nativeBridge';
import { RealtimeConnection, type OpenSocket, type RealtimeHandlers } from '../service/realtime';
import { keepDaysOf, type Document } from '../service/records';
import type { RandomSource } from '../service/requestId';
import { ServiceClient } from '../service/serviceClient';
import type { Transport } from '../service/transport';
import { ServiceClock } from '../service/serviceClock';
import { SessionModel } from '../service/session';
import { batch } from '../base/store';
import { UpdateModel } from '../service/updatePolicy';
import { saveFile } from '../transfer/pageFiles';
import { TransferModel } from '../transfer/transferModel';
import { pageRunner, workerRunner } from '../transfer/transferRunner';
import { FeatureSettingsModel } from './featureSettings';
import { FrameModel, type PageHistory, type Viewport } from './frameModel';
import { OnboardingModel } from './onboarding';
import { isObject } from '../base/jsonValues';

/** Everything the interface touches outside itself. */
export interface AppEnvironment {
  readonly urls: ServiceUrls;
  readonly transport: Transport;
  readonly openSocket: OpenSocket;
  readonly localStore: LocalStore;
  readonly bridge: NativeBridge;
  readonly timers: Timers;
  readonly clock: Clock;
  readonly pageEvents: PageEvents;
  readonly viewport: Viewport;
  readonly history: PageHistory;
  readonly random?: RandomSource;
  /** Starts the worker that searches the documents; without one the page searches them itself. */
  readonly searchWorker?: () => Worker;
  /** Where versions are compared; on the page when not given. */
  readonly compareVersion?: CompareVersion;
  /** Starts the worker that builds exports and reads imports; without one the page does that itself. */
  readonly transferWorker?: () => Worker;
  /** Where an exported file goes: the browser's download unless given. */
  readonly saveFile?: (name: string, file: Blob) => void;
}

/** The models of one main window, wired to each other; one instance lives as long as the page. */
export interface App {
  readonly env: AppEnvironment;
  readonly client: ServiceClient;
  readonly session: SessionModel;
  readonly update: UpdateModel;
  readonly documents: DocumentListModel;
  readonly search: DocumentSearchModel;
  readonly editing: EditingSessionModel;
  readonly operations: DocumentOperations;
  readonly clipboard: ClipboardModel;
  readonly realtime: RealtimeConnection;
  readonly features: FeatureSettingsModel;
  readonly frame: FrameModel;
  readonly feedback: FeedbackModel;
  readonly history: HistoryModel;
  readonly trash: TrashModel;
  readonly transfer: TransferModel;
  readonly onboarding: OnboardingModel;
  /** Reads the list again; once it is in, edits left unsent (journalled, or failed) go out. */
  refreshDocuments(): Promise<void>;
  /** Runs the start-up sequence, opens the realtime channel and begins the re-checks; returns the stop. */
  start(): () => void;
}

export function createApp(env: AppEnvironment): App {
  const frame = new FrameModel({ viewport: env.viewport, history: env.history, localStore: env.localStore });
  const features = new FeatureSettingsModel(env.localStore);
  const onboarding = new OnboardingModel(env.localStore);
  const serviceClock = new ServiceClock(env.clock);
  // The client and the session need each other: the client asks the session for the live token and
  // reports refusals to it, the session sends its requests through the client.
  let session: SessionModel | null = null;
  const client = new ServiceClient({
    baseUrl: env.urls.http,
    transport: env.transport,
    getToken: () => session?.getToken() ?? '',
    onUpdate: (record) => update.setRecord(record),
    onSessionInvalid: (token, message) => session?.handleSessionInvalid(token, message),
    onServiceDate: (date) => serviceClock.observeDate(date),
    timers: env.timers,
    ...(env.random ? { random: env.random } : {}),
  });
  // The start-up answer also tells how long deleted documents are kept, for the delete confirmation.
  const bootstrap = () =>
    client.bootstrap().then((body) => {
      trash.learnKeepDays(isObject(body) ? keepDaysOf(body.deletedKeepDays) : null);
      return body;
    });
  const update = new UpdateModel({
    bootstrap,
    bridge: env.bridge,
    timers: env.timers,
    pageEvents: env.pageEvents,
  });
  const documents = new DocumentListModel({
    // The list's position goes to the realtime channel of the token it was read with: the socket opened
    // next replays from it what the list could not yet hold.
    listDocuments: async () => {
      const token = ownSession.getToken();
      const openedBefore = realtime.isOpen(token);
      const { documents, position } = await client.documentList();
      if (position !== null) realtime.heard(token, position, openedBefore);
      return documents;
    },
    session: {
      getToken: () => ownSession.getToken(),
      tokenGuard: () => ownSession.tokenGuard(),
      setConnected: (on) => ownSession.setConnected(on),
    },
    showError: (text) => frame.showError(text),
    signedInAtStart: Boolean(env.localStore.get(StoreKeys.token)),
    timers: env.timers,
  });
  const search = new DocumentSearchModel({ list: documents.store, index: searchIndexPort(env.searchWorker, env.timers), timers: env.timers });
  const ownSession = new SessionModel({
    service: {
      health: () => client.health(),
      bootstrap,
      login: (phone, password) => client.login(phone, password),
      register: (phone, password) => client.register(phone, password),
    },
    localStore: env.localStore,
    update,
    setDocumentsLoading: (on) => documents.setDocumentsLoading(on),
    showError: (text) => frame.showError(text),
  });
  session = ownSession;
  const editing = new EditingSessionModel({
    service: client,
    list: documents,
    session: {
      getToken: () => ownSession.getToken(),
      tokenGuard: () => ownSession.tokenGuard(),
      account: () => ownSession.state.user?.phone ?? '',
    },
    timers: env.timers,
    journal: new EditJournal(env.localStore),
    documentOpened: (id) => frame.documentOpened(id),
    showError: (text) => frame.showError(text),
  });
  const operations = new DocumentOperations({ service: client, list: documents, editing, frame, session: ownSession });
  const clipboard = new ClipboardModel({
    latestClipboard: () => client.latestClipboard(),
    publishClipboard: (content, sourceDeviceId) => client.publishClipboard(content, sourceDeviceId),
    session: ownSession,
    policy: () => update.policy(),
    onPolicyChange: (listener) => update.onPolicyChange(() => listener()),
    bridge: env.bridge,
    localStore: env.localStore,
    ...(env.random ? { random: env.random } : {}),
    timers: env.timers,
    // Item expiry is the service's time stamp, so it is judged on the service's clock.
    clock: serviceClock,
  });
  const feedback = new FeedbackModel({
    service: client,
    session: ownSession,
    update,
    timers: env.timers,
    pageEvents: env.pageEvents,
    showError: (text) => frame.showError(text),
  });
  const documentUpdated = (record: Document) =>
    batch(() => {
      documents.mergeDocument(record);
      editing.documentUpdatedElsewhere(record);
    });
  const history = new HistoryModel({
    service: client,
    editing: {
      saved: (id) => editing.saved(id),
      currentText: (id) => {
        const { openDocumentId, openDocument, contentDraft } = editing.state;
        return id === openDocumentId && openDocument ? { type: openDocument.type, content: contentDraft } : null;
      },
    },
    applyUpdate: documentUpdated,
    session: ownSession,
    compare: env.compareVersion ?? compareOnPage,
    close: () => frame.closeHistory(),
  });
  const trash = new TrashModel({
    service: client,
    documentRestored: (record) => documents.restoreDocument(record),
    session: ownSession,
    showError: (text) => frame.showError(text),
  });
  const transfer = new TransferModel({
    // The worker reads the documents of a backup from the service itself, so megabytes of text never pass
    // through the page on their way to it.
    runner: env.transferWorker
      ? workerRunner(env.transferWorker, () => ({ baseUrl: new URL(env.urls.http, location.href).href, token: ownSession.getToken() }))
      : pageRunner(),
    service: client,
    documents: () => documents.state.documents,
    shown: (document) => {
      const { openDocumentId, titleDraft, contentDraft } = editing.state;
      return document.id === openDocumentId ? { ...document, title: titleDraft, content: contentDraft } : document;
    },
    created: (records) => batch(() => records.forEach((record) => documents.mergeDocument(record))),
    openDocument: (record) =>
      batch(() => {
        frame.update({ createDialogOpen: false });
        editing.openDocument(record);
      }),
    features: () => features.state,
    save: env.saveFile ?? saveFile,
    showError: (text) => frame.showError(text),
    session: ownSession,
    now: () => new Date(env.clock.now()),
  });
  // "最近删除" follows deletions and restores made elsewhere while it shows.
  const trashShowing = () => frame.state.panel === 'trash' && void trash.load();
  const handlers: RealtimeHandlers = {
    documentCreated: (record) =>
      batch(() => {
        documents.restoreDocument(record);
        trash.removeRows([record.id]);
        trashShowing();
      }),
    documentUpdated,
    documentDeleted: (id) =>
      batch(() => {
        documents.removeDocument(id);
        editing.documentDeleted(id, false);
        history.documentDeleted(id);
        trashShowing();
      }),
    documentsPurged: (ids) => trash.removeRows(ids),
    feedbackReplied: (record) => feedback.applyFeedbackReply(record),
    clientUpdate: (record) => update.setRecord(record),
    clipboardUpdated: (item) => clipboard.receiveClipboardItem(item),
  };
  const realtime = new RealtimeConnection({
    baseUrl: env.urls.realtime,
    openSocket: env.openSocket,
    timers: env.timers,
    getToken: () => ownSession.getToken(),
    endSession: (message) => ownSession.endSession(message),
    setConnected: (on) => {
      ownSession.setConnected(on);
      if (on) editing.retryFailedSaves();
    },
    latestClipboard: () => client.latestClipboard(),
    mergeLatestClipboard: (item) => clipboard.mergeFetched(item),
    // What changed while away goes the way its events would have gone.
    catchUp: () =>
      void documents.changesSinceAway().then((changes) =>
        batch(() => {
          for (const record of changes?.changed ?? []) handlers.documentUpdated(record);
          for (const id of changes?.removed ?? []) handlers.documentDeleted(id);
          // Removals for good leave nothing in the list to compare with.
          trashShowing();
        }),
      ),
    handlers,
  });

  // Once the list is in, the service answers: edits left unsent by an earlier run go out.
  const refreshDocuments = async () => {
    if (await documents.loadDocuments()) editing.replayJournal();
  };
  ownSession.hooks.loadDocuments = () => void refreshDocuments();
  ownSession.hooks.refreshUnreadCount = () => feedback.refreshUnreadCount();
  // Only once the saves already on their way have answered: one the service refused as signed out would
  // wait in the journal for the next sign-in. Signed out here already, the answer changes nothing.
  ownSession.hooks.endServiceSession = (token) =>
    void editing
      .allSent()
      .then(() => client.logout(token))
      .catch(() => undefined);
  frame.panelHooks.feedbackOpened = () => feedback.clearSubmitted();
  frame.panelHooks.feedbackHistoryOpened = () => void feedback.loadFeedbackHistory();
  frame.panelHooks.historyOpened = () => void history.open(editing.state.openDocumentId);
  // While the history shows, a change of the open document (another device's save, or this one's) reaches it
  // once the editor holds the new record and text, which the preview compares with.
  let shown = { revision: editing.state.openDocument?.revision, text: editing.state.contentDraft };
  editing.store.subscribe(() => {
    const { openDocumentId, openDocument, contentDraft } = editing.state;
    const changed = openDocument?.revision !== shown.revision || contentDraft !== shown.text;
    shown = { revision: openDocument?.revision, text: contentDraft };
    if (changed && openDocument && frame.state.panel === 'history') void history.documentChanged(openDocumentId);
  });
  frame.panelHooks.trashOpened = () => void trash.load();
  // Order matters: the editing session drops its waiting edits before anything else forgets the account.
  ownSession.addSessionEndReset(() => editing.resetForSessionEnd());
  ownSession.addSessionEndReset(() => documents.resetForSessionEnd());
  ownSession.addSessionEndReset(() => search.resetForSessionEnd());
  ownSession.addSessionEndReset(() => frame.resetForSessionEnd());
  ownSession.addSessionEndReset(() => clipboard.resetForSessionEnd());
  ownSession.addSessionEndReset(() => feedback.resetForSessionEnd());
  ownSession.addSessionEndReset(() => history.reset());
  ownSession.addSessionEndReset(() => trash.reset());
  ownSession.addSessionEndReset(() => transfer.resetForSessionEnd());

  return {
    env,
    client,
    session: ownSession,
    update,
    documents,
    search,
    editing,
    operations,
    clipboard,
    realtime,
    features,
    frame,
    feedback,
    history,
    trash,
    transfer,
    onboarding,
    refreshDocuments,
    start() {
      const stops = [
        ownSession.onTokenChange(() => {
          realtime.restart();
          clipboard.loadLatestClipboard();
        }),
        update.onPolicyValueChange(() => {
          realtime.restart();
          clipboard.loadLatestClipboard();
        }),
        frame.followHistory(() => editing.state.openDocumentId !== ''),
        clipboard.startAutoSync(),
        // Back in view, the network is often back too: a failed save need not wait for its next retry.
        env.pageEvents.onVisible(() => editing.retryFailedSaves()),
      ];
      ownSession.runStartup();
      clipboard.loadLatestClipboard();
      realtime.restart();
      const stopRechecks = update.startRechecks();
      const stopUnreadPolling = feedback.startUnreadPolling();
      return () => {
        for (const stop of stops) stop();
        stopRechecks();
        stopUnreadPolling();
        realtime.stop();
      };
    },
  };
}
