// The page's view of the desktop application around it.

declare global {
  // Set by an approval window of the desktop app before the page's scripts run.
  var __VELTORA_APPROVAL__: unknown;
}

/** The approval id when this page is an approval window: the page global
 *  when it is a positive whole number, else null. */
export function readApprovalId(): number | null {
  const id = globalThis.__VELTORA_APPROVAL__;
  return typeof id === 'number' && Number.isInteger(id) && id > 0 ? id : null;
}
