/** Text as HTML that shows it as it stands: for a Markdown source no renderer (or no DOM to clean in) can be trusted with. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}
