// Wire records as the service sends them. Each is kept whole (extra fields included); the parsers check
// only the fields this client reads, so everything past the edge can trust the types.

import { isEmptyObject, isObject } from '../base/jsonValues';

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface User {
  readonly phone: string;
  readonly id?: string;
  readonly [key: string]: unknown;
}

export interface Document {
  readonly id: string;
  readonly title: string;
  readonly content: string;
  /** As received; the document list normalises it on intake. */
  readonly type: unknown;
  readonly updatedAt: string;
  /** Counts the document's saves on the service; absent from a service that predates it. */
  readonly revision?: unknown;
  readonly [key: string]: unknown;
}

export interface ClipboardItem {
  readonly id: string;
  readonly content: string;
  readonly sourceDeviceId: string;
  readonly createdAt: string;
  readonly expiresAt: string;
  readonly [key: string]: unknown;
}

export interface Feedback {
  readonly id: string;
  readonly content: string;
  readonly reply?: string;
  readonly read: boolean;
  readonly createdAt: string;
  readonly repliedAt?: string;
  readonly [key: string]: unknown;
}

export type UpdatePolicy = 'required' | 'recommended' | 'none';

export interface UpdateInfo {
  /** As sent; only "required" and "recommended" mean anything (see `policyOf`). */
  readonly policy: string;
  readonly latestVersion: string;
  readonly title: string;
  readonly message: string;
  readonly releaseNotes: readonly string[];
  readonly downloadUrl?: string;
  readonly [key: string]: unknown;
}

export interface ErrorBody {
  readonly error?: string;
  readonly message?: string;
}

/** Error codes by which the service says it no longer accepts the token a request carried. */
export const SESSION_REFUSAL_CODES: readonly string[] = ['SESSION_REVOKED', 'UNAUTHORIZED', 'ACCOUNT_DISABLED'];

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

/**
 * Any object with at least one member counts as an update record; fields of the wrong type read as empty.
 * An empty object is no record at all, so `{}` can neither lift nor impose a policy.
 */
export function parseUpdateInfo(value: unknown): UpdateInfo | null {
  if (!isObject(value) || isEmptyObject(value)) return null;
  const notes = Array.isArray(value.releaseNotes)
    ? value.releaseNotes.filter((note): note is string => typeof note === 'string')
    : [];
  const record: UpdateInfo = {
    ...value,
    policy: text(value.policy),
    latestVersion: text(value.latestVersion),
    title: text(value.title),
    message: text(value.message),
    releaseNotes: notes,
  };
  if (typeof value.downloadUrl !== 'string') {
    const { downloadUrl: _dropped, ...rest } = record;
    return rest as UpdateInfo;
  }
  return record;
}

/** The update record riding on an answer: its `update`, or else `meta.update`. */
export function updateCarriedBy(body: unknown): UpdateInfo | null {
  if (!isObject(body)) return null;
  const direct = parseUpdateInfo(body.update);
  if (direct) return direct;
  return isObject(body.meta) ? parseUpdateInfo(body.meta.update) : null;
}

export function policyOf(record: UpdateInfo | null): UpdatePolicy {
  if (record?.policy === 'required') return 'required';
  if (record?.policy === 'recommended') return 'recommended';
  return 'none';
}

export function parseUser(value: unknown): User | null {
  if (!isObject(value) || typeof value.phone !== 'string') return null;
  return value as User;
}

export function parseDocument(value: unknown): Document | null {
  if (!isObject(value) || typeof value.id !== 'string') return null;
  if (typeof value.title !== 'string' || typeof value.content !== 'string') return null;
  if (typeof value.updatedAt !== 'string') return null;
  return value as Document;
}

export function parseClipboardItem(value: unknown): ClipboardItem | null {
  if (!isObject(value) || typeof value.id !== 'string' || typeof value.content !== 'string') return null;
  if (typeof value.createdAt !== 'string' || typeof value.expiresAt !== 'string') return null;
  return { ...value, sourceDeviceId: text(value.sourceDeviceId) } as ClipboardItem;
}

export function parseFeedback(value: unknown): Feedback | null {
  if (!isObject(value) || typeof value.id !== 'string' || typeof value.content !== 'string') return null;
  if (typeof value.createdAt !== 'string') return null;
  return { ...value, read: value.read === true } as Feedback;
}

/** A kept earlier text of a document, as listed: everything but the text itself. */
export interface VersionSummary {
  readonly number: number;
  readonly title: string;
  readonly type: unknown;
  /** When this text was saved. */
  readonly updatedAt: string;
  /** When a later save (or the deletion) replaced it. */
  readonly replacedAt: string;
  /** Its length in characters. */
  readonly size: number;
  readonly [key: string]: unknown;
}

export interface Version extends VersionSummary {
  readonly content: string;
}

/** A deleted document whose last text the service still keeps. */
export interface DeletedDocument {
  readonly id: string;
  readonly title: string;
  readonly type: unknown;
  readonly deletedAt: string;
  readonly size: number;
  readonly [key: string]: unknown;
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : 0;
}

export function parseVersionSummary(value: unknown): VersionSummary | null {
  if (!isObject(value) || typeof value.number !== 'number' || !Number.isInteger(value.number)) return null;
  if (typeof value.updatedAt !== 'string' || typeof value.replacedAt !== 'string') return null;
  return { ...value, number: value.number, title: text(value.title), size: count(value.size) } as VersionSummary;
}

export function parseVersion(value: unknown): Version | null {
  const summary = parseVersionSummary(value);
  if (!summary || !isObject(value) || typeof value.content !== 'string') return null;
  return { ...summary, content: value.content };
}

export function parseDeletedDocument(value: unknown): DeletedDocument | null {
  if (!isObject(value) || typeof value.id !== 'string' || typeof value.deletedAt !== 'string') return null;
  return { ...value, title: text(value.title), size: count(value.size) } as DeletedDocument;
}

/** Days the service keeps a deleted document, when an answer tells: a positive whole number, else null. */
export function keepDaysOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : null;
}

/**
 * A service's event position as it gives them out: its process's tag, a dot and a count. Null for anything
 * else, which the client then never sends back.
 */
export function eventPosition(value: unknown): string | null {
  return typeof value === 'string' && /^[A-Za-z0-9_-]{1,64}\.\d{1,20}$/.test(value) ? value : null;
}
