import { failureText, type AuthAnswer } from './serviceClient';
import type { LocalStore } from '../base/localStore';
import { StoreKeys } from '../base/localStore';
import { parseUpdateInfo, policyOf, type UpdateInfo, type User } from './records';
import { batch, Store } from '../base/store';
import { isEmptyObject, isObject } from '../base/jsonValues';

export type SignInMode = 'login' | 'register';

export interface SignInForm {
  readonly mode: SignInMode;
  readonly phone: string;
  readonly password: string;
  readonly busy: boolean;
  /** The field whose rule stopped the last submit, until that field is edited. */
  readonly invalidField: 'phone' | 'password' | null;
}

export interface SessionState {
  /** Empty means signed out. */
  readonly token: string;
  readonly user: User | null;
  /** The service is known to answer. */
  readonly connected: boolean;
  readonly form: SignInForm;
}

/** Counted in characters (code points), as the input's pattern and the service count them: an emoji is one. */
export const PASSWORD_MAX_LENGTH = 18;
export const PASSWORD_RULE = /^\S{6,18}$/u;
/** The same rule for the input's `pattern`, which the browser reads over code points too. */
export const PASSWORD_PATTERN = '\\S{6,18}';
export const PASSWORD_HINT = '密码需为 6～18 位字符，不能包含空格';
const SIGN_IN_FALLBACK = '操作失败';

/** The first `count` characters (code points) of `text`; a pair of UTF-16 halves is never split. */
function firstCharacters(text: string, count: number): string {
  const characters = Array.from(text);
  return characters.length > count ? characters.slice(0, count).join('') : text;
}

/** Which field's rule fails, if any. Only register mode has a password rule beyond "not empty". */
export function signInProblem(mode: SignInMode, phone: string, password: string): 'phone' | 'password' | null {
  if (phone === '') return 'phone';
  if (password === '') return 'password';
  if (mode === 'register' && !PASSWORD_RULE.test(password)) return 'password';
  return null;
}

/** What the session asks of the service. */
export interface SessionService {
  health(): Promise<void>;
  bootstrap(): Promise<unknown>;
  login(phone: string, password: string): Promise<AuthAnswer>;
  register(phone: string, password: string): Promise<AuthAnswer>;
}

/** What the session asks of the update policy's owner. */
export interface SessionUpdatePolicy {
  setRecord(record: UpdateInfo | null): void;
  setChecking(on: boolean): void;
}

/** Work that later Parts plug into the start-up sequence and the sign-out; until they do, nothing is done. */
export interface StartupHooks {
  loadDocuments(): void;
  refreshUnreadCount(): void;
  /** The user signed out of the session that held `token`: the service is told to end it. */
  endServiceSession(token: string): void;
}

export interface SessionDeps {
  readonly service: SessionService;
  readonly localStore: LocalStore;
  readonly update: SessionUpdatePolicy;
  readonly setDocumentsLoading: (on: boolean) => void;
  /** Sets the shared error text (empty clears it). */
  readonly showError: (text: string) => void;
}

/** Owner of the token, the user, the connection flag and the sign-in form. */
export class SessionModel {
  readonly store: Store<SessionState>;
  readonly hooks: StartupHooks = {
    loadDocuments: () => undefined,
    refreshUnreadCount: () => undefined,
    endServiceSession: () => undefined,
  };
  private readonly sessionEndResets: Array<() => void> = [];
  private readonly tokenListeners = new Set<(token: string) => void>();
  /** Bumped on every token change; work started under an older value is not applied. */
  private epoch = 0;

  constructor(private readonly deps: SessionDeps) {
    const token = deps.localStore.get(StoreKeys.token) ?? '';
    const phone = deps.localStore.get(StoreKeys.phone);
    this.store = new Store<SessionState>({
      token,
      user: phone ? { id: 'local', phone } : null,
      connected: false,
      form: { mode: 'login', phone: '', password: '', busy: false, invalidField: null },
    });
  }

  get state(): SessionState {
    return this.store.get();
  }

  /** The live token, as the service client asks for it on every request. */
  getToken = (): string => this.state.token;

  /** A guard for work started now: true while the token it started under is still the current one. */
  tokenGuard(): () => boolean {
    const started = this.epoch;
    return () => this.epoch === started;
  }

  onTokenChange(listener: (token: string) => void): () => void {
    this.tokenListeners.add(listener);
    return () => this.tokenListeners.delete(listener);
  }

  /** A reset another Part performs inside `endSession`, together with the session's own. */
  addSessionEndReset(reset: () => void): void {
    this.sessionEndResets.push(reset);
  }

