// Records and a signed-in app for the document tests.
import { afterEach, beforeEach, vi } from 'vitest';
import type { Document } from '../service/records';
import type { AppEnvironment } from '../frame/app';
import { flush, makeHarness, updateInfo, type Harness } from './harness';

/** A time stamp `seconds` after a fixed instant, written as the service writes them. */
export function at(seconds: number): string {
  return new Date(Date.UTC(2026, 0, 1, 8, 0, 0) + seconds * 1000).toISOString();
}

export function doc(id: string, overrides: Partial<Document> = {}): Document {
  return { id, title: `文档 ${id}`, content: `内容 ${id}`, type: 'text', updatedAt: at(0), ...overrides };
}

export const TOKEN = 'tok-a';

/**
 * Started with a stored token; the start-up sequence has answered and the list `documents` is loaded.
 * Requests after that wait for the test unless `autoReply` answers them.
 */
export async function signedIn(
  documents: Document[],
  stored: Record<string, string> = {},
  env: Partial<AppEnvironment> = {},
  listPosition?: string,
): Promise<Harness> {
  const h = makeHarness({ 'quillet-token': TOKEN, 'quillet-phone': '13800138000', ...stored }, env, { realLoads: true });
  h.app.start();
  await flush();
  h.service.last('/health').reply(200);
  h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() });
  await flush();
  h.service.last('/api/documents', 'GET').reply(200, listPosition === undefined ? { documents } : { documents, position: listPosition });
  await flush();
  return h;
}

/** The PATCH requests sent for a document, oldest first. */
export function saves(h: Harness, id: string) {
  return h.service.to(`/api/documents/${id}`, 'PATCH');
}

/** Answers a PATCH as the service does: the record with the fields sent and a new time stamp. */
export async function answerSave(request: ReturnType<typeof saves>[number], updatedAt: string, base?: Document) {
  const body = JSON.parse(request.body ?? '{}') as { title: string; content?: string };
  const id = decodeURIComponent(request.path.slice('/api/documents/'.length));
  const record = { ...(base ?? doc(id)), ...body, id, updatedAt };
  request.reply(200, { document: record });
  await flush();
  return record;
}

export function useFakeTimers(): void {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
}
