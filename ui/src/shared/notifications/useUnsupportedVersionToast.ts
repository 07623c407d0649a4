// Tells the user that Resolume is too old: on every refusal the host reports, and at mount if one is stored.
import { useEffect } from "react";
import { EVENTS, invokeCommand, listenEvent, type UnsupportedVersionPayload } from "../bridge";
import { createEventRevisions } from "../stores/eventRevisions";
import { CONNECTION_ERROR_TOAST_ID, showErrorToast, unsupportedVersionText } from "./showErrorToast";

function showUnsupported({ current, minimum }: UnsupportedVersionPayload) {
  showErrorToast(CONNECTION_ERROR_TOAST_ID, "Unsupported Resolume version", unsupportedVersionText(current, minimum));
}

async function followUnsupportedVersion(signal: AbortSignal) {
  const reported = createEventRevisions();
  await listenEvent(
    EVENTS.UNSUPPORTED_VERSION,
    ({ payload }) => {
      reported.bump();
      showUnsupported(payload);
    },
    { signal },
  );
  if (signal.aborted) return;
  // Read only once subscribed, so a refusal reported in between is not lost; one reported after the question
  // is newer than the stored one and keeps its notice.
  const mark = reported.mark();
  const stored = await invokeCommand("get_last_unsupported_version");
  if (stored && !signal.aborted && mark.unchanged()) showUnsupported(stored);
}

export function useUnsupportedVersionToast(): void {
  useEffect(() => {
    const controller = new AbortController();
    followUnsupportedVersion(controller.signal).catch(() => {});
    return () => controller.abort();
  }, []);
}
