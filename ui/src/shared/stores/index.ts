// The pages' stores, one per concern.
export * from "./broadcastStore";
export * from "./configWrites";
export * from "./connectionStore";
export * from "./controlsStore";
export * from "./effectsStore";
export * from "./eventRevisions";
export * from "./panelStore";
export * from "./projectStore";
export * from "./resolumeUrl";
export * from "./targetStore";