  setConnected(connected: boolean): void {
    this.store.update({ connected });
  }

  // --- the sign-in form ---------------------------------------------------------------------------

  setMode(mode: SignInMode): void {
    this.patchForm({ mode, invalidField: null });
  }

  setPhone(phone: string): void {
    const form = this.state.form;
    this.patchForm({ phone, invalidField: form.invalidField === 'phone' ? null : form.invalidField });
  }

  setPassword(password: string): void {
    const form = this.state.form;
    const accepted = form.mode === 'register' ? firstCharacters(password, PASSWORD_MAX_LENGTH) : password;
    this.patchForm({
      password: accepted,
      invalidField: form.invalidField === 'password' ? null : form.invalidField,
    });
  }

  /** Signs in or registers by the form's mode. Single-shot while busy; a field rule failing sends nothing. */
  async submit(): Promise<void> {
    const { mode, phone, password, busy } = this.state.form;
    if (busy) return;
    const problem = signInProblem(mode, phone, password);
    if (problem) {
      this.patchForm({ invalidField: problem });
      return;
    }
    const stillCurrent = this.tokenGuard();
    this.patchForm({ busy: true, invalidField: null });
    this.deps.showError('');
    try {
      const answer = await (mode === 'register'
        ? this.deps.service.register(phone, password)
        : this.deps.service.login(phone, password));
      if (!stillCurrent()) return;
      batch(() => {
        this.deps.localStore.set(StoreKeys.token, answer.token);
        this.deps.localStore.set(StoreKeys.phone, answer.user.phone);
        this.deps.setDocumentsLoading(true);
        this.patchForm({ phone: '', password: '' });
        this.changeToken(answer.token, answer.user);
      });
    } catch (error) {
      this.deps.showError(failureText(error, SIGN_IN_FALLBACK));
    } finally {
      this.patchForm({ busy: false });
    }
  }

  // --- ending the session -------------------------------------------------------------------------

  /** Ends the signed-in state: every Part drops the account's state at once; the message shows on sign-in. */
  endSession(message = ''): void {
    batch(() => {
      this.deps.localStore.remove(StoreKeys.token);
      this.deps.localStore.remove(StoreKeys.phone);
      for (const reset of this.sessionEndResets) reset();
      this.patchForm({ mode: 'login', password: '', invalidField: null });
      this.deps.showError(message);
      this.changeToken('', null);
    });
  }

  /**
   * The user signs out: everything of the account goes here at once, whatever the service then answers, and
   * the service is told to end the session so that its token no longer works anywhere.
   */
  signOut(): void {
    const token = this.state.token;
    this.endSession();
    if (token) this.hooks.endServiceSession(token);
  }

  /** A refusal ends the session only when the refused request carried the current token. */
  handleSessionInvalid(token: string, message: string): void {
    if (token !== '' && token === this.state.token) this.endSession(message);
  }

  // --- start-up -----------------------------------------------------------------------------------

  /** Contacts the service and applies the update policy; loads the account's data unless an update is required. */
  runStartup(): void {
    const { service, update } = this.deps;
    const stillCurrent = this.tokenGuard();
    const token = this.state.token;
    update.setChecking(true);

    service.health().then(
      () => this.setConnected(true),
      () => this.setConnected(false),
    );

    const loadAccount = () => {
      if (!token) return;
      this.hooks.loadDocuments();
      this.hooks.refreshUnreadCount();
    };

    service
      .bootstrap()
      .then(
        (answer) => {
          if (!stillCurrent()) return;
          const carried = isObject(answer) ? answer.update : undefined;
          // An empty record is no record and changes nothing: it counts as a failed check.
          if (isEmptyObject(carried)) return loadAccount();
          // An answer without a record clears the one held and then counts as a failed check.
          const record = parseUpdateInfo(carried);
          update.setRecord(record);
          if (record && policyOf(record) === 'required') {
            this.deps.setDocumentsLoading(false);
          } else {
            loadAccount();
          }
        },
        () => {
          if (stillCurrent()) loadAccount();
        },
      )
      .finally(() => {
        if (stillCurrent()) update.setChecking(false);
      });
  }

  private changeToken(token: string, user: User | null): void {
    this.epoch++;
    this.store.update({ token, user });
    for (const listener of [...this.tokenListeners]) listener(token);
    this.runStartup();
  }

  private patchForm(patch: Partial<SignInForm>): void {
    this.store.update({ form: { ...this.state.form, ...patch } });
  }
}
