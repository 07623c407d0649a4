// How long the Control list takes to take in a sync, and to show staged target drops.
import { bench, describe } from "vitest";
import type { Control, ControlTarget } from "@/shared/bridge";
import { controlsStore, deriveControls, pendingTargetAddKey, type PendingTargetAdd } from "@/shared/stores/controlsStore";

const kinds = ["layergroup", "layer", "clip"] as const;

function makeControls(count: number, targetsEach: number, renamed = -1): Control[] {
  return Array.from({ length: count }, (_, c) => ({
    id: `00000000-0000-4000-8000-${String(c).padStart(12, "0")}`,
    name: c === renamed ? `Effect ${c} renamed` : `Effect ${c}`,
    effect_uri: "effect:///video/Blur",
    order: c,
    hidden_parameters: [],
    targets: Array.from({ length: targetsEach }, (_, t): ControlTarget => ({
      kind: kinds[t % 3]!,
      resolume_id: 1_700_000_000_000 + c * 100 + t,
      effect_instance_id: 1_800_000_000_000 + c * 100 + t,
      name: `Target ${t}`,
      status: "linked",
    })),
  }));
}

describe("setControls, 500 Controls of 10 targets", () => {
  // Fresh copies each time, as a sync brings them: only content, never identity, can match the store's.
  const copies = Array.from({ length: 16 }, (_, i) => makeControls(500, 10, i % 2 === 0 ? 250 : -1));
  let next = 0;
  bench(
    "one Control changed",
    () => {
      controlsStore.getState().setControls(copies[next++ % copies.length]!);
    },
    {
      setup: () => {
        const first = makeControls(500, 10);
        controlsStore.setState({ controls: first, renderableControls: first, pendingTargetAdds: new Map() });
      },
    },
  );
});

describe("derivation with 100 staged additions", () => {
  const controls = makeControls(500, 10);
  const pending = new Map<string, PendingTargetAdd>();
  for (let i = 0; i < 100; i++) {
    const control = controls[(i * 5) % 500]!;
    const target: ControlTarget = {
      kind: "clip",
      resolume_id: 2_000_000_000_000 + i,
      effect_instance_id: null,
      name: `Dropped ${i}`,
      status: "pending_add",
    };
    pending.set(pendingTargetAddKey(control.id, target.kind, target.resolume_id), { controlId: control.id, target });
  }
  bench("deriveControls", () => {
    deriveControls(controls, pending);
  });
});
