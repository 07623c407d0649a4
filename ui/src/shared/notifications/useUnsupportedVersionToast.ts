// Tells the user that Resolume is too old: on every refusal the host reports, and at mount if one is stored.
import { useEffect } from "react";
import { EVENTS, invokeCommand, listenEvent, type UnsupportedVersionPayload } from "../bridge";
import { CONNECTION_ERROR_TOAST_ID, showErrorToast, unsupportedVersionText } from "./showErrorToast";

function showUnsupported({ current, minimum }: UnsupportedVersionPayload) {
  showErrorToast(CONNECTION_ERROR_TOAST_ID, "Unsupported Resolume version", unsupportedVersionText(current, minimum));
}

async function followUnsupportedVersion(signal: AbortSignal) {
  await listenEvent(EVENTS.UNSUPPORTED_VERSION, ({ payload }) => showUnsupported(payload), { signal });
  if (signal.aborted) return;
  // Read only once subscribed, so a refusal reported in between is not lost.
  const stored = await invokeCommand("get_last_unsupported_version");
  if (stored && !signal.aborted) showUnsupported(stored);
}

export function useUnsupportedVersionToast(): void {
  useEffect(() => {
    const controller = new AbortController();
    followUnsupportedVersion(controller.signal).catch(() => {});
    return () => controller.abort();
  }, []);
}
