// What a parsed JSON value is, for the readers of outside input (the service's answers, stored journals,
// socket messages): a JSON object is neither null nor an array, which `typeof` alone does not tell.

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isEmptyObject(value: unknown): boolean {
  return isObject(value) && Object.keys(value).length === 0;
}
