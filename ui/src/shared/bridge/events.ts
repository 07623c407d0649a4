// The host's events by name, with the payload each carries, checked on arrival.
import * as v from "valibot";
import {
  BroadcastUiStateSchema,
  ConnectionStatusSchema,
  ControlListSchema,
  ControlSchema,
  UnsupportedVersionPayloadSchema,
} from "./records";

export const EVENTS = {
  CONNECTION_CHANGED: "ovrel:connection-changed",
  BROADCAST_STATE_CHANGED: "ovrel:broadcast-state",
  SYNC_STARTED: "ovrel:sync-started",
  SYNC_FINISHED: "ovrel:sync-finished",
  CONTROLS_SYNCED: "ovrel:controls-synced",
  CONTROL_CREATED: "ovrel:control-created",
  CONTROL_UPDATED: "ovrel:control-updated",
  CONTROL_DELETED: "ovrel:control-deleted",
  TOGGLE_EFFECTS: "ovrel:toggle-effects",
  TOGGLE_TARGET_LIST: "ovrel:toggle-target-list",
  PROJECT_SWITCHED: "ovrel:project-switched",
  UNSUPPORTED_VERSION: "ovrel:unsupported-version",
} as const;

const controlId = v.object({ id: v.string() });

export const eventPayloads = {
  "ovrel:connection-changed": v.object({ status: ConnectionStatusSchema }),
  "ovrel:broadcast-state": BroadcastUiStateSchema,
  "ovrel:sync-started": v.null(),
  "ovrel:sync-finished": v.null(),
  "ovrel:controls-synced": ControlListSchema,
  "ovrel:control-created": ControlSchema,
  "ovrel:control-updated": ControlSchema,
  "ovrel:control-deleted": controlId,
  "ovrel:control-adopted": ControlSchema,
  "ovrel:control-released": controlId,
  "ovrel:toggle-effects": v.boolean(),
  "ovrel:toggle-target-list": v.boolean(),
  "ovrel:project-switched": v.string(),
  "ovrel:unsupported-version": UnsupportedVersionPayloadSchema,
  "resolume-message": v.string(),
} satisfies Record<string, v.GenericSchema>;

export type EventName = keyof typeof eventPayloads;
export type EventPayload<E extends EventName> = v.InferOutput<(typeof eventPayloads)[E]>;
export interface HostEvent<E extends EventName> {
  event: E;
  payload: EventPayload<E>;
}
