// Keeps the settings page's connection status in step with the host; it raises no epoch.
import { useEffect } from "react";
import { EVENTS, invokeCommand, listenEvent } from "../bridge";
import { connectionStore } from "../stores/connectionStore";

async function followStatus(signal: AbortSignal) {
  await listenEvent(EVENTS.CONNECTION_CHANGED, ({ payload }) => connectionStore.getState().setStatus(payload.status), {
    signal,
  });
  if (signal.aborted) return;
  // Asked only once subscribed: the host's queue then orders this answer before any later change.
  try {
    const status = await invokeCommand("get_connection_status");
    if (!signal.aborted) connectionStore.getState().setStatus(status);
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
