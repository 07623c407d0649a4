// Follows the host's connection status on the main page, raising the epoch on every reported change.
import { useEffect } from "react";
import { EVENTS, invokeCommand, listenEvent } from "@/shared/bridge";
import { connectionStore } from "@/shared/stores/connectionStore";

async function follow(signal: AbortSignal) {
  await listenEvent(
    EVENTS.CONNECTION_CHANGED,
    ({ payload }) => connectionStore.getState().applyConnectionChanged(payload.status),
    { signal },
  );
  if (signal.aborted) return;
  const status = await invokeCommand("get_connection_status");
  if (!signal.aborted) connectionStore.getState().setStatus(status);
}

export function useConnectionFollow(): void {
  useEffect(() => {
    const controller = new AbortController();
    follow(controller.signal).catch(() => {});
    return () => controller.abort();
  }, []);
}
