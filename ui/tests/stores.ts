// Puts every store back to how a freshly loaded page has it.
import { broadcastStore, initialBroadcastState } from "@/shared/stores/broadcastStore";
import { connectionStore, initialConnectionData } from "@/shared/stores/connectionStore";
import { controlsStore, initialControlsData } from "@/shared/stores/controlsStore";
import { effectsStore } from "@/shared/stores/effectsStore";
import { panelStore } from "@/shared/stores/panelStore";
import { initialProjectData, projectStore } from "@/shared/stores/projectStore";
import { initialTargetData, targetStore } from "@/shared/stores/targetStore";
import type { Control, ControlTarget } from "@/shared/bridge";

export function resetStores(): void {
  connectionStore.setState(initialConnectionData);
  broadcastStore.setState({ state: initialBroadcastState });
  controlsStore.setState(initialControlsData);
  effectsStore.setState({ availableEffects: [] });
  panelStore.setState({ showEffects: true, showTargetList: true });
  projectStore.setState(initialProjectData);
  targetStore.setState(initialTargetData);
}

export function target(kind: ControlTarget["kind"], resolumeId: number, status: ControlTarget["status"] = "linked"): ControlTarget {
  return { kind, resolume_id: resolumeId, effect_instance_id: status === "linked" ? resolumeId * 10 : null, name: `${kind} ${resolumeId}`, status };
}

export function control(id: string, name = id, targets: ControlTarget[] = [], order = 0): Control {
  return { id, name, effect_uri: "effect:///video/Blur", targets, order, hidden_parameters: [] };
}
