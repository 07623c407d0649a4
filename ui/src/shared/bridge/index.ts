// The host bridge as the rest of the pages use it.
export {
  NOT_IN_HOST_MESSAGE,
  getAppVersion,
  invokeCommand,
  isInHost,
  listenEvent,
  setWindowMinSize,
  setWindowTitle,
  type ListenOptions,
} from "./bridge";
export type { CommandArgs, CommandName, CommandResult } from "./commands";
export { EVENTS, type EventName, type EventPayload, type HostEvent } from "./events";
export * from "./records";
