// The heavy half of moving documents in and out (the formats, the zip, the spreadsheet library), one chunk
// of its own: loaded into the transfer worker, or onto the page where no worker starts.
export { buildArchive } from './archive';
export { exportFile } from './exportFormats';
export { prepareImport } from './importFiles';
