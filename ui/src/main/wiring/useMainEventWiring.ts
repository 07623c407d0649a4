// The main page follows the host: it subscribes to the host's events, then reads its starting state.
import { useEffect } from "react";
import { EVENTS, invokeCommand, isInHost, listenEvent, type EventName, type HostEvent } from "@/shared/bridge";
import {
  broadcastStore,
  connectionStore,
  controlsStore,
  effectsStore,
  panelStore,
  projectStore,
  targetStore,
} from "@/shared/stores";

const ignore = () => {};

function onConnectionChanged(status: "disconnected" | "connecting" | "connected") {
  connectionStore.getState().applyConnectionChanged(status);
  if (status === "connected") {
    effectsStore.getState().fetchAvailableEffects().catch(ignore);
    targetStore.getState().fetchCompositionTree().catch(ignore);
  } else {
    broadcastStore.getState().reset();
    effectsStore.getState().clearAvailableEffects();
    targetStore.getState().clearCompositionTree();
  }
}

type Handlers = { [E in EventName]?: (event: HostEvent<E>) => void };

export const mainEventHandlers: Handlers = {
  [EVENTS.CONNECTION_CHANGED]: ({ payload }) => onConnectionChanged(payload.status),
  [EVENTS.BROADCAST_STATE_CHANGED]: ({ payload }) => broadcastStore.getState().setState(payload),
  [EVENTS.SYNC_STARTED]: () => controlsStore.getState().beginSync(),
  [EVENTS.SYNC_FINISHED]: () => controlsStore.getState().endSync(),
  [EVENTS.CONTROLS_SYNCED]: ({ payload }) => {
    controlsStore.getState().setControls(payload);
    void targetStore.getState().refreshTree();
  },
  [EVENTS.CONTROL_CREATED]: ({ payload }) => controlsStore.getState().addControl(payload),
  [EVENTS.CONTROL_UPDATED]: ({ payload }) => controlsStore.getState().replaceControl(payload),
  [EVENTS.CONTROL_DELETED]: ({ payload }) => controlsStore.getState().removeControl(payload.id),
  [EVENTS.TOGGLE_EFFECTS]: ({ payload }) => panelStore.getState().setShowEffects(payload),
  [EVENTS.TOGGLE_TARGET_LIST]: ({ payload }) => panelStore.getState().setShowTargetList(payload),
  [EVENTS.PROJECT_SWITCHED]: ({ payload }) => {
    projectStore.getState().setActiveProject(payload);
    projectStore.getState().fetchProjects().catch(ignore);
    controlsStore.getState().refreshControls().catch(ignore);
  },
};

// Resolves once the host has confirmed every subscription.
export async function subscribeMainEvents(signal: AbortSignal): Promise<void> {
  await Promise.all(
    Object.entries(mainEventHandlers).map(([event, handler]) =>
      listenEvent(event as EventName, handler as (event: HostEvent<EventName>) => void, { signal }),
    ),
  );
}

// A snapshot is dropped when an event changed the broadcast state after the question, or it is of an older session.
export async function loadBroadcastSnapshot(signal: AbortSignal): Promise<void> {
  try {
    const mark = broadcastStore.getState().markCall();
    const snapshot = await invokeCommand("get_broadcast_state");
    if (!signal.aborted) broadcastStore.getState().applySnapshot(snapshot, mark);
  } catch (error) {
    console.error("Failed to fetch broadcast state:", error);
  }
}

// Each answer is applied as it arrives, but never over an event reported after the questions went out, which
// is newer: a connection change skips the answer to get_connection_status and the fetches it would start.
export async function loadAtStartup(signal: AbortSignal): Promise<void> {
  const connection = connectionStore.getState().markCall();
  const controlList = controlsStore.getState().markCall();
  const openProject = projectStore.getState().markCall();
  const current = () => !signal.aborted && connection.unchanged();

  const status = invokeCommand("get_connection_status").then((answer) => {
    if (!current()) return;
    connectionStore.getState().setStatus(answer);
    if (answer !== "connected") return;
    return Promise.all([
      effectsStore.getState().fetchAvailableEffects(),
      targetStore.getState().fetchCompositionTree(),
    ]);
  });
  const config = invokeCommand("get_config").then((answer) => {
    if (!signal.aborted && answer.resolume_url) connectionStore.getState().setAddressFromUrl(answer.resolume_url);
  });
  const controls = invokeCommand("get_controls").then((answer) => {
    if (!signal.aborted) controlsStore.getState().applyControlsAnswer(answer, controlList);
  });
  const project = invokeCommand("get_active_project").then((answer) => {
    if (signal.aborted) return;
    projectStore.getState().applyActiveProjectAnswer(answer, openProject);
    return projectStore.getState().fetchProjects();
  });
  await Promise.allSettled([status, config, controls, project]);
}

export function useMainEventWiring(afterSubscribed: (signal: AbortSignal) => Promise<void> = loadAtStartup): void {
  useEffect(() => {
    const controller = new AbortController();
    const { signal } = controller;
    (async () => {
      await subscribeMainEvents(signal);
      if (signal.aborted || !isInHost()) return;
      await Promise.all([loadBroadcastSnapshot(signal), afterSubscribed(signal)]);
    })().catch(ignore);
    return () => controller.abort();
  }, [afterSubscribed]);
}
