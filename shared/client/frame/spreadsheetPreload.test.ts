import { describe, expect, it, vi } from 'vitest';
import { doc, TOKEN } from '../test/documents';
import { flush, makeHarness, updateInfo } from '../test/harness';
import { preloadSpreadsheetEngine } from './spreadsheetPreload';

const SHEET = doc('sheet', { type: 'spreadsheet' });
const NOTE = doc('note');

/** A signed-in start whose list has not answered yet, watched for the preload. */
async function starting(spreadsheetsOn: boolean) {
  const h = makeHarness(
    { 'quillet-token': TOKEN, 'quillet-phone': '13800138000', 'quillet-spreadsheet-enabled': String(spreadsheetsOn) },
    {},
    { realLoads: true },
  );
  const idle: Array<() => void> = [];
  const preload = vi.fn();
  preloadSpreadsheetEngine({ list: h.app.documents.store, features: h.app.features.store, whenIdle: (task) => idle.push(task), preload });
  h.app.start();
  await flush();
  h.service.last('/health').reply(200);
  h.service.last('/api/client/bootstrap').reply(200, { update: updateInfo() });
  await flush();
  const answerList = async (status: number, body: unknown) => {
    h.service.last('/api/documents', 'GET').reply(status, body);
    await flush();
  };
  return { h, idle, preload, answerList };
}

describe('preloading the spreadsheet engine', () => {
  it('starts once, in idle time after a list that holds a spreadsheet, with spreadsheets on', async () => {
    const { h, idle, preload, answerList } = await starting(true);
    expect(h.app.documents.state.documentsLoading).toBe(true);
    expect(idle).toHaveLength(0);
    await answerList(200, { documents: [NOTE, SHEET] });
    // Asked for, but not yet: the list and the editor go first.
    expect(idle).toHaveLength(1);
    expect(preload).not.toHaveBeenCalled();
    idle[0]!();
    expect(preload).toHaveBeenCalledTimes(1);
    h.app.documents.mergeDocument(doc('another', { type: 'spreadsheet' }));
    h.app.features.toggleSpreadsheet();
    h.app.features.toggleSpreadsheet();
    expect(idle).toHaveLength(1);
  });

  it.each([
    ['no spreadsheet is listed', true, { documents: [NOTE] }, () => doc('from elsewhere', { type: 'spreadsheet' })],
    ['spreadsheets are off', false, { documents: [NOTE, SHEET] }, null],
    ['the list failed to load', true, { error: 'INTERNAL', message: '服务器错误' }, () => SHEET],
  ])('never while %s; later when the list holds one with spreadsheets on', async (_name, on, answer, arrives) => {
    const { h, idle, preload, answerList } = await starting(on);
    await answerList('error' in answer ? 500 : 200, answer);
    expect(idle).toHaveLength(0);
    if (arrives) h.app.documents.mergeDocument(arrives());
    else h.app.features.toggleSpreadsheet();
    expect(idle).toHaveLength(1);
    expect(preload).not.toHaveBeenCalled();
  });
});
