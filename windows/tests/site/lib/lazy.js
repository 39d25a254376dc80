// Loaded on demand, by a path relative to the importing script.
export const loadedLater = 'lazy module';
