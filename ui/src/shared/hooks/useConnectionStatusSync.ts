// Keeps the settings page's connection status in step with the host.
import { useEffect } from "react";
import { EVENTS, invokeCommand, listenEvent } from "../bridge";
import { connectionStore } from "../stores/connectionStore";

async function followStatus(signal: AbortSignal) {
  await listenEvent(
    EVENTS.CONNECTION_CHANGED,
    ({ payload }) => connectionStore.getState().applyConnectionChanged(payload.status),
    { signal },
  );
  if (signal.aborted) return;
  // Asked only once subscribed, so no change goes unseen; one reported after the question is newer than its answer.
  try {
    const mark = connectionStore.getState().markCall();
    const status = await invokeCommand("get_connection_status");
    if (!signal.aborted && mark.unchanged()) connectionStore.getState().setStatus(status);
  } catch (error) {
    console.error("Failed to fetch connection status:", error);
  }
}

export function useConnectionStatusSync(): void {
  useEffect(() => {
    const controller = new AbortController();
    followStatus(controller.signal).catch(() => {});
    return () => controller.abort();
  }, []);
}
